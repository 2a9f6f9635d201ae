#!/usr/bin/env bash
# Installs every system package tallyvet needs on Debian 12 and configures the build.
# Idempotent: packages already present are skipped; apt-get runs only when something is missing.
#
#   scripts/setup.sh [BUILD_DIR] [extra cmake arguments...]
#
# Runs apt-get as root, or through sudo otherwise.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  libcurl4-openssl-dev libssl-dev zlib1g-dev libre2-dev libicu-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev libcpp-httplib-dev
  # The layout of the sources (scripts/format.sh, checked by scripts/test.sh).
  clang-format-14
  # The fuzz build (fuzz/run.sh): clang with the libFuzzer and sanitizer runtimes, and the
  # symbolizer for readable stack traces. Clang 19, because clang 14 cannot compile
  # libstdc++ 12's std::expected.
  clang-19 libclang-rt-19-dev llvm-19
  # The Debian package (scripts/package.sh, checked by scripts/check-package.sh): the library
  # dependencies computed from the binaries, the package's checker, and the man pages rendered.
  dpkg-dev lintian man-db groff-base
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q
  as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The reference sandbox: Node.js 20 with npm (Debian's packages only when the
# commands are missing), and its packages as pinned in sandbox/package-lock.json.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q
  as_root apt-get install -y -q --no-install-recommends nodejs npm
fi
if [ ! -d "$here/sandbox/node_modules" ] || [ "$here/sandbox/package-lock.json" -nt "$here/sandbox/node_modules" ]; then
  echo "setup: installing the sandbox's npm packages"
  (cd "$here/sandbox" && npm ci --no-audit --no-fund)
fi
# The JUnit parser that reads tallyvet-report's JUnit output back in its test, as pinned in
# tests/reportcmd/junit-reader/package-lock.json.
reader="$here/tests/reportcmd/junit-reader"
if [ ! -d "$reader/node_modules" ] || [ "$reader/package-lock.json" -nt "$reader/node_modules" ]; then
  echo "setup: installing the JUnit reader's npm packages"
  (cd "$reader" && npm ci --no-audit --no-fund)
fi

build_dir=${1:-"$here/build"}
shift || true
# Quiet when it works; the whole configure output when it does not.
log=$(mktemp)
if ! cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "setup: configuring $build_dir failed" >&2
  exit 1
fi
rm -f "$log"
echo "setup: configured $build_dir"
