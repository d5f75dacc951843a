#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what .clang-format makes of it, and
# names each such file; `scripts/format-check.sh --fix` rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if ((${#files[@]} == 0)); then
  echo "format: no C++ files found (not a git work tree?)" >&2
  exit 1
fi
if [[ "${1:-}" == "--fix" ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
drifted=()
for file in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    drifted+=("$file")
  fi
done
if ((${#drifted[@]})); then
  printf 'not formatted as .clang-format says (%s): %s\n' "$(clang-format --version)" "${drifted[*]}" >&2
  echo "run scripts/format-check.sh --fix" >&2
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format says"
