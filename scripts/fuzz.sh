#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang) and runs each for a while.
#   scripts/fuzz.sh            every target, 60 s each
#   scripts/fuzz.sh 10         every target, 10 s each
#   scripts/fuzz.sh 300 json_fuzz records_fuzz
# Each target starts from fuzz/corpus/<target>; what it finds goes to
# build-fuzz/corpus/<target>, a crash to build-fuzz/artifacts/ (add it to the
# seed corpus as a regression case once it is mended). Exit status 1 when any
# target failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(json_fuzz records_fuzz answer_fuzz password_fuzz card_number_fuzz reg_args_fuzz sc_args_fuzz
    registry_store_fuzz setup_args_fuzz status_file_fuzz)
fi
jobs=$(nproc)
((jobs > 6)) && jobs=6
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs" --target "${targets[@]}"
failed=()
for t in "${targets[@]}"; do
  work="build-fuzz/corpus/$t"
  mkdir -p "$work" build-fuzz/artifacts
  echo "== $t: ${seconds} s"
  if ! "build-fuzz/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="build-fuzz/artifacts/$t-" -print_final_stats=1 \
      "$work" "fuzz/corpus/$t" 2>"build-fuzz/$t.log"; then
    failed+=("$t")
    tail -n 40 "build-fuzz/$t.log"
  else
    grep -E '^(stat::number_of_executed_units|Done)' "build-fuzz/$t.log" || true
  fi
done
if ((${#failed[@]})); then
  echo "fuzz targets that failed: ${failed[*]}"
  exit 1
fi
echo "every fuzz target ran ${seconds} s without a finding"
