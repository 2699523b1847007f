#!/usr/bin/env python3
"""Runs the configuration document table through an independent draft 2020-12 validator.

Usage: reference_validate.py SCHEMA CASES

Each case is expanded as the table describes, a JSON string is read through once (as the
program's Validate does), and the sorted, de-duplicated instance locations of the failures
are compared with the table's.
"""
import copy
import json
import sys

from jsonschema import Draft202012Validator


def expand(v):
    if isinstance(v, dict):
        if "$repeat" in v:
            return [expand(copy.deepcopy(v["$repeat"])) for _ in range(v["count"])]
        if "$text" in v:
            return v["$text"] * v["count"]
        if "$asText" in v:
            return json.dumps(expand(v["$asText"]), ensure_ascii=False)
        return {k: expand(x) for k, x in v.items()}
    if isinstance(v, list):
        return [expand(x) for x in v]
    return v


def segments(pointer):
    return [s.replace("~1", "/").replace("~0", "~") for s in pointer.split("/")[1:]]


def parent_of(doc, pointer):
    segs = segments(pointer)
    cur = doc
    for s in segs[:-1]:
        cur = cur[int(s)] if isinstance(cur, list) else cur[s]
    return cur, segs[-1]


def build(table, case):
    if "document" in case:
        return expand(case["document"])
    doc = copy.deepcopy(table["base"])
    for pointer, value in case.get("set", {}).items():
        parent, key = parent_of(doc, pointer)
        parent[key] = expand(value)
    for pointer in case.get("remove", []):
        parent, key = parent_of(doc, pointer)
        del parent[key]
    return doc


def pointer_of(path):
    return "".join("/" + str(p).replace("~", "~0").replace("/", "~1") for p in path)


def main():
    schema = json.load(open(sys.argv[1], encoding="utf-8"))
    table = json.load(open(sys.argv[2], encoding="utf-8"))
    Draft202012Validator.check_schema(schema)
    validator = Draft202012Validator(schema)
    passed = failed = 0
    for case in table["cases"]:
        doc = build(table, case)
        if isinstance(doc, str):
            doc = json.loads(doc)
        errors = list(validator.iter_errors(doc))
        got = sorted({pointer_of(e.absolute_path) for e in errors}) if errors else None
        if got == case["locations"]:
            passed += 1
        else:
            failed += 1
            print(f"FAIL {case['name']}: want {case['locations']}, got {got}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
