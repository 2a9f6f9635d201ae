#!/usr/bin/env bash
# Holds the man pages and the bash completion to the commands themselves: every flag tallyvet
# -help lists, and every command tallyvet-report's usage text lists, is in the man page and is
# completed, and nothing else is; the values completed after -transport are the ones tallyvet
# accepts; the man pages render without a warning.
#
#   scripts/check-docs.sh BINDIR MANDIR COMPLETION
#
# BINDIR holds tallyvet and tallyvet-report; MANDIR holds tallyvet.1 and tallyvet-report.1
# (gzipped or not). Run on the sources and the build by ctest, and on the unpacked package by
# scripts/check-package.sh.
set -euo pipefail

bindir=$1 mandir=$2 completion=$3
fails=0
fail() {
  echo "check-docs: $*" >&2
  fails=$((fails + 1))
}
manpage() { for f in "$mandir/$1.1" "$mandir/$1.1.gz"; do [ -f "$f" ] && echo "$f" && return; done; }
# Two sorted word lists, equal or reported.
same() {
  local what=$1 want=$2 got=$3
  if [ "$want" != "$got" ]; then
    fail "$what differ:"$'\n'"$(diff <(echo "$want") <(echo "$got") | sed 's/^/  /')"
  fi
}
words() { tr ' ' '\n' | sed '/^$/d' | sort -u; }

# The completion, as bash runs it: COMPREPLY for the words typed so far (the last one partial).
# shellcheck disable=SC1090
source "$completion"
complete_words() {
  local fn=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$fn"
  printf '%s\n' "${COMPREPLY[@]}" | sort -u
}

# ---- tallyvet
help=$("$bindir/tallyvet" -help 2>&1 >/dev/null) && fail "tallyvet -help exited 0, not 2"
flags=$(sed -n 's/^  -\([a-z-]*\).*/-\1/p' <<<"$help" | sort -u)
[ "$(wc -l <<<"$flags")" -ge 10 ] || fail "tallyvet -help lists only: $flags"
# -help and -version are answered before the flags are parsed and are not in the list.
want=$( (echo "$flags"; echo -help; echo -version) | sort -u)

page=$(manpage tallyvet)
if [ -z "$page" ]; then
  fail "no tallyvet.1 in $mandir"
else
  # The flags are the first words of the tagged paragraphs of OPTIONS (-h is -help's alias).
  man_flags=$(zcat -f "$page" | sed -n '/^\.SH OPTIONS/,/^\.SH /p' |
    sed -n '/^\.TP/{n;s/^\.B[IR]* \(\\-[a-z\\-]*\).*/\1/p}' | sed 's/\\//g' | sort -u)
  same "tallyvet flags in -help and tallyvet(1)" "$want" "$man_flags"
fi
same "tallyvet flags in -help and completed after '-'" "$want" "$(complete_words _tallyvet tallyvet -)"
same "tallyvet flags completed after '--'" "$(sed 's/^/-/' <<<"$want")" \
  "$(complete_words _tallyvet tallyvet --)"
same "completion of -tra" "$(printf '%s\n' -transaction -transport)" \
  "$(complete_words _tallyvet tallyvet -sandbox -tra)"
same "completion of -set" "-settle-timeout" "$(complete_words _tallyvet tallyvet -set)"

# The values completed after -transport: each one accepted by tallyvet, and a value it refuses
# is refused with the message looked for, so that the look cannot miss.
transports=$(complete_words _tallyvet tallyvet -transport '')
same "values completed after -transport" "$(printf '%s\n' mcp rest)" "$transports"
same "values completed after -transport=m" "-transport=mcp" "$(complete_words _tallyvet tallyvet -transport=m)"
refusal="-transport must be"
refused() {
  local said
  said=$(env -i "$bindir/tallyvet" -transport "$1" 2>&1) && return 1
  grep -q -- "$refusal" <<<"$said"
}
for v in $transports; do
  if refused "$v"; then fail "tallyvet refuses -transport $v, which the completion offers"; fi
done
refused carrier-pigeon ||
  fail "tallyvet no longer says \"$refusal\" for a bad -transport: the check above is blind"

# ---- tallyvet-report
usage=$("$bindir/tallyvet-report" -help 2>&1) || fail "tallyvet-report -help did not exit 0"
commands=$(sed -n '/^commands:/,/^$/p' <<<"$usage" | sed -n 's/^  \([a-z]\+\) .*/\1/p' | sort -u)
[ "$(wc -l <<<"$commands")" -ge 4 ] || fail "tallyvet-report's usage lists only: $commands"
page=$(manpage tallyvet-report)
if [ -z "$page" ]; then
  fail "no tallyvet-report.1 in $mandir"
else
  man_commands=$(zcat -f "$page" | sed -n '/^\.SH COMMANDS/,/^\.SH /p' |
    sed -n '/^\.TP/{n;s/^\.B[IR]* "\?\([a-z]\+\).*/\1/p}' | sort -u)
  same "tallyvet-report commands in its usage and tallyvet-report(1)" "$commands" "$man_commands"
fi
same "tallyvet-report commands completed first" "$( (echo "$commands"; echo -help) | sort -u)" \
  "$(complete_words _tallyvet_report tallyvet-report '')"
same "completion of tallyvet-report ma" "markdown" "$(complete_words _tallyvet_report tallyvet-report ma)"
same "completion of tallyvet-report check --b" "--baseline" \
  "$(complete_words _tallyvet_report tallyvet-report check --b)"

# ---- the pages render, without a warning from groff or man
for name in tallyvet tallyvet-report; do
  page=$(manpage "$name") || continue
  [ -n "$page" ] || continue
  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"${TMPDIR:-/tmp}/check-docs.$$") ||
    fail "man -l $page failed"
  if [ -s "${TMPDIR:-/tmp}/check-docs.$$" ]; then
    fail "man -l $page warns:"$'\n'"$(cat "${TMPDIR:-/tmp}/check-docs.$$")"
  fi
  rm -f "${TMPDIR:-/tmp}/check-docs.$$"
  for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT "EXIT STATUS" FILES EXAMPLES "FAILURE CODES"; do
    grep -q "^$section\$" <<<"$rendered" || fail "$name(1) renders without a $section section"
  done
done

if [ "$fails" -gt 0 ]; then
  echo "check-docs: $fails problem(s)" >&2
  exit 1
fi
echo "check-docs: the man pages and the completion match tallyvet and tallyvet-report"
