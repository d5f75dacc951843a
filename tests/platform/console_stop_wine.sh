#!/bin/sh
# Under Wine: the test service run from a console without a switch runs in the
# foreground until Ctrl-C, which reaches Wine's console program as SIGINT, and
# then stops as a stop control stops it, with exit code 0.
#   console_stop_wine.sh WINE PROGRAM
set -u
wine=$1
program=$2
log=$(dirname "$program")/test_service.log
fail() {
  echo "FAIL: $*"
  [ -f "$log" ] && sed 's/^/  log: /' "$log"
  exit 1
}
rm -f "$log"
"$wine" "$program" &
pid=$!
i=0
until grep -q "execute thread=service" "$log" 2>/dev/null; do
  kill -0 $pid 2>/dev/null || { wait $pid; fail "ended at once with exit code $?"; }
  i=$((i + 1))
  [ $i -gt 400 ] && { kill -KILL $pid; fail "the service thread did not start in 20 s"; }
  sleep 0.05
done
kill -INT $pid
i=0
while kill -0 $pid 2>/dev/null; do
  i=$((i + 1))
  [ $i -gt 200 ] && { kill -KILL $pid; fail "still running 10 s after Ctrl-C"; }
  sleep 0.05
done
wait $pid
code=$?
[ $code -eq 0 ] || fail "exit code $code after Ctrl-C"
grep -q "^stop thread=" "$log" || fail "no stop control"
grep -q "^execute end" "$log" || fail "the service thread did not end"
echo "stopped by Ctrl-C after $((i * 50)) ms or less"
