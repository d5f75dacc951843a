#!/usr/bin/env bash
# The Windows stage: builds the Windows programs and their tests, then, under
# Wine in a prefix of its own whose server lives for the whole run, runs the
# portable unit tests, the end-to-end test of the real service on Wine's
# service manager against the Linux simulators on loopback, and the settings
# program's own end-to-end case (settings_e2e.sh; not with KIVRA_WINDOWS_QT=OFF).
#   --repeat N   the Wine part N times in a row, each in a new prefix, ending at
#                the first failure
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

# Wine's own errors about its address space stay on: they are the one trace of
# a program Wine could not start.
export WINEARCH=win64 WINEDEBUG=-all,err+virtual
# No .NET or HTML engine: nothing here needs them, and Wine would ask to download them.
export WINEDLLOVERRIDES='mscoree,mshtml='
export KIVRA_WINDOWS_BIN="$root/build-windows/bin"

# Debian's Wine 8 comes without its preloader, which would keep the addresses
# Wine needs free before anything else is mapped. Its loader (wine64, not
# position-independent, at 0x7d000000) then has its heap put by the kernel
# anywhere in the gigabyte above it, and about one start in 8000 that heap
# covers 0x7ffe0000, where Wine maps the shared user data: the program ends at
# once with exit code 1 ("failed to map the shared user data: c0000018"), and a
# stage starts hundreds of Wine processes. Without address randomization the
# heap stays next to the loader, every time; every Wine process of the run
# inherits that from the command it runs under.
fixed_addresses=(setarch "$(uname -m)" --addr-no-randomize)

work=
stop_wine() {
  [ -n "$work" ] || return 0
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$work"
  work=
}
trap stop_wine EXIT

for ((run = 1; run <= repeat; run++)); do
  step "Wine run $run of $repeat: a new prefix"
  work=$(mktemp -d /tmp/kivra-wine-XXXXXX)
  export WINEPREFIX="$work/prefix" KIVRA_WINE_LOG="$work/wine.log"
  # Made first and left to end: a server kept alive while the prefix is being
  # made ends up with two service managers, each with its own list of services.
  "${fixed_addresses[@]}" wineboot -i >/dev/null 2>&1
  wineserver -w
  "${fixed_addresses[@]}" wineserver -p
  # Wine's service manager starts here and keeps this debug setting, which every
  # service inherits: their event-log entries reach the log, the one place Wine
  # shows them.
  WINEDEBUG=-all,err+virtual,+eventlog "${fixed_addresses[@]}" wineboot >>"$KIVRA_WINE_LOG" 2>&1

  step "Wine run $run of $repeat: portable unit tests"
  "${fixed_addresses[@]}" ctest --preset windows -j"$jobs" --timeout 300
  step "Wine run $run of $repeat: the service on Wine's service manager"
  "${fixed_addresses[@]}" build/bin/windows_service_e2e_test
  if [ "${KIVRA_WINDOWS_QT:-ON}" != OFF ]; then
    step "Wine run $run of $repeat: the settings program on a virtual display"
    "${fixed_addresses[@]}" "$root/scripts/windows/settings_e2e.sh"
  fi
  stop_wine
done
step "Windows stage passed ($repeat run(s))"
