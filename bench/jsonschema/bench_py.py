"""Times Python's jsonschema (Draft202012Validator) on the benchmark's schemas and instances."""
import json
import os
import sys
import time

import jsonschema

directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "data")


def read(name):
    with open(os.path.join(directory, name), encoding="utf-8") as f:
        return json.load(f)


cases = read("cases.json")
store = {}
for name in cases["schemas"]:
    doc = read(name)
    store[doc["$id"]] = doc

sink = 0


def time_per_op(op, min_seconds=0.5):
    global sink
    for _ in range(5):
        sink += op()
    batch = 4
    while True:
        start = time.process_time_ns()  # CPU time, as the other implementations measure it
        for _ in range(batch):
            sink += op()
        ns = time.process_time_ns() - start
        if ns >= min_seconds * 1e9:
            return ns / batch
        batch *= 2


status = 0
for c in cases["cases"]:
    schema = store[c["schema"]]
    resolver = jsonschema.RefResolver(base_uri=c["schema"], referrer=schema, store=store)
    validator = jsonschema.Draft202012Validator(schema, resolver=resolver,
                                                format_checker=jsonschema.FormatChecker())
    instance = read(c["instance"])
    if validator.is_valid(instance) != c["valid"]:
        print(f"case {c['name']}: python jsonschema disagrees (expected valid={c['valid']})", file=sys.stderr)
        status = 1
    ns = time_per_op(lambda: 1 if validator.is_valid(instance) else 0)
    print(f"RESULT python-jsonschema {c['name']} {ns:.1f}")
sys.exit(status)
