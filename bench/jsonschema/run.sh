#!/usr/bin/env bash
# Benchmarks the JSON Schema validator against ajv and Python's jsonschema on the same schemas and
# instances (bench/jsonschema/data), and CheckLimits against a full DOM parse, in one run; prints
# the time per validation of each and the ratios.
#
#   bench/jsonschema/run.sh            (BUILD_DIR=... to choose the build directory)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
source_dir=${SOURCE_DIR:-$root}
build=${BUILD_DIR:-$root/build-jsonschema-bench}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "== building the benchmark (Release) in $build"
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLYVET_BENCH=ON >/dev/null
cmake --build "$build" --target jsonschema_bench -j2 >/dev/null

echo "== tallyvet"
"$build/bench/jsonschema/jsonschema_bench" "$here/data" | tee "$out/tallyvet.txt"

echo "== ajv (npm ci in $here)"
if command -v npm >/dev/null && (cd "$here" && npm ci --no-audit --no-fund --silent); then
  node "$here/bench_ajv.js" "$here/data" | tee "$out/ajv.txt"
else
  echo "ajv: skipped, npm is not available"
fi

echo "== Python jsonschema"
py=/usr/bin/python3
if ! "$py" -c 'import jsonschema' 2>/dev/null && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends python3-jsonschema >/dev/null 2>&1 || true
fi
if "$py" -c 'import jsonschema' 2>/dev/null; then
  "$py" "$here/bench_py.py" "$here/data" | tee "$out/python.txt"
else
  echo "python jsonschema: skipped, python3-jsonschema is not installed"
fi

node "$here/report.js" "$out"/*.txt
