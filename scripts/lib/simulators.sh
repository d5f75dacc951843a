# Sourced by the demo and the screenshot script: starts the Biostar2 and camera
# simulators on free loopback ports. Expects $bin, $work and the array pids;
# sets biostar_port, ftp_port and http_port.

wait_for_line() {  # file pattern seconds
  local deadline=$((SECONDS + $3))
  until grep -q -e "$2" "$1" 2>/dev/null; do
    if ((SECONDS >= deadline)); then echo "Timed out waiting for '$2' in $1" >&2; return 1; fi
    sleep 0.2
  done
}

start_simulators() {  # seed-file ftp-password http-password
  "$bin/biostar2-sim" --seed "$1" >"$work/biostar.out" 2>&1 &
  pids+=($!)
  # WS_PORT is printed last: both ports are known once it is there.
  wait_for_line "$work/biostar.out" '^WS_PORT ' 10
  biostar_port=$(sed -n 's/^PORT //p' "$work/biostar.out")
  mkdir -p "$work/camera"
  "$bin/camera-sim" --dir "$work/camera" --ftp-user camftp --ftp-password "$2" \
    --http-user admin --http-password "$3" >"$work/camera.out" 2>&1 &
  pids+=($!)
  wait_for_line "$work/camera.out" '^HTTP_PORT ' 10
  ftp_port=$(sed -n 's/^FTP_PORT //p' "$work/camera.out")
  http_port=$(sed -n 's/^HTTP_PORT //p' "$work/camera.out")
}
