#!/usr/bin/env bash
# Builds the Windows programs on Debian: Kivra_Orvane.exe and kivra-setup.exe,
# statically linked, and the zip that carries them to a server, in
# build-windows/ (the libraries first, once: scripts/windows/build-deps.sh).
# Extra arguments name more targets (the tests: all).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/windows/build-deps.sh"
cd "$root"
cmake --preset windows >/dev/null
targets=(Kivra_Orvane kivra-setup windows-zip "$@")
cmake --build --preset windows -j"$(nproc)" --target "${targets[@]}"
ls -l build-windows/bin/Kivra_Orvane.exe build-windows/bin/kivra-setup.exe build-windows/*.zip
