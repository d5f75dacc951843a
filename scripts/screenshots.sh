#!/usr/bin/env bash
# Pictures of the settings program for the README: the real program under a
# virtual X display, against the Biostar2 and camera simulators, on a sandbox
# system folder. Saves three PNGs into docs/images (or the folder given), at
# the scale KIVRA_SCREENSHOTS_SCALE (1, the default, or 2: then named *-x2.png).
#
#   scripts/screenshots.sh [OUTPUT-FOLDER]
#
# Needs a build (cmake --build --preset default) and the X tools named below.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KIVRA_BIN_DIR:-$root/build/bin}
out=${1:-$root/docs/images}
scale=${KIVRA_SCREENSHOTS_SCALE:-1}
[[ "$scale" == 1 || "$scale" == 2 ]] || { echo "KIVRA_SCREENSHOTS_SCALE is 1 or 2" >&2; exit 2; }
suffix=
[[ "$scale" == 1 ]] || suffix="-x$scale"

for tool in Xvfb xdotool xwd xwdtopnm pnmtopng; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: apt-get install xvfb xdotool x11-apps netpbm" >&2
    exit 1
  fi
done
for program in Kivra_Orvane_Settings biostar2-sim camera-sim reg kivra-setup; do
  [[ -x "$bin/$program" ]] || { echo "$bin/$program is missing: build first" >&2; exit 1; }
done
mkdir -p "$out"

# A first start tries the machine's first network address. In a network
# namespace of its own the program sees loopback only, so nothing leaves the machine.
if [[ -z "${KIVRA_SCREENSHOTS_NETNS:-}" ]] && unshare --net true 2>/dev/null; then
  exec unshare --net env KIVRA_SCREENSHOTS_NETNS=1 "$0" "$out"
fi
if [[ -n "${KIVRA_SCREENSHOTS_NETNS:-}" ]]; then
  ip link set lo up
fi

work=$(mktemp -d /tmp/kivra-screenshots-XXXXXX)
pids=()
program_pid=
cleanup() {
  [[ -n "$program_pid" ]] && kill "$program_pid" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=lib/simulators.sh
source "$root/scripts/lib/simulators.sh"

export KIVRA_SYSTEM_DIR="$work/system"
site="$work/site"
mkdir -p "$site"

Xvfb -displayfd 3 -screen 0 $((1280 * scale))x$((1024 * scale))x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for_line "$work/display" '[0-9]' 10
export DISPLAY=":$(cat "$work/display")"
# Under a window manager, as on a desktop: the window is framed and placed by it.
if command -v openbox >/dev/null; then
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  sleep 1
fi
# The pictures show the program's own look, the same on every machine.
export QT_QPA_PLATFORM=xcb QT_STYLE_OVERRIDE=Fusion QT_SCALE_FACTOR=$scale LANG=C.UTF-8

cat >"$work/seed.json" <<'EOF'
{
  "logins": [{"login_id": "admin", "password": "Shot-Admin-1", "user_id": "1", "name": "Administrator"}],
  "wiegand_formats": [
    {"id": "0", "name": "26 bit SIA Standard-H10301", "description": "", "length": "26"},
    {"id": "1", "name": "HID 37 bit-H10302", "description": "", "length": "37"},
    {"id": "2", "name": "HID 37 bit-H10304", "description": "", "length": "37"}
  ],
  "event_types": [
    {"code": "4096", "name": "VERIFY_SUCCESS"},
    {"code": "8192", "name": "ENROLL_SUCCESS"},
    {"code": "8448", "name": "ENROLL_FAIL"},
    {"code": "8704", "name": "UPDATE_SUCCESS"},
    {"code": "8960", "name": "UPDATE_FAIL"},
    {"code": "9216", "name": "DELETE_SUCCESS"},
    {"code": "9472", "name": "DELETE_FAIL"}
  ]
}
EOF
start_simulators "$work/seed.json" 'ftp-Shot-1' 'rest-Shot-1'

start_program() {
  (cd "$site" && exec "$bin/Kivra_Orvane_Settings") >>"$work/settings.out" 2>&1 &
  program_pid=$!
  window=
  for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --name 'Orvane Service - Biostar2' 2>/dev/null | head -1) || true
    [[ -n "$window" ]] && break
    sleep 0.1
  done
  [[ -n "$window" ]] || { echo "The settings program showed no window" >&2; exit 1; }
  sleep 1
}
stop_program() {
  kill "$program_pid"
  wait "$program_pid" 2>/dev/null || true
  program_pid=
}
shot() {
  sleep 1
  xwd -silent -id "$window" | xwdtopnm 2>/dev/null | pnmtopng >"$out/$1$suffix.png"
  echo "saved $out/$1$suffix.png"
}
click() {  # x y, inside the window, in the program's own pixels
  xdotool mousemove --window "$window" $(($1 * scale)) $(($2 * scale)) click 1
  sleep 0.5
}

# 1. First start on an empty system folder: the gate, red.
if [[ -z "${KIVRA_SCREENSHOTS_NETNS:-}" ]]; then
  # Without a namespace of its own the program is kept to loopback this way.
  "$bin/reg" add 'HKLM\SYSTEM\CurrentControlSet\Services\Kivra_Orvane_CONF' /v kivra-api-ip \
    /t REG_SZ /d 127.0.0.1 /f >/dev/null
fi
start_program
shot settings-gate
stop_program

# 2. A site with its connection stored, two cameras, two conversion rules.
key='HKLM\SYSTEM\CurrentControlSet\Services\Kivra_Orvane_CONF'
set_text() { "$bin/reg" add "$key" /v "$1" /t REG_SZ /d "$2" /f >/dev/null; }
set_text kivra-api-protocol http
set_text kivra-api-ip 127.0.0.1
set_text kivra-api-port "$biostar_port"
set_text kivra-userid admin
set_text kivra-password "$(printf '%s\n' 'Shot-Admin-1' | "$bin/kivra-setup" encode-password)"
# A window tall enough to show every list of the application page at once.
"$bin/reg" add "$key" /v Height /t REG_DWORD /d 1000 /f >/dev/null
set_text IdHeader_1 EMP
set_text IdConversionNum_1 9
set_text IdHeader_2 VIS
set_text IdConversionNum_2 8
printf '%s\n%s\n' 'rest-Shot-1' 'ftp-Shot-1' | "$bin/kivra-setup" add-camera "$site/DDBB.db" \
  --ip 127.0.0.1 --rest-port "$http_port" --rest-user admin \
  --ftp-port "$ftp_port" --ftp-user camftp --ftp-file WhiteList.txt >/dev/null
printf '%s\n%s\n' 'rest-Shot-2' 'ftp-Shot-2' | "$bin/kivra-setup" add-camera "$site/DDBB.db" \
  --ip ::1 --rest-port 8808 --rest-user admin \
  --ftp-port 21 --ftp-user admin --ftp-file WhiteList.txt >/dev/null

# The administrator types the password into its box (Alt+W leads there) and presses Return.
start_program
xdotool key --window "$window" alt+w
xdotool type --delay 20 'Shot-Admin-1'
xdotool key Return
shot settings-configuration
# Only a successful login writes the address in full.
if ! "$bin/reg" query "$key" /v kivra-api-url >/dev/null 2>&1; then
  echo "The login did not succeed: see $out/settings-configuration.png" >&2
  exit 1
fi

# 3. The button at the bottom leads to the application page (Alt+O).
xdotool key --window "$window" alt+o
sleep 1
# The two TEST buttons of the first camera, against the camera simulator.
click 182 214
click 182 371
shot settings-application
stop_program
