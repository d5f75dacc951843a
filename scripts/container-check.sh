#!/usr/bin/env bash
# Boots a Debian bookworm root under its own systemd (systemd-nspawn), installs
# the service package in it as a site would, and checks what kivra-sc says of
# the unit systemd runs: RUNNING while it runs, STOPPED after `systemctl stop`,
# and a single copy when kivra-sc and systemd both start the service. Needs
# root, Debian's mirror and a kernel that lets nspawn boot; not a CI test.
#   scripts/container-check.sh [ROOT] [MIRROR]
# ROOT (default /var/tmp/kivra-container/bookworm) is made by debootstrap once
# and kept; each run installs the freshly built package again.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-/var/tmp/kivra-container/bookworm}
mirror=${2:-http://deb.debian.org/debian}
machine=kivra-check
service=Kivra_Orvane_Service
unit=kivra-orvane.service

((EUID == 0)) || exec sudo "$0" "$@"
for tool in debootstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null || missing=1
done
if [[ ${missing:-} ]]; then
  apt-get install -y --no-install-recommends debootstrap systemd-container util-linux
fi

echo "== package"
deb=$("$repo/scripts/package.sh" | grep '/kivra-orvane_.*\.deb$')
echo "$deb"

if [[ ! -x $root/lib/systemd/systemd ]]; then
  echo "== debootstrap bookworm into $root"
  mkdir -p "$root"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,procps bookworm "$root" \
    "$mirror" >"$root.debootstrap.log"
fi
mkdir -p "$root/opt/kivra-debs"
rm -f "$root"/opt/kivra-debs/*.deb
cp "$deb" "$root/opt/kivra-debs/"
echo "$machine" >"$root/etc/hostname"

echo "== boot"
log=$(mktemp /tmp/kivra-container-boot.XXXXXX)
pidfile=$(mktemp /tmp/kivra-container-pid.XXXXXX)
# Where no machined answers on the host's bus, nspawn neither registers the
# machine nor makes a scope for it: --register=no --keep-unit. Its own session
# keeps it from ending with the caller's job.
# shellcheck disable=SC2016  # expanded by the inner shell
setsid -f sh -c 'systemd-nspawn -D "$1" -M "$2" --register=no --keep-unit --console=passive -b \
  >"$3" 2>&1 & echo $! >"$4"; wait' sh "$root" "$machine" "$log" "$pidfile"
for _ in $(seq 50); do [[ -s $pidfile ]] && break; sleep 0.1; done
nspawn=$(cat "$pidfile")
leader=

# A command inside the container: all its namespaces, root's plain environment.
inside() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

shutdown() {
  [[ -z $leader ]] || inside systemctl poweroff >/dev/null 2>&1 || true
  for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
  kill "$nspawn" 2>/dev/null || true
  rm -f "$pidfile" "$log" "$log.install"
}
trap shutdown EXIT

for _ in $(seq 600); do
  # nspawn's first child becomes the container's PID 1, systemd, once it runs it.
  leader=$( (ps --ppid "$nspawn" -o pid=,comm= || true) | awk '$2 == "systemd" {print $1; exit}')
  [[ -n $leader ]] && break
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
[[ -n $leader ]] || { cat "$log"; echo "nspawn did not boot the container" >&2; exit 1; }

state=$(inside systemctl is-system-running --wait 2>/dev/null || true)
echo "systemd in the container: $state (PID 1: $(inside cat /proc/1/comm))"
[[ $state == running || $state == degraded ]] || { cat "$log"; exit 1; }

echo "== install"
inside apt-get purge -y -q kivra-orvane >/dev/null 2>&1 || true
inside apt-get update -q >/dev/null
inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -q procps \
  "/opt/kivra-debs/$(basename "$deb")" >"$log.install" || { cat "$log.install"; exit 1; }
grep -E '^(Setting up kivra|Created symlink)' "$log.install" || true

failures=0
check() {  # description, then a command that must succeed
  local what=$1
  shift
  if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; failures=$((failures + 1)); fi
}
state_is() {  # STATE word, seconds to wait for it
  local deadline=$((SECONDS + $2))
  while ((SECONDS <= deadline)); do
    inside kivra-sc query "$service" 2>&1 | grep -q "STATE  *: [0-9]  $1 " && return 0
    sleep 0.2
  done
  return 1
}
copies() {  # the service processes running in the container
  inside pgrep -c -x Kivra_Orvane || true
}
show() {  # what systemd says of the unit
  inside systemctl show -p MainPID -p ActiveState -p SubState "$unit" | paste -sd" "
}

echo "== started by the package (systemd)"
check "systemd runs the unit" inside systemctl is-active -q "$unit"
check "kivra-sc query says RUNNING" state_is RUNNING 10
echo "systemd: $(show)"
inside kivra-sc queryex "$service"
echo "\$ kivra-setup status"
inside kivra-setup status || echo "(exit $?)"

echo "== systemctl stop"
inside systemctl stop "$unit"
check "systemd has stopped the unit" test "$(inside systemctl is-active "$unit" || true)" = inactive
check "kivra-sc query says STOPPED" state_is STOPPED 5
inside kivra-sc query "$service"

echo "== systemctl start, paused, continued and stopped by kivra-sc"
inside systemctl start "$unit"
check "kivra-sc query says RUNNING" state_is RUNNING 10
inside kivra-sc pause "$service" >/dev/null
check "kivra-sc pause: PAUSED" state_is PAUSED 10
inside kivra-sc continue "$service" >/dev/null
check "kivra-sc continue: RUNNING" state_is RUNNING 10
inside kivra-sc stop "$service" >/dev/null
check "kivra-sc stop ends the unit's process" state_is STOPPED 10
echo "systemd: $(show)"

echo "== killed: systemd restarts it"
inside systemctl start "$unit"
state_is RUNNING 10 || true
inside systemctl kill -s KILL --kill-who=main "$unit"
sleep 1
echo "systemd: $(show)"
inside kivra-sc query "$service" | grep -E 'STATE|EXIT_CODE'
inside systemctl stop "$unit"
check "stopped while waiting to restart: STOPPED" state_is STOPPED 5

echo "== one copy: kivra-sc start, then systemctl start"
inside kivra-sc start "$service" >/dev/null
check "kivra-sc start: RUNNING" state_is RUNNING 10
inside systemctl start "$unit" || true
sleep 2
check "one service process, not two (found $(copies))" test "$(copies)" = 1
echo "systemd: $(show)"
inside journalctl -u "$unit" -n 3 --no-pager -o cat | sed 's/^/  journal: /'
check "kivra-sc query still says RUNNING" state_is RUNNING 1
inside systemctl stop "$unit"
inside kivra-sc stop "$service" >/dev/null || true
check "kivra-sc stop: STOPPED" state_is STOPPED 10
inside systemctl reset-failed "$unit" 2>/dev/null || true

echo "== $failures failure(s)"
((failures == 0))
