#!/usr/bin/env bash
# The whole job on a sandbox: a Biostar2 simulator and a camera simulator, a
# fresh machine-state folder configured with the project's own tools, and the
# real service installed and started through the service manager. Prints what
# happened, then stops everything it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target Kivra_Orvane reg sc kivra-setup biostar2-sim
bin="$root/build/bin"
python=/usr/bin/python3

work=$(mktemp -d /tmp/kivra-demo-XXXXXX)
pids=()
cleanup() {
  "$bin/sc" stop Kivra_Orvane_Service >/dev/null 2>&1 || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export KIVRA_SYSTEM_DIR="$work/system"
# Ten times faster than on a site: the first run 1 s after start, a publication tick every second.
export KIVRA_SERVICE_TIME_DIVISOR=10
site="$work/site"
mkdir -p "$site"
cp "$bin/Kivra_Orvane" "$site/"

# shellcheck source=lib/simulators.sh
source "$root/scripts/lib/simulators.sh"

echo "== Starting the Biostar2 and camera simulators"
start_simulators "$root/scripts/demo/biostar2-seed.json" 'ftp-Demo-1' 'rest-Demo-1'
echo "Biostar2 on port $biostar_port, camera FTP on $ftp_port and HTTP on $http_port"

echo "== Configuring the site"
key='HKLM\SYSTEM\CurrentControlSet\Services\Kivra_Orvane_CONF'
set_text() { "$bin/reg" add "$key" /v "$1" /t REG_SZ /d "$2" /f >/dev/null; }
set_number() { "$bin/reg" add "$key" /v "$1" /t REG_DWORD /d "$2" /f >/dev/null; }
set_text kivra-api-url "http://127.0.0.1:$biostar_port/api/"
set_text kivra-userid admin
set_text kivra-password "$(printf '%s\n' 'demo-Admin-1' | "$bin/kivra-setup" encode-password)"
set_number refresh-whitelist-timer-periodically-start-time 0
set_number refresh-whitelist-timer-periodically-repetitions 30
set_text refresh-whitelist-timer-periodically-descripcio "Refresh Camera's Whitelist"
set_number wiegand_format 1
set_text IdHeader_1 EMP
set_text IdConversionNum_1 9
printf '%s\n%s\n' 'rest-Demo-1' 'ftp-Demo-1' | "$bin/kivra-setup" add-camera "$site/DDBB.db" \
  --ip 127.0.0.1 --rest-port "$http_port" --rest-user admin \
  --ftp-port "$ftp_port" --ftp-user camftp --ftp-file WhiteList.txt >/dev/null
"$bin/reg" query "$key"

echo "== Installing and starting the service"
(cd "$site" && ./Kivra_Orvane INSTALL SILENT)
"$bin/sc" query Kivra_Orvane_Service
"$bin/sc" start Kivra_Orvane_Service >/dev/null
log="$site/logs/log_$(date +%Y%m%d).log"
wait_for_line "$log" 'END refresh-whitelist' 30
wait_for_line "$log" 'NEW WhiteList' 30
"$bin/sc" query Kivra_Orvane_Service

echo "== The service's log"
tr -d '\r' <"$log"

echo "== Each user's cards in Biostar2 now"
curl -s "http://127.0.0.1:$biostar_port/sim/state" | "$python" "$root/scripts/demo/show_cards.py"

echo "== The whitelist the camera loaded"
curl -s "http://127.0.0.1:$http_port/sim/loaded" | "$python" "$root/scripts/demo/show_whitelist.py"

echo "== Stopping the service"
"$bin/sc" stop Kivra_Orvane_Service >/dev/null
for _ in $(seq 50); do
  "$bin/sc" query Kivra_Orvane_Service | grep -q STOPPED && break
  sleep 0.2
done
"$bin/sc" query Kivra_Orvane_Service | grep STATE
tail -n 1 "$log" | tr -d '\r'
