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

stage "default build and tests"
bash scripts/test.sh

stage "sanitizer build and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset asan -j"$jobs" --timeout 600

stage "fuzz targets"
bash scripts/fuzz.sh "${KIVRA_CI_FUZZ_SECONDS:-10}"
stage "done"
