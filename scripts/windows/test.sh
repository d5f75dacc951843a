#!/usr/bin/env bash
# The Windows stage: builds the Windows programs and their tests, then, under
# Wine in a prefix of its own whose server lives for the whole stage, runs the
# portable unit tests, the end-to-end test of the real service on Wine's
# service manager against the Linux simulators on loopback, and the settings
# program's own end-to-end case (settings_e2e.sh; not with KIVRA_WINDOWS_QT=OFF).
#   --repeat N   the Wine part N times in a row, ending at the first failure
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
repeat=1
if [ "${1:-}" = "--repeat" ]; then repeat=$2; fi
jobs=$(nproc)
step() { printf '== %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }

step "Windows build"
"$root/scripts/windows/build.sh" all
step "Linux simulators and the end-to-end driver"
"$root/scripts/install-deps.sh"
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default -j"$jobs" --target windows_service_e2e_test biostar2-sim

work=$(mktemp -d /tmp/kivra-wine-XXXXXX)
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all
# No .NET or HTML engine: nothing here needs them, and Wine would ask to download them.
export WINEDLLOVERRIDES='mscoree,mshtml='
export KIVRA_WINE_LOG="$work/wine.log"
export KIVRA_WINDOWS_BIN="$root/build-windows/bin"
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step "Wine prefix"
# Made first and left to end: a server kept alive while the prefix is being
# made ends up with two service managers, each with its own list of services.
wineboot -i >/dev/null 2>&1
wineserver -w
wineserver -p
# Wine's service manager starts here and keeps this debug setting, which every
# service inherits: their event-log entries reach the log, the one place Wine
# shows them.
WINEDEBUG=-all,+eventlog wineboot >>"$KIVRA_WINE_LOG" 2>&1

# Wine now and then (on two cores, about one stage run in ten) fails to start a
# program at all: it exits at once and prints nothing, not even GoogleTest's
# first line. A failed test that printed nothing in under a second is one such,
# and only those are run once more; any other failure stands.
not_started() {  # the failed tests of the last ctest run, when Wine started none of them
  awk '
    / Test: /            { name = substr($0, index($0, "Test: ") + 6) }
    /^Output:$/          { getline; lines = 0; inside = 1; next }
    /^<end of output>$/  { inside = 0; next }
    inside               { lines++; next }
    /^Test time = /      { seconds = $4 }
    /^Test Failed\.$/    { if (lines > 0 || seconds >= 1) bad = 1; else print name }
    END                  { exit bad }
  ' build-windows/Testing/Temporary/LastTest.log
}
unit_tests() {
  ctest --preset windows -j"$jobs" --timeout 300 && return 0
  local names
  names=$(not_started) && [ -n "$names" ] || return 1
  echo "Wine did not start these (exited at once, printed nothing); once more:"
  echo "$names"
  ctest --preset windows --rerun-failed --timeout 300
}

for ((run = 1; run <= repeat; run++)); do
  step "Wine run $run of $repeat: portable unit tests"
  unit_tests
  step "Wine run $run of $repeat: the service on Wine's service manager"
  build/bin/windows_service_e2e_test
  if [ "${KIVRA_WINDOWS_QT:-ON}" != OFF ]; then
    step "Wine run $run of $repeat: the settings program on a virtual display"
    "$root/scripts/windows/settings_e2e.sh"
  fi
done
step "Windows stage passed ($repeat run(s))"
