#!/usr/bin/env python3
"""Checks docs/schema against what pavix really does.

- Both schemas are valid draft 2020-12 schemas.
- Every options record and result record written in the README, docs/ and
  the man page validates.
- Records the real binary rejects at startup (status 101) are rejected by the
  schema too; the few rejections JSON Schema cannot express are listed as
  such, and still checked against the binary.
- With --records RECORDS_DIR, instead: every options record the end-to-end
  tests sent to a pavix that started, and every result line they read,
  validates.

usage: schema_test.py PAVIX_BINARY SOURCE_DIR [--records RECORDS_DIR]
Needs the Debian package python3-jsonschema (run it with /usr/bin/python3).
"""
import concurrent.futures
import json
import pathlib
import re
import subprocess
import sys

import jsonschema

failures = []


def fail(text):
    failures.append(text)
    print("FAILED", text)


def validator(schema_file):
    schema = json.loads(schema_file.read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def errors(validator_, record):
    return [e.message for e in validator_.iter_errors(record)]


# Records pavix refuses. The schema must refuse them too.
REJECTED = [
    '""',
    '"title"',
    '5',
    '{"title": null}',
    '{"title": 5}',
    '{"width": 2.5}',
    '{"width": "600"}',
    '{"height": 2147483648}',
    '{"width": -2147483649}',
    '{"buttons": null}',
    '{"buttons": "OK"}',
    '{"buttons": ["OK", 1]}',
    '{"fullscreen": null}',
    '{"allowInput": "yes"}',
    '{"escapeCloses": 0}',
    '{"timeout": -1}',
    '{"timeout": 2.5}',
    '{"timeout": "10"}',
    '{"timeout": 18446744073709551616}',
    '{"timeout": 9000000001}',
    '{"zoom": "150%"}',
    '{"message": 3}',
    '{"url": false}',
    '{"size": [800]}',
    '{"size": [800, 600, 1]}',
    '{"size": {"width": 800}}',
    '{"size": "800x600"}',
    '{"pos": {"x": 10}}',
    '{"pos": [10]}',
    '{"pos": [1, 2, 3, 4]}',
    '{"pos": {"x": 1, "y": 2, "screen": 0.5}}',
    '["t", null, null, null, null, 600, 400, null, ["OK"], null, null, false, null, false,'
    ' false, false, null, false, null, false, true, false, null, null, false, null, 1]',
    '[5]',
]

# Refused by pavix, but beyond what JSON Schema can say: a JSON Schema
# validator sees the parsed value, in which a member given twice has become
# one member and 600.0 equals 600.
BEYOND_SCHEMA = [
    '{"title": "a", "title": "b"}',
    '{"pos": {"x": 1, "x": 2, "y": 3}}',
    '{"width": 600.0}',
    '{"timeout": 1e1}',
]


def pavix_status(pavix, text):
    run = subprocess.run([pavix], input=(text + "\n").encode(), capture_output=True, timeout=30)
    return run.returncode, run.stdout


def check_rejections(pavix, options):
    # pavix refuses these before it opens a window, so the runs are short;
    # a few at a time keep them shorter still.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        statuses = dict(zip(REJECTED + BEYOND_SCHEMA,
                            pool.map(lambda text: pavix_status(pavix, text),
                                     REJECTED + BEYOND_SCHEMA)))
    for text, (status, out) in statuses.items():
        if status != 101 or out:
            fail(f"pavix accepted {text} (status {status})")
    for text in REJECTED:
        if not errors(options, json.loads(text)):
            fail(f"the options schema accepts {text}, which pavix rejects")
    for text in BEYOND_SCHEMA:
        if errors(options, json.loads(text)):
            fail(f"the schema now rejects {text}: move it to REJECTED")


def json_objects(text):
    """Every complete JSON object that starts at a '{' in text."""
    decoder = json.JSONDecoder()
    at = text.find("{")
    while at != -1:
        try:
            value, end = decoder.raw_decode(text, at)
            if isinstance(value, dict):
                yield value
                at = text.find("{", end)
                continue
        except json.JSONDecodeError:
            pass
        at = text.find("{", at + 1)


def man_text(page):
    text = page.read_text()
    for escape, char in [("\\(aq", "'"), ("\\(dq", '"'), ("\\-", "-"), ("\\e", "\\")]:
        text = text.replace(escape, char)
    return text


def check_documents(source, options, result):
    option_names = set(json.loads((source / "docs/schema/options.schema.json").read_text())
                       ["properties"])
    counts = {"options": 0, "result": 0}
    files = [source / "README.md", *sorted((source / "docs").glob("*.md"))]
    texts = [(f, f.read_text()) for f in files]
    texts.append((source / "docs/pavix.1", man_text(source / "docs/pavix.1")))
    for path, text in texts:
        for record in json_objects(text):
            keys = set(record)
            if not keys or any(k.startswith("_") for k in keys):
                continue  # service-mode lines and page messages
            if "button" in keys:
                kind, schema = "result", result
            elif keys <= option_names:
                kind, schema = "options", options
            else:
                continue  # some other JSON, such as a page's form
            counts[kind] += 1
            for message in errors(schema, record):
                fail(f"{path.name}: {kind} example {json.dumps(record)}: {message}")
    print(f"documents: {counts['options']} options and {counts['result']} result examples")
    if not counts["options"] or not counts["result"]:
        fail("found no examples in the documents")


def options_text(sent):
    """The options text pavix reads from its input: the first line, or, when
    that is blank, the rest of the input."""
    first, _, rest = sent.partition("\n")
    return first.strip() or rest


def check_records(records_dir, options, result):
    runs = sent = read = 0
    for path in sorted(records_dir.glob("*.jsonl")):
        # Lines end at line feeds only: a record may hold U+2028, which
        # splitlines() would also break at.
        for line in path.read_text().split("\n"):
            if not line:
                continue
            run = json.loads(line)
            runs += 1
            # 101 is a startup failure (some tests send bad records on purpose);
            # 127: no such binary.
            if run["status"] not in (101, 127):
                try:
                    record = json.loads(options_text(run["input"]))
                except json.JSONDecodeError:
                    fail(f"{path.name}: pavix started with a record that is not JSON: {run['input']!r}")
                    continue
                sent += 1
                for message in errors(options, record):
                    fail(f"{path.name}: options {json.dumps(record)[:300]}: {message}")
            for out_line in filter(None, run["out"].split("\n")):
                try:
                    record = json.loads(out_line)
                except json.JSONDecodeError:
                    fail(f"{path.name}: a line on standard output is not JSON: {out_line[:300]}")
                    continue
                if isinstance(record, dict) and "_action" in record:
                    continue  # a service-mode action line
                read += 1
                for message in errors(result, record):
                    fail(f"{path.name}: result {out_line[:300]}: {message}")
        path.unlink()  # consumed: the next run of the end-to-end tests writes afresh
    print(f"end-to-end records: {runs} runs, {sent} options records, {read} result lines")
    if runs == 0:
        fail(f"no end-to-end records in {records_dir}: run the e2e tests first")


def main():
    pavix, source = sys.argv[1], pathlib.Path(sys.argv[2])
    options = validator(source / "docs/schema/options.schema.json")
    result = validator(source / "docs/schema/result.schema.json")
    if sys.argv[3:4] == ["--records"]:
        check_records(pathlib.Path(sys.argv[4]), options, result)
    else:
        check_rejections(pavix, options)
        check_documents(source, options, result)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
