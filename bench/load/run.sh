#!/usr/bin/env bash
# The merchant client under load: many tenants' calls over REST and MCP against a stub merchant,
# against libcurl alone replaying the same requests (see bench_load.cpp for what is printed).
#
#   bench/load/run.sh [-seconds S] [-rounds R] [-tenants N] [-inflight M]   (BUILD_DIR=... for the build)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build-load-bench}

echo "== building the load benchmark (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLYVET_BENCH=ON >/dev/null
cmake --build "$build" --target bench_load -j2 >/dev/null

"$build/bench/load/bench_load" "$@"
