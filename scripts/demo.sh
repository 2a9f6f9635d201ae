#!/usr/bin/env bash
# The main job: sets everything up, starts the bundled reference sandbox on a free loopback port,
# runs tallyvet against it, prints the summary, leaves the sealed report in the current folder,
# checks the report's seal with tallyvet-report and stops the sandbox again (also on Ctrl-C or a
# failure).
#
#   scripts/demo.sh            # over the REST binding
#   scripts/demo.sh mcp        # over the MCP tool profile
#
# The signing secret is TALLYVET_SANDBOX_SIGNING_SECRET when it is set (it must start with
# hvsbx_), otherwise a fresh random one for this run. The report's seal is keyed from it.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
transport=${1:-rest}
case "$transport" in
  rest | mcp) ;;
  *) echo "usage: scripts/demo.sh [rest|mcp]" >&2; exit 2 ;;
esac
build="$here/build"
report="$PWD/tallyvet-report.json"
calls_log="$PWD/tallyvet-calls.log"

say() { printf 'demo: %s\n' "$*"; }

work=$(mktemp -d)
sandbox_pid=""
stop_sandbox() {
  if [ -n "$sandbox_pid" ] && kill -0 "$sandbox_pid" 2>/dev/null; then
    kill -TERM "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
    say "sandbox stopped"
  fi
  sandbox_pid=""
  rm -rf "$work"
}
trap stop_sandbox EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The setup's output goes to a log beside the report, kept when the setup fails; the build's step
# counts ("[12/237]") show how far it is: rewritten in place on a terminal, otherwise one line
# for every tenth of the steps.
setup_log="$PWD/tallyvet-setup.log"
show_progress() {
  local line step total shown=-1 tty=""
  [ -t 1 ] && tty=1
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$setup_log"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    step=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    [ "$step" -gt 0 ] || continue
    if [ -n "$tty" ]; then
      printf '\rdemo: building: step %s of %s' "$step" "$total"
    elif [ $((step * 10 / total)) -gt "$shown" ]; then
      shown=$((step * 10 / total))
      say "building: step $step of $total"
    fi
  done
  if [ -n "$tty" ]; then printf '\r\033[K'; fi
}
: >"$setup_log"
say "setting up (system packages, the sandbox's npm packages, the build); log: $setup_log"
if ! { "$here/scripts/setup.sh" "$build" && cmake --build "$build" --target tallyvet tallyvet-report; } \
    2>&1 | show_progress; then
  tail -n 30 "$setup_log" >&2
  say "setup failed; the last lines of its log are above, the whole log is $setup_log" >&2
  exit 2
fi
rm -f "$setup_log"
tallyvet="$build/src/cli/tallyvet"
tallyvet_report="$build/src/cli/tallyvet-report"

fresh_secret=""
if [ -z "${TALLYVET_SANDBOX_SIGNING_SECRET:-}" ]; then
  fresh_secret=1
  TALLYVET_SANDBOX_SIGNING_SECRET="hvsbx_demo_$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
  say "using a fresh signing secret for this run (set TALLYVET_SANDBOX_SIGNING_SECRET to choose one and check the seal)"
fi
export TALLYVET_SANDBOX_SIGNING_SECRET

# The sandbox prints its start lines once it listens; the "sandbox try:" line holds the flags.
# Its own session, so that a Ctrl-C meant for the run does not stop it under the run.
setsid node "$here/sandbox/main.js" --port 0 >"$work/sandbox.log" 2>&1 </dev/null &
sandbox_pid=$!
try=""
for _ in $(seq 1 100); do
  try=$(grep -m1 '^sandbox try: tallyvet ' "$work/sandbox.log" 2>/dev/null || true)
  [ -n "$try" ] && break
  if ! kill -0 "$sandbox_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$try" ]; then
  cat "$work/sandbox.log" >&2
  say "the sandbox did not start (above)" >&2
  exit 2
fi
read -r -a flags <<<"${try#sandbox try: tallyvet }"
if [ "$transport" = mcp ]; then
  # The MCP endpoint is the base URL's /mcp path.
  for i in "${!flags[@]}"; do
    if [ "${flags[$i]}" = "-base-url" ]; then flags[$((i + 1))]="${flags[$((i + 1))]}/mcp"; fi
  done
  flags+=(-transport mcp)
fi
say "sandbox: $(sed -n 's/^sandbox listening on \([^ ]*\).*/\1/p' "$work/sandbox.log" | head -n1) (loopback, fresh fixture)"
say "running: tallyvet ${flags[*]} -out tallyvet-report.json"
echo

# A Ctrl-C reaches tallyvet, which ends its calls, seals and writes the report; this script then
# reports the outcome and stops the sandbox.
trap ':' INT TERM
# The summary goes to the terminal; the call log (one line per call the kit's checks provoked or
# saw fail, the expected refusals included) to a file beside the report.
status=0
"$tallyvet" "${flags[@]}" -out "$report" 2>"$calls_log" || status=$?

echo
case "$status" in
  0) say "PASSED: every check passed or was skipped; sealed report: $report" ;;
  1) say "FAILED: at least one check failed (see the lines above); sealed report: $report" ;;
  *)
    grep -v '^time=' "$calls_log" >&2 || true
    say "the run did not complete (exit status $status); see the message above" ;;
esac
say "call log: $calls_log"

# The seal, checked as a merchant's CI would check it: with the signing secret of the run.
if [ "$status" -le 1 ]; then
  echo
  say "checking the seal: tallyvet-report verify $report"
  "$tallyvet_report" verify "$report" || say "the seal did not verify (above)" >&2
  say "to repeat the check, with TALLYVET_SANDBOX_SIGNING_SECRET set to the run's secret:"
  echo "  $tallyvet_report verify $report"
  if [ -n "$fresh_secret" ]; then
    say "this run's secret was random and is not kept: export your own TALLYVET_SANDBOX_SIGNING_SECRET (hvsbx_...) before scripts/demo.sh to keep a report you can check again"
  fi
fi
exit "$status"
