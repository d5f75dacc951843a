#!/usr/bin/env bash
# Builds kivra_bench with the default preset (build folder <repo>/build) and runs it.
# Arguments go to kivra_bench: --reps N (default 3), --users N (default 10000),
# --large-users N (100000), --first-run-users N (10000), --only GROUP,... (see README.md).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

jobs="$(nproc)"
if [ "$jobs" -gt 4 ]; then jobs=4; fi

cmake --preset default -DKIVRA_BUILD_TESTS=ON -DKIVRA_BUILD_BENCH=ON >/dev/null
cmake --build build --target kivra_bench -j "$jobs"

echo "nproc: $(nproc)"
exec "$repo/build/bin/kivra_bench" "$@"
