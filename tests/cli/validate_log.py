#!/usr/bin/env python3
"""Checks a quirepage-batch JSON log: every line strict UTF-8, parsed by a real JSON
parser, valid against the schema, one final line, and a summary whose exit status is
the one the program returned.

usage: validate_log.py SCHEMA LOG EXIT_STATUS
Prints one line per problem; exit status 0 when there is none."""
import json
import sys

import jsonschema


def main():
    schema_path, log_path, status = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft7Validator.check_schema(schema)
    validator = jsonschema.Draft7Validator(schema)
    problems = []
    with open(log_path, "rb") as f:
        raw = f.read()
    if not raw.endswith(b"\n"):
        problems.append("the log does not end with a newline")
    objects = []
    for number, line in enumerate(raw.splitlines(), 1):
        try:
            text = line.decode("utf-8", errors="strict")
            obj = json.loads(text)
        except (UnicodeDecodeError, ValueError) as e:
            problems.append(f"line {number}: {e}")
            continue
        if any(0xD800 <= ord(c) <= 0xDFFF for c in json.dumps(obj, ensure_ascii=False)):
            problems.append(f"line {number}: a lone surrogate")
        for error in validator.iter_errors(obj):
            problems.append(f"line {number}: {error.message}")
        objects.append(obj)
    if not objects:
        problems.append("no line")
    else:
        last = objects[-1]
        if last.get("event") not in ("summary", "plan-end", "error"):
            problems.append(f"the last line is a {last.get('event')} event")
        if last.get("exit_status") != status:
            problems.append(f"the last line says exit status {last.get('exit_status')}, the program returned {status}")
        ends = [o for o in objects if o.get("event") in ("summary", "plan-end")]
        if len(ends) > 1:
            problems.append("more than one summary")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
