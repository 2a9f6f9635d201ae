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


def time_per_op(op, reps=25):
    """Finds a batch of at least 20 ms of CPU time, times it reps times and keeps the fastest."""
    global sink
    for _ in range(5):
        sink += op()
    batch = 4

    def run():
        global sink
        start = time.process_time_ns()  # CPU time, as the other implementations measure it
        for _ in range(batch):
            sink += op()
        return time.process_time_ns() - start

    while run() < 2e7:
        batch *= 2
    return min(run() for _ in range(reps)) / batch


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
