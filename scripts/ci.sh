#!/usr/bin/env bash
# What CI runs: the whole suite in the default build, the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer (preset "asan"), and every fuzz
# target for a short while on its seed corpus (preset "fuzz").
#   KIVRA_CI_FUZZ_SECONDS  seconds per fuzz target (default 10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
stage() { printf '\n== %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

stage "default build and tests"
bash scripts/test.sh 2>&1 | tee "$logs/default.log"

stage "sanitizer build and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset asan -j"$jobs" --timeout 600 2>&1 | tee "$logs/asan.log"

stage "fuzz targets"
bash scripts/fuzz.sh "${KIVRA_CI_FUZZ_SECONDS:-10}"
stage "done"
# One closing line over both runs of the suite, for whoever reads only the end.
passed=0
failed=0
for log in "$logs"/default.log "$logs"/asan.log; do
  read -r total bad < <(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2 \1/p' "$log" | tail -n 1)
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done
echo "tests: ${passed} passed, ${failed} failed"
