#!/usr/bin/env bash
# Builds the static Qt for Windows that the settings program links (Core, Gui,
# Widgets, Test) from Debian's qtbase source at the version of versions.txt,
# with mingw-w64 and Debian's own Qt tools as the host tools (moc, rcc, uic).
# The prefix is kept outside the clone, in KIVRA_QT_WINDOWS_CACHE (default
# under the machine's cache), in a folder named after a key of the Qt version,
# the configure line, the toolchain file and the compiler version: every clone
# on the machine shares it, and a change of any of them builds a new one.
# Prints the prefix on its last line.
#   KIVRA_QT_WINDOWS_JOBS  parallel compile jobs (default: the cores, at most 8)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/scripts/windows"
cache="${KIVRA_QT_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kivra-orvane/qt-windows}"
toolchain="$root/cmake/toolchain-mingw64.cmake"
host=x86_64-w64-mingw32
cores=$(nproc)
jobs=${KIVRA_QT_WINDOWS_JOBS:-$((cores < 8 ? cores : 8))}

version=$(awk '$1 == "qt6-base" { print $2 }' "$here/versions.txt")
[ -n "$version" ] || { echo "versions.txt pins no qt6-base" >&2; exit 1; }
# Debian's host tools must be the same Qt release as the Windows libraries
# (moc's output is tied to it); Debian's own revisions may differ.
upstream() { local v=${1#*:}; v=${v%%-*}; echo "${v%%+*}"; }
host_version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools 2>/dev/null || true)
if [ "$(upstream "$host_version")" != "$(upstream "$version")" ]; then
  echo "Debian's qt6-base-dev-tools is '$host_version', versions.txt pins qt6-base $version:" \
    "pin the version this machine has (apt-cache policy qt6-base-dev-tools)" >&2
  exit 1
fi

# What Debian removed from the source (iaccessible2, wintab, SQLite) stays off;
# the other third-party libraries are Qt's bundled ones, so the program needs
# only Windows' own DLLs. No OpenGL, D-Bus, ICU, SQL or network: the program
# draws with the raster engine and talks to Biostar2 through curl.
configure=(
  -release -static -opensource -confirm-license -nomake examples -nomake tests
  -xplatform win32-g++ -qt-host-path /usr
  -no-opengl -no-dbus -no-icu -no-glib -no-zstd -no-feature-sql -no-feature-network
  -no-feature-tabletevent -no-feature-direct2d -no-feature-directwrite3
  -no-feature-printsupport -no-feature-concurrent -no-feature-xml -no-feature-vulkan
  -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-harfbuzz -qt-freetype -qt-doubleconversion
)
cmake_args=(-G Ninja -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)
compiler=$($host-g++-posix --version | head -n 1)
# The toolchain file by its text, not its path: every clone has its own path.
key=$(printf '%s\n' "qt6-base $version" "${configure[*]}" "${cmake_args[*]}" "$compiler" \
  "$(sha256sum <"$toolchain")" | sha256sum | cut -c1-16)
prefix="$cache/qt-$version-$key"
if [ -f "$prefix/READY" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
# Two builds on one machine (two CI runs) build it once: the second waits.
exec 9>"$cache/qt-$version-$key.lock"
flock 9
if [ ! -f "$prefix/READY" ]; then
  work=$(mktemp -d "$cache/build-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  log="$work/build.log"
  printf '== Qt %s for Windows, once per machine: %s (%s)\n' "$version" "$prefix" \
    "$(date -u +%H:%M:%S)" >&2
  (cd "$work" && apt-get source -qq "qt6-base=$version" 2>&1 >/dev/null | grep -v -e unsandboxed -e 'dpkg-source: warning' >&2
   [ -d "$work/qt6-base-${version%-*}" ]) || {
    echo "Debian's archive no longer has qt6-base $version: pin the version it has now in" \
      "scripts/windows/versions.txt (apt-cache showsrc qt6-base)" >&2
    exit 1
  }
  src="$work/qt6-base-${version%-*}"
  # READY, written last, is what makes the prefix count: a build stopped
  # half-way leaves a prefix without it, which the next build replaces.
  rm -rf "$prefix"
  mkdir -p "$work/build"
  (
    cd "$work/build"
    unset KIVRA_QT_WINDOWS  # this build is the one that makes it
    "$src/configure" -prefix "$prefix" "${configure[@]}" -- "${cmake_args[@]}" \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKIVRA_WINDOWS_DEPS="$work/no-deps"
    nice cmake --build . --parallel "$jobs"
    cmake --install .
  ) >"$log" 2>&1 || {
    tail -n 60 "$log" >&2
    echo "Qt build failed; its log: $log (kept)" >&2
    trap - EXIT
    exit 1
  }
  printf '%s\n' "qt6-base $version" "${configure[*]}" "$compiler" >"$prefix/READY"
  printf '== Qt for Windows built (%s)\n' "$(date -u +%H:%M:%S)" >&2
fi
echo "$prefix"
