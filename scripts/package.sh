#!/usr/bin/env bash
# Builds the Debian package tallyvet_<version>_amd64.deb with CPack into OUTDIR (the current folder
# by default) and runs lintian on it: any error fails the script, warnings are printed (the ones
# expected, and why, are listed in the README's Install section).
#
#   scripts/package.sh [OUTDIR]
#
# Builds in TALLYVET_BUILD_DIR (default build/), configured by scripts/setup.sh, and only what the
# package holds. Prints the package's path last.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
outdir=$(mkdir -p "${1:-.}" && cd "${1:-.}" && pwd)
build=${TALLYVET_BUILD_DIR:-"$here/build"}
jobs=${TALLYVET_JOBS:-$(nproc)}

"$here/scripts/setup.sh" "$build" >&2
cmake --build "$build" -j "$jobs" --target tallyvet tallyvet-report tallyvet_install_files >&2

# CPack's own working folders stay out of OUTDIR.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" --config CPackConfig.cmake) >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  echo "package: cpack failed" >&2
  exit 1
}
debs=("$work"/*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package: cpack made ${#debs[@]} packages, expected one" >&2
  exit 1
fi
deb="$outdir/$(basename "${debs[0]}")"
mv -f "${debs[0]}" "$deb"

echo "== lintian $(basename "$deb")" >&2
lintian --fail-on error --tag-display-limit 0 "$deb" >&2 || {
  echo "package: lintian found errors in $deb" >&2
  exit 1
}
echo "$deb"
