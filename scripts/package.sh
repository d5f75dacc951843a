#!/usr/bin/env bash
# Builds the Debian packages (kivra-orvane, kivra-orvane-settings): a Release
# build of the programs alone in
# build-package/, stripped, then CPack. Prints the package's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset package >/dev/null
cmake --build --preset package -j"${KIVRA_BUILD_JOBS:-$(nproc)}" --target kivra_package_contents
(cd build-package && cpack -G DEB >/dev/null)
ls "$root"/build-package/kivra-orvane_*.deb "$root"/build-package/kivra-orvane-settings_*.deb
