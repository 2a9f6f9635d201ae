#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh, lintian included) and checks it: its name and
# version, its file list, its library dependencies, stripped binaries that run from the unpacked
# package (-version; tallyvet-report verify on the committed golden reports), the copyright file
# and changelog, and the man pages and completion held to the packaged commands
# (scripts/check-docs.sh). Needs no root: the package is unpacked, not installed.
#
#   scripts/check-package.sh            (builds in TALLYVET_BUILD_DIR, default build/)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
fail() {
  echo "check-package: $*" >&2
  fails=$((fails + 1))
}

deb=$("$here/scripts/package.sh" "$work/out" | tail -n 1)
version=$(sed -n 's/^project(tallyvet VERSION \([0-9.]*\) .*/\1/p' "$here/CMakeLists.txt")
[ -n "$version" ] || fail "no project() version in CMakeLists.txt"
[ "$(basename "$deb")" = "tallyvet_${version}_amd64.deb" ] || fail "package named $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"

# The files, and nothing else.
want="/usr/bin/tallyvet
/usr/bin/tallyvet-report
/usr/share/bash-completion/completions/tallyvet
/usr/share/bash-completion/completions/tallyvet-report
/usr/share/doc/tallyvet/changelog.gz
/usr/share/doc/tallyvet/copyright
/usr/share/man/man1/tallyvet-report.1.gz
/usr/share/man/man1/tallyvet.1.gz"
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort)
[ "$want" = "$got" ] || fail "file list differs:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"

# The dependencies dpkg-shlibdeps computed from the binaries: the libraries they link.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libcurl4 libssl3 libre2- libicu zlib1g; do
  grep -q "\(^\|, \)$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
bin="$root/usr/bin"
for b in tallyvet tallyvet-report; do
  if readelf -S --wide "$bin/$b" | grep -q -e '\.symtab' -e '\.debug_'; then
    fail "$b is not stripped"
  fi
done

# The packaged tallyvet is the built one.
built=$("${TALLYVET_BUILD_DIR:-$here/build}/src/cli/tallyvet" -version)
packaged=$("$bin/tallyvet" -version) || fail "tallyvet -version exited $?"
[ "$packaged" = "$built" ] || fail "packaged tallyvet -version says \"$packaged\", the build \"$built\""
[[ $packaged == tallyvet/* ]] || fail "tallyvet -version says \"$packaged\""

# tallyvet-report verify on the reports the e2e suite made and keeps as golden files: valid with
# the secret they were sealed with, invalid (status 1) with another.
secret=$(sed -n 's/^const std::string kGoldenSecret = "\(.*\)";/\1/p' \
  "$here/tests/e2e/report_command_test.cpp")
[ -n "$secret" ] || fail "no kGoldenSecret in tests/e2e/report_command_test.cpp"
for report in "$here"/tests/reportcmd/testdata/*.json; do
  TALLYVET_SANDBOX_SIGNING_SECRET=$secret "$bin/tallyvet-report" verify "$report" >/dev/null ||
    fail "tallyvet-report verify $(basename "$report") exited $?"
  status=0
  TALLYVET_SANDBOX_SIGNING_SECRET=${secret}x "$bin/tallyvet-report" verify "$report" \
    >/dev/null 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "verify $(basename "$report") with another secret exited $status, not 1"
done

# The copyright file, and a changelog whose latest entry is this version.
[ -s "$root/usr/share/doc/tallyvet/copyright" ] || fail "empty copyright file"
head=$(zcat "$root/usr/share/doc/tallyvet/changelog.gz" | head -n 1)
[[ $head == "tallyvet ($version) "* ]] || fail "changelog starts with \"$head\""

# The man pages render, the completion parses and matches the packaged commands.
completion="$root/usr/share/bash-completion/completions/tallyvet"
for c in "$completion" "$root/usr/share/bash-completion/completions/tallyvet-report"; do
  bash -n "$c" || fail "$c does not parse"
done
"$here/scripts/check-docs.sh" "$bin" "$root/usr/share/man/man1" "$completion" || fail "check-docs"

if [ "$fails" -gt 0 ]; then
  echo "check-package: $fails problem(s) in $(basename "$deb")" >&2
  exit 1
fi
echo "check-package: $(basename "$deb") holds what it should"
