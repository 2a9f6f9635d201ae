#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each: first its kept regression inputs (fuzz/regressions/<target>/), then SECONDS of fuzzing
# from its seeds (fuzz/corpus/<target>/). Prints per target the executions, the coverage and any
# finding; exits non-zero when any target failed. New corpus entries and findings stay in the
# build tree (build-fuzz/work/<target>, build-fuzz/findings/<target>); the seeds are not changed.
#
#   fuzz/run.sh [SECONDS] [TARGET...]      (default: 10 seconds, every target)
#
# Environment: TALLYVET_FUZZ_BUILD (the build tree, default build-fuzz), TALLYVET_JOBS,
# TALLYVET_FUZZ_CXX / TALLYVET_FUZZ_CC (default clang++-19 / clang-19, installed by scripts/setup.sh),
# TALLYVET_FUZZ_SEED: a fixed random seed, and each target starts from its seeds alone in a fresh
# work folder instead of the corpus earlier runs grew. The test command sets it, so that a run
# there explores the same inputs on every machine (a slower one a prefix of them): what fails in
# CI fails here too, and a finding there is a regression, not a roll of the dice. Exploring
# new ground is what runs without it are for.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-10}
shift || true
build=${TALLYVET_FUZZ_BUILD:-"$here/build-fuzz"}
jobs=${TALLYVET_JOBS:-$(nproc)}
cxx=${TALLYVET_FUZZ_CXX:-clang++-19}
cc=${TALLYVET_FUZZ_CC:-clang-19}

all_targets=(json_scanner json_schema merchant_answer merchant_error time_parse cli_flags card_mask
             report_encode mcp_binding mcp_session report_read)
if [ "$#" -gt 0 ]; then targets=("$@"); else targets=("${all_targets[@]}"); fi

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx is missing; scripts/setup.sh installs it" >&2
  exit 2
fi

# Paths below the checkout are hashed relative to it, so that a fresh clone (CI's) reuses what
# the compiler cache holds from any other checkout of the same sources.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake -S "$here" -B "$build" -G Ninja -DTALLYVET_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$log" 2>&1; then
  cat "$log" >&2
  echo "fuzz: configuring $build failed" >&2
  exit 2
fi
start=$(date +%s)
if ! cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}" >"$log" 2>&1; then
  cat "$log" >&2
  echo "fuzz: building the targets failed" >&2
  exit 2
fi
echo "fuzz: built ${#targets[@]} targets in $(($(date +%s) - start)) s"

# Leaks are findings; a slow input (10 s for one run) is one too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

seed_args=()
fresh=""
if [ -n "${TALLYVET_FUZZ_SEED:-}" ]; then
  seed_args=(-seed="$TALLYVET_FUZZ_SEED")
  fresh=$(mktemp -d)
  trap 'rm -f "$log"; rm -rf "$fresh"' EXIT
fi

failed=0
passed=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  work="${fresh:-$build/work}/$t"
  findings="$build/findings/$t"
  out="$build/findings/$t.log"
  mkdir -p "$work" "$findings"

  # The kept regression inputs, each run once.
  regressions=()
  if [ -d "$here/fuzz/regressions/$t" ]; then
    while IFS= read -r -d '' f; do regressions+=("$f"); done \
      < <(find "$here/fuzz/regressions/$t" -type f -print0 | sort -z)
  fi
  if [ "${#regressions[@]}" -gt 0 ]; then
    if ! "$bin" -runs=1 "${regressions[@]}" >"$out" 2>&1; then
      echo "fuzz: $t: FAILED on a kept regression input"
      tail -n 40 "$out"
      failed=$((failed + 1))
      continue
    fi
  fi

  seeds=()
  [ -d "$here/fuzz/corpus/$t" ] && seeds=("$here/fuzz/corpus/$t")
  status=0
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${seed_args[@]}" \
    -artifact_prefix="$findings/" "$work" "${seeds[@]}" >"$out" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$out" | tail -n 1 || true)
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $t: FINDING after ${execs:-?} executions (${cov:-no coverage line}); log $out"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*invariant broken|artifact_prefix|Test unit written)' "$out" | head -n 10 || true
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
    echo "fuzz: $t: ${execs:-?} executions in ${seconds} s, ${cov:-no coverage line}, ${#regressions[@]} regression inputs, no finding"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
