#!/usr/bin/env bash
# A whole run of the kit against the reference sandbox over loopback, several runs: the kit's CPU
# time and peak resident memory per run, and its wall time against the sandbox's own handling of
# the same requests plus the loopback round trips (see bench_run.cpp for what the ratio means).
#
#   bench/run/run.sh [-runs N] [-baseline N]     (BUILD_DIR=... to choose the build directory)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build-run-bench}

echo "== building tallyvet and the benchmark (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLYVET_BENCH=ON >/dev/null
cmake --build "$build" --target bench_run tallyvet -j2 >/dev/null

echo "== the kit against the reference sandbox"
"$build/bench/run/bench_run" "$@"
