#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need,
# only those that are missing. Another list may be named (the Windows build's).
# When another apt holds the lock, waits for it a bounded time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lock_wait=${KIVRA_APT_LOCK_WAIT:-600}
wanted_list() { grep -v -E '^\s*(#|$)' "$1"; }
mapfile -t wanted < <(wanted_list "${1:-$here/packages.txt}")
unpacked=()
[ $# -gt 0 ] || mapfile -t unpacked < <(wanted_list "$here/unpacked-packages.txt")
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
to_unpack=()
for pkg in "${unpacked[@]}"; do
  [ -e "/opt/kivra-test/$pkg/.unpacked" ] || to_unpack+=("$pkg")
done
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
# apt waits for dpkg's lock itself (DPkg::Lock::Timeout); the package lists'
# lock of "update" is waited for here, as is any lock apt gives up on.
apt_get() {
  local deadline=$((SECONDS + lock_wait)) out rc said=
  while :; do
    rc=0
    out=$("${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>&1) || rc=$?
    if ((rc == 0)) || ! grep -q -e 'Could not get lock' -e 'Unable to lock' <<<"$out" ||
      ((SECONDS >= deadline)); then
      printf '%s\n' "$out" | grep -v '^$' || true
      return "$rc"
    fi
    [ -n "$said" ] || echo "Another apt holds its lock: waiting for it (up to ${lock_wait} s)"
    said=1
    sleep 5
  done
}
if ((${#missing[@]} + ${#to_unpack[@]})); then
  echo "Installing: ${missing[*]} ${to_unpack[*]} (waiting up to ${lock_wait} s for another apt)"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
fi
if ((${#missing[@]})); then
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi
for pkg in "${to_unpack[@]}"; do
  work=$(mktemp -d)
  chmod 755 "$work"  # apt downloads as its own user
  (cd "$work" && apt_get download -qq "$pkg")
  "${sudo_cmd[@]}" rm -rf "/opt/kivra-test/$pkg"
  "${sudo_cmd[@]}" mkdir -p "/opt/kivra-test/$pkg"
  "${sudo_cmd[@]}" dpkg-deb -x "$work"/*.deb "/opt/kivra-test/$pkg"
  "${sudo_cmd[@]}" touch "/opt/kivra-test/$pkg/.unpacked"
  rm -rf "$work"
done
