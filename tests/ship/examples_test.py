#!/usr/bin/env python3
"""Runs each caller in examples/ against the real binary under the test
display and answers its windows the way a person would: Enter for the message
dialog, the prompt (keeping its default, the user's name) and the URL-mode
page. The service
page answers itself. Checks what each example prints.

usage: examples_test.py PAVIX_BINARY EXAMPLES_DIR [shell|python|node ...]
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

EXPECTED = [
    "message: Deploy",
    "input: Ada",
    "page: OK, visit 1",
    'service: page sent "ping" to 127.0.0.1:9; result Done',
]

# The windows the examples open, in order. Enter answers each (the prompt
# then reports its default value, the user's name).
ANSWERS = ["pavix example: deploy", "pavix example: name", "pavix example: visits"]


def xdotool(*args, timeout=10):
    run = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout)
    return run.stdout.split()


def window_gone(window):
    return subprocess.run(["xdotool", "getwindowname", window],
                          capture_output=True).returncode != 0


def answer(title, example, limit=60):
    """Waits for the window titled `title`, then presses Enter until it goes
    (the first presses may come before the page has the keyboard)."""
    end = time.monotonic() + limit
    windows = []
    while not windows and time.monotonic() < end:
        if example.poll() is not None:
            raise AssertionError(f"example ended before {title!r} showed")
        windows = xdotool("search", "--onlyvisible", "--name", f"^{title}$")
        if not windows:
            time.sleep(0.1)
    if not windows:
        raise AssertionError(f"no window {title!r}")
    window = windows[0]
    for _ in range(10):
        xdotool("windowactivate", "--sync", window)
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "Return")
        until = time.monotonic() + 1.5
        while time.monotonic() < until:
            if window_gone(window):
                return
            time.sleep(0.05)
    raise AssertionError(f"window {title!r} did not answer to Enter")


def command(kind, examples):
    return {
        "shell": ["bash", str(examples / "shell" / "ask.sh")],
        "python": [sys.executable, str(examples / "python" / "ask.py")],
        "node": ["node", str(examples / "node" / "ask.js")],
    }[kind]


def run_example(kind, pavix, examples):
    with tempfile.TemporaryDirectory() as data_home:
        env = dict(os.environ, PAVIX=pavix, XDG_DATA_HOME=data_home, USER="Ada")
        env.pop("LOCALAPPDATA", None)
        example = subprocess.Popen(command(kind, examples), env=env, text=True,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            for title in ANSWERS:
                answer(title, example)
            out, err = example.communicate(timeout=60)
        finally:
            if example.poll() is None:
                example.kill()
                example.communicate()
    lines = out.splitlines()
    if example.returncode != 0 or lines != EXPECTED:
        raise AssertionError(f"{kind}: status {example.returncode}\n--- printed\n{out}"
                             f"--- expected\n" + "\n".join(EXPECTED) + f"\n--- stderr\n{err}")
    print(f"{kind}: ok")


def main():
    pavix, examples = sys.argv[1], pathlib.Path(sys.argv[2])
    failed = 0
    for kind in sys.argv[3:] or ["shell", "python", "node"]:
        try:
            run_example(kind, pavix, examples)
        except AssertionError as error:
            print(f"FAILED {error}")
            failed += 1
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
