#!/usr/bin/env python3
"""Four ways to use pavix from Python.

Run it with pavix on the PATH, or say which binary: PAVIX=build/pavix python3 ask.py
"""
import base64
import getpass
import json
import os
import pathlib
import subprocess

PAVIX = os.environ.get("PAVIX", "pavix")
PAGES = pathlib.Path(__file__).resolve().parent.parent / "pages"


def login_name():
    """USER, or where it is not set (cron, a container) the account's name; "" for none."""
    try:
        return os.environ.get("USER") or getpass.getuser()
    except (KeyError, OSError):
        return ""


def ask(**options):
    """Shows one pavix window and returns its result record as a dict."""
    run = subprocess.run([PAVIX], input=json.dumps(options) + "\n",
                         capture_output=True, text=True)
    if run.returncode != 0:  # 101: the options or the display were not usable
        raise RuntimeError(run.stderr.strip())
    return json.loads(run.stdout)


def serve(options, handlers):
    """Runs pavix in service mode: each action line the page sends goes to
    handlers[action](message), whose return value is the reply's result
    (an exception becomes the reply's error). Returns the result record."""
    proc = subprocess.Popen([PAVIX], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    proc.stdin.write(json.dumps(dict(options, service=True)) + "\n")
    proc.stdin.flush()
    result = None
    for line in proc.stdout:
        message = json.loads(line)
        action = message.get("_action")
        if action is None:  # the result line ends the run
            result = message
            break
        handler = handlers.get(action)
        if handler is None:  # title updates and other actions: not served here
            continue
        try:
            reply = {"_cbid": message["_cbid"], "result": handler(message)}
        except Exception as error:
            reply = {"_cbid": message["_cbid"], "error": str(error)}
        proc.stdin.write(json.dumps(reply) + "\n")
        proc.stdin.flush()
    proc.stdin.close()
    proc.wait()
    return result


def main():
    # 1. A message dialog. Enter presses the last button; closing the window
    #    answers with the first one.
    answer = ask(title="pavix example: deploy", message="Deploy to production?",
                 buttons=["Cancel", "Deploy"])
    print("message:", answer["button"])

    # 2. An input prompt, filled in with the login name, that gives up after 20 seconds.
    answer = ask(title="pavix example: name", message="Your name?", allowInput=True,
                 defaultValue=login_name(), inputPlaceholder="name", timeout=20)
    print("input:", "(no answer)" if answer.get("timeout") else answer["value"])

    # 3. A page of your own (URL mode); it answers with a form of its own.
    answer = ask(url=(PAGES / "visits.html").as_uri())
    print(f"page: {answer['button']}, visit {answer.get('form', {}).get('visits', '?')}")

    # 4. Service mode: the page's native calls come here to be served.
    sent = []

    def udp_send(message):
        # A real service would send the datagram; this one only reports it.
        data = base64.b64decode(message["data"]).decode()
        sent.append(f'page sent "{data}" to {message["host"]}:{message["port"]}')
        return None

    answer = serve({"url": (PAGES / "service.html").as_uri()}, {"udp-send": udp_send})
    print(f"service: {sent[0] if sent else 'nothing sent'}; result {answer['button']}")


if __name__ == "__main__":
    main()
