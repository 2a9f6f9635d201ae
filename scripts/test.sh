#!/usr/bin/env bash
# Sets everything up, builds, checks the sources' layout (scripts/format.sh --check) and runs every
# test; then builds the Debian package and checks it (scripts/check-package.sh); then rebuilds with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs the unit tests again; then builds the
# fuzz targets and runs each for a few seconds (TALLYVET_FUZZ_SECONDS, default 5, from a fixed
# seed) after its kept regression inputs.
# Exits non-zero on any failure.
#
#   scripts/test.sh
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${TALLYVET_JOBS:-$(nproc)}

"$here/scripts/setup.sh" "$here/build" -DTALLYVET_WERROR=ON
cmake --build "$here/build" -j "$jobs"

status=0
echo "== source layout"
"$here/scripts/format.sh" --check || status=1

echo "== tests"
ctest --test-dir "$here/build" -j "$jobs" --output-on-failure || status=1

echo "== Debian package"
TALLYVET_BUILD_DIR="$here/build" TALLYVET_JOBS="$jobs" "$here/scripts/check-package.sh" || status=1

"$here/scripts/setup.sh" "$here/build-asan" -DTALLYVET_WERROR=ON -DTALLYVET_SANITIZE=ON \
  -DTALLYVET_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
cmake --build "$here/build-asan" -j "$jobs"
echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$here/build-asan" -j "$jobs" -L unit --output-on-failure || status=1

echo "== fuzz targets"
TALLYVET_FUZZ_SEED=${TALLYVET_FUZZ_SEED:-1} "$here/fuzz/run.sh" "${TALLYVET_FUZZ_SECONDS:-5}" || status=1

exit "$status"
