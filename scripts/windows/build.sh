#!/usr/bin/env bash
# Builds the Windows programs on Debian: Kivra_Orvane.exe, kivra-setup.exe and
# Kivra_Orvane_Settings.exe, statically linked, and the zip that carries them
# to a server, in build-windows/ (the libraries first, once:
# scripts/windows/build-deps.sh; Qt once per machine: build-qt.sh).
# KIVRA_WINDOWS_QT=OFF builds without the settings program.
# Extra arguments name more targets (the tests: all).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/windows/build-deps.sh"
cd "$root"
targets=(Kivra_Orvane kivra-setup windows-zip "$@")
programs=(build-windows/bin/Kivra_Orvane.exe build-windows/bin/kivra-setup.exe)
qt=
if [ "${KIVRA_WINDOWS_QT:-ON}" != OFF ]; then
  qt=$("$root/scripts/windows/build-qt.sh" | tail -n 1)
  targets+=(Kivra_Orvane_Settings)
  programs+=(build-windows/bin/Kivra_Orvane_Settings.exe)
fi
cmake --preset windows -DKIVRA_QT_WINDOWS="$qt" >/dev/null
cmake --build --preset windows -j"$(nproc)" --target "${targets[@]}"
ls -l "${programs[@]}" build-windows/*.zip
