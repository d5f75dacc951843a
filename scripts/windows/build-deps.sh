#!/usr/bin/env bash
# Builds the Windows libraries the programs link statically (SQLite, OpenSSL,
# curl over OpenSSL, GoogleTest; Qt through build-qt.sh unless KIVRA_WINDOWS_QT=OFF) from Debian's source packages at the versions
# of versions.txt, with the fixes in patches/, with mingw-w64, into PREFIX
# (default build-windows-deps/prefix).
# Boost and RapidJSON are header-only: PREFIX links to Debian's headers. A
# finished build leaves build-windows-deps/READY naming the versions and this
# recipe; a second call with the same ones does nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/scripts/windows"
work="${KIVRA_WINDOWS_DEPS_WORK:-$root/build-windows-deps}"
prefix="${KIVRA_WINDOWS_DEPS:-$work/prefix}"
jobs=$(nproc)
host=x86_64-w64-mingw32
toolchain="$root/cmake/toolchain-mingw64.cmake"

"$root/scripts/install-deps.sh" "$here/packages.txt"

# The settings program's Qt, kept per machine outside the clone (build-qt.sh).
if [ "${KIVRA_WINDOWS_QT:-ON}" != OFF ]; then
  "$here/build-qt.sh" >/dev/null
fi

mapfile -t pins < <(grep -v -E '^\s*(#|$)' "$here/versions.txt")
# A change of the versions or of this recipe builds everything again.
stamp=$(printf '%s\n' "${pins[@]}" "recipe $(cat "$0" "$here"/patches/*.patch | sha256sum | cut -d' ' -f1)")
if [ -f "$work/READY" ] && [ "$(cat "$work/READY")" = "$stamp" ] && [ -d "$prefix/lib" ]; then
  echo "Windows dependencies are built: $prefix"
  exit 0
fi
rm -f "$work/READY"

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
# apt-get source needs deb-src lines; add them beside the machine's own lines once.
sources=/etc/apt/sources.list.d/kivra-orvane-src.sources
if ! apt-get source --print-uris -qq sqlite3 >/dev/null 2>&1; then
  "${as_root[@]}" tee "$sources" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  "${as_root[@]}" apt-get update -qq
fi

mkdir -p "$work/src" "$prefix/include" "$prefix/lib"
src_dir() {  # the unpacked source of package $1 at version $2
  local pkg=$1 version=$2 upstream=${2#*:}
  upstream=${upstream%-*}
  local dir="$work/src/$pkg-$upstream"
  if [ ! -d "$dir" ]; then
    # apt's sandbox user cannot write here; the warning that it says so is noise.
    (cd "$work/src" && apt-get source -qq "$pkg=$version" 2>&1 >/dev/null | grep -v unsandboxed >&2
     [ -d "$dir" ]) || {
      echo "Debian's archive no longer has $pkg $version: pin the version it has now in" \
        "scripts/windows/versions.txt (apt-cache showsrc $pkg)" >&2
      exit 1
    }
    # Our own fixes, on top of Debian's.
    for fix in "$here/patches/$pkg"-*.patch; do
      [ -e "$fix" ] || continue
      patch -s -d "$dir" -p1 <"$fix" >&2
    done
  fi
  echo "$dir"
}
version_of() { printf '%s\n' "${pins[@]}" | awk -v p="$1" '$1 == p { print $2 }'; }

step() { printf '== %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }
# The libraries' own warnings are theirs: shown only when their build fails.
quiet() {
  local log="$work/last-step.log"
  "$@" >"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "failed: $*" >&2; exit 1; }
}

step "SQLite $(version_of sqlite3)"
sqlite=$(src_dir sqlite3 "$(version_of sqlite3)")
if [ ! -f "$sqlite/sqlite3.c" ]; then
  (cd "$sqlite" && quiet ./configure && quiet make sqlite3.c)
fi
# The options Debian builds its own library with that the programs rely on.
quiet $host-gcc-posix -O2 -c "$sqlite/sqlite3.c" -o "$work/sqlite3.o" -DSQLITE_THREADSAFE=1 \
  -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_UNLOCK_NOTIFY \
  -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_OMIT_LOAD_EXTENSION
rm -f "$prefix/lib/libsqlite3.a"
$host-ar rcs "$prefix/lib/libsqlite3.a" "$work/sqlite3.o"
cp "$sqlite/sqlite3.h" "$sqlite/sqlite3ext.h" "$prefix/include/"

step "OpenSSL $(version_of openssl)"
openssl=$(src_dir openssl "$(version_of openssl)")
(
  cd "$openssl"
  quiet ./Configure mingw64 --cross-compile-prefix=$host- CC=gcc-posix CXX=g++-posix \
    no-shared no-tests no-engine no-module --prefix="$prefix" --libdir=lib \
    --openssldir=/nonexistent
  quiet make -j"$jobs" build_libs
  quiet make install_dev
)

step "curl $(version_of curl)"
# No built-in CA file or folder (the build host's would be compiled in): the
# programs' TLS set-up gives curl the Windows certificate store.
curl=$(src_dir curl "$(version_of curl)")
quiet cmake -S "$curl" -B "$work/curl-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DKIVRA_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCURL_USE_SCHANNEL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON \
  -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
quiet cmake --build "$work/curl-build" -j"$jobs"
quiet cmake --install "$work/curl-build"

step "GoogleTest $(version_of googletest)"
gtest=$(src_dir googletest "$(version_of googletest)")
quiet cmake -S "$gtest" -B "$work/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DKIVRA_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -Dgtest_force_shared_crt=OFF
quiet cmake --build "$work/gtest-build" -j"$jobs"
quiet cmake --install "$work/gtest-build"

# Header-only: the same headers as the Linux build.
ln -sfn /usr/include/boost "$prefix/include/boost"
ln -sfn /usr/include/rapidjson "$prefix/include/rapidjson"

echo "$stamp" >"$work/READY"
step "Windows dependencies are built: $prefix"
