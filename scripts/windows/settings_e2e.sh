#!/usr/bin/env bash
# The settings program for Windows as an administrator meets it, under Wine on
# a virtual display: against the Biostar2 simulator on loopback, the password
# typed into the gate, the configuration page's service panel creating and
# starting the real service on Wine's service manager, then the application
# page. Run by test.sh inside its Wine prefix (WINEPREFIX), whose server it
# starts again.
#   settings_e2e.sh [PICTURES-FOLDER]   also keeps the three screenshots there
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin="$root/build/bin"
winbin="${KIVRA_WINDOWS_BIN:-$root/build-windows/bin}"
pictures=${1:-}
service=Kivra_Orvane_Service
key='HKLM\SYSTEM\CurrentControlSet\Services\Kivra_Orvane_CONF'
source_key="HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\$service"
password='Wine-Admin-1'

work=$(mktemp -d /tmp/kivra-settings-wine-XXXXXX)
pids=()
program_pid=
fail() {
  echo "settings under Wine: $*" >&2
  echo "(its output: $work/settings.out; pictures so far: $work/*.png)" >&2
  exit 1
}
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  wine sc stop "$service" >/dev/null 2>&1 || true
  wait_for_state STOPPED 20 2>/dev/null || true
  wine sc delete "$service" >/dev/null 2>&1 || true
  # The prefix as it was: no event source and no configuration of this run.
  wine reg delete "$source_key" /f >/dev/null 2>&1 || true
  wine reg delete "$key" /f >/dev/null 2>&1 || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${KIVRA_KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../lib/simulators.sh
source "$root/scripts/lib/simulators.sh"

until_true() {  # seconds command...: polls every 0.25 s
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.25
  done
}
service_state_is() { wine sc query "$service" 2>/dev/null | tr -d '\r' | grep -q "STATE *: [0-9]  *$1"; }
wait_for_state() { until_true "$2" service_state_is "$1"; }
registry_has() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | grep -F -q -- "$3"; }

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for_line "$work/display" '[0-9]' 10
export DISPLAY=":$(cat "$work/display")"
# Wine's desktop (explorer.exe) keeps the display it was started with, and the
# prefix's one was started without any (by wineboot) and lives on while other
# programs come: without a display no window of the program shows. The
# prefix's server starts again here, now with the display known.
wineserver -k
wineserver -w
wineserver -p
wineboot
# Framed and given the focus by a window manager, as on a desktop.
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)

cat >"$work/seed.json" <<EOF
{
  "logins": [{"login_id": "admin", "password": "$password", "user_id": "1", "name": "Administrator"}],
  "wiegand_formats": [
    {"id": "0", "name": "26 bit SIA Standard-H10301", "description": "", "length": "26"},
    {"id": "1", "name": "HID 37 bit-H10302", "description": "", "length": "37"}
  ],
  "event_types": [
    {"code": "4096", "name": "VERIFY_SUCCESS"},
    {"code": "8192", "name": "ENROLL_SUCCESS"},
    {"code": "8704", "name": "UPDATE_SUCCESS"},
    {"code": "9216", "name": "DELETE_SUCCESS"}
  ]
}
EOF
"$bin/biostar2-sim" --seed "$work/seed.json" >"$work/biostar.out" 2>&1 &
pids+=($!)
wait_for_line "$work/biostar.out" '^WS_PORT ' 10
biostar_port=$(sed -n 's/^PORT //p' "$work/biostar.out")

# The connection is known, the password is not: the gate stays closed until
# the administrator types it.
wine reg delete "$key" /f >/dev/null 2>&1 || true
for value in kivra-api-protocol=http kivra-api-ip=127.0.0.1 kivra-api-port="$biostar_port" \
  kivra-userid=admin; do
  wine reg add "$key" /v "${value%%=*}" /t REG_SZ /d "${value#*=}" /f >/dev/null
done
wine sc query "$service" >/dev/null 2>&1 && fail "a service $service is there before the test"

# The site folder the program is started from: Create registers the service
# program found there.
site="$work/site"
mkdir -p "$site"
cp "$winbin/Kivra_Orvane.exe" "$site/"
site_program=$(winepath -w "$site/Kivra_Orvane.exe")

(cd "$site" && exec wine "$winbin/Kivra_Orvane_Settings.exe") >"$work/settings.out" 2>&1 &
program_pid=$!
window=
for _ in $(seq 240); do
  window=$(xdotool search --onlyvisible --name 'Orvane Service - Biostar2' 2>/dev/null | head -1) || true
  [ -n "$window" ] && break
  sleep 0.25
done
[ -n "$window" ] || fail "no window within 60 s"

shot() {
  sleep 1.5
  xwd -silent -id "$window" | xwdtopnm 2>/dev/null | pnmtopng >"$work/$1.png"
  [ -s "$work/$1.png" ] || fail "no picture of $1"
  if [ -n "$pictures" ]; then cp "$work/$1.png" "$pictures/$1.png"; fi
}
click() {  # x y inside the window
  xdotool mousemove --window "$window" "$1" "$2" click 1
  sleep 0.5
}
size() { xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p'; }

# 1. The gate: the stored connection without its password is refused.
shot windows-settings-gate

# 2. The password typed into its box and Return: the six values are stored
# and the configuration page opens with the service panel at its bottom.
click 228 95
xdotool type --delay 30 "$password"
xdotool key Return
until_true 20 registry_has "$key" kivra-api-url "http://127.0.0.1:$biostar_port/api/" ||
  fail "the typed login stored nothing"
registry_has "$key" kivra-password "$password" && fail "the password is stored in clear"
sleep 2.5  # the panel's first reading
read -r width height < <(size)

# 3. Create, then Start, on the button at the panel's right.
click $((width - 41)) $((height - 78))
until_true 30 registry_has "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$service" ImagePath \
  "\"$site_program\"" || fail "Create registered no service with ImagePath \"$site_program\""
registry_has "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$service" Start 0x2 ||
  fail "the service is not started automatically"
registry_has "$source_key" EventMessageFile "$site_program" ||
  fail "Create registered no event source for $site_program"
wait_for_state STOPPED 10 || fail "the new service is not stopped"
sleep 2.5  # the panel reads the new state and its button says Start
click $((width - 41)) $((height - 78))
wait_for_state RUNNING 40 || fail "Start left the service $(wine sc query "$service" | tr -d '\r')"
sleep 2.5  # the panel shows Running and Stop
shot windows-settings-configuration

# 4. The application page.
click 160 $((height - 18))
shot windows-settings-application

kill "$program_pid" 2>/dev/null || true
wait "$program_pid" 2>/dev/null || true
program_pid=
wine sc stop "$service" >/dev/null
wait_for_state STOPPED 30 || fail "the service did not stop"
wine sc delete "$service" >/dev/null
echo "settings under Wine: gate, login, configuration page, service created and running, application page"
