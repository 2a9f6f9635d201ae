#!/usr/bin/env bash
# Benchmarks the JSON Schema validator against ajv and Python's jsonschema on the same schemas and
# instances in one run: an API-shaped set (bench/jsonschema/data) and the contract documents with
# the example answers; and CheckLimits against a full DOM parse. Prints, per set, the time per
# validation of each, the ratios (geometric mean and worst single instance), and the time to
# compile all the set's documents against ajv's; for the contract set also the throughput per
# thread when 1, 2 and all cores validate it at once. Times are CPU times, the fastest of several
# rounds, tallyvet and ajv taking turns; the load average before and after is printed, since the
# machine may be shared.
#
#   bench/jsonschema/run.sh      (BUILD_DIR=... to choose the build directory, ROUNDS=... the
#                                 number of alternating rounds, 3 by default)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
source_dir=${SOURCE_DIR:-$root}
build=${BUILD_DIR:-$root/build-jsonschema-bench}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "== building the benchmark (Release) in $build"
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLYVET_BENCH=ON >/dev/null
cmake --build "$build" --target bench_jsonschema -j2 >/dev/null

# The second set: the contract documents, with the 28 example answers as instances (each filed
# under the document named by the part of its file name before the first ".").
contract="$out/contract"
mkdir -p "$contract"
cp "$root"/contracts/schemas/merchant-provider/v1/*.json "$root"/contracts/mcpcorpus/*.json "$contract"/
node -e '
  const fs = require("fs"), path = require("path");
  const [schemaDir, corpusDir, outDir] = process.argv.slice(1);
  const schemas = fs.readdirSync(schemaDir).filter((f) => f.endsWith(".json")).sort();
  const cases = fs.readdirSync(corpusDir).filter((f) => f.endsWith(".json")).sort().map((f) => ({
    name: "contract:" + f.replace(/\.json$/, ""),
    schema: JSON.parse(fs.readFileSync(path.join(schemaDir, f.split(".")[0] + ".json"), "utf8")).$id,
    instance: f,
    valid: true,
  }));
  fs.writeFileSync(path.join(outDir, "cases.json"), JSON.stringify({ schemas, cases }, null, 1));
' "$root/contracts/schemas/merchant-provider/v1" "$root/contracts/mcpcorpus" "$contract"

have_ajv=0
echo "== ajv (npm ci in $here)"
if command -v npm >/dev/null && (cd "$here" && npm ci --no-audit --no-fund --silent); then
  have_ajv=1
else
  echo "ajv: skipped, npm is not available"
fi
py=/usr/bin/python3
if ! "$py" -c 'import jsonschema' 2>/dev/null && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends python3-jsonschema >/dev/null 2>&1 || true
fi

# The machine may be shared (or a virtual one whose core is shared): for stretches of seconds
# everything on it can run at half speed. Each implementation's in-process rounds keep the
# fastest, but a slow stretch can cover a whole process, so the native implementations run
# alternately for several rounds and the report keeps each case's fastest time over all of them.
rounds=${ROUNDS:-3}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for set in api contract; do
  data="$here/data"
  threads=()
  if [ "$set" = contract ]; then
    data="$contract"
    threads=(--threads)
  fi
  mkdir -p "$out/$set"
  for round in $(seq "$rounds"); do
    echo "== [$set] tallyvet, round $round of $rounds"
    "$build/bench/jsonschema/bench_jsonschema" "$data" "${threads[@]}" | tee "$out/$set/tallyvet.$round.txt"
    if [ "$have_ajv" = 1 ]; then
      echo "== [$set] ajv, round $round of $rounds"
      node "$here/bench_ajv.js" "$data" | tee "$out/$set/ajv.$round.txt"
    fi
  done
  # Python is far behind either; one round shows it.
  if "$py" -c 'import jsonschema' 2>/dev/null; then
    echo "== [$set] Python jsonschema"
    "$py" "$here/bench_py.py" "$data" | tee "$out/$set/python.txt"
  else
    echo "python jsonschema: skipped, python3-jsonschema is not installed"
  fi
done

load_after=$(cut -d' ' -f1-3 /proc/loadavg)

for set in api contract; do
  echo
  echo "==== $set set"
  node "$here/report.js" "$out/$set"/*.txt
done
echo
echo "Load average (1, 5, 15 min) on $(nproc) cores: $load_before before the runs, $load_after after."
