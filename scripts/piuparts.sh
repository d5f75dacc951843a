#!/usr/bin/env bash
# Runs Debian's installation tester (piuparts) on both packages in a fresh
# bookworm chroot: installation and purge, then an upgrade from the same
# packages at a lower version (served from a local repository inside the
# chroot) to these, then purge. Needs root and Debian's mirror; installs
# piuparts and debootstrap from Debian when they are missing.
#   scripts/piuparts.sh [MIRROR]     (default http://deb.debian.org/debian)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mirror=${1:-http://deb.debian.org/debian}

need=()
for tool in piuparts debootstrap dpkg-scanpackages; do
  command -v "$tool" >/dev/null || need+=("$tool")
done
if ((${#need[@]})); then
  packages=()
  for tool in "${need[@]}"; do
    case $tool in
      dpkg-scanpackages) packages+=(dpkg-dev) ;;
      *) packages+=("$tool") ;;
    esac
  done
  sudo=()
  ((EUID == 0)) || sudo=(sudo)
  "${sudo[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
fi
((EUID == 0)) || exec sudo "$0" "$@"

mapfile -t debs < <("$root/scripts/package.sh" | grep "\.deb$")
work=$(mktemp -d /tmp/kivra-piuparts.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The "old" release: the same packages, their version lowered, as an archive.
repo=$work/repo
mkdir -p "$repo"
for deb in "${debs[@]}"; do
  tree=$work/tree
  rm -rf "$tree"
  dpkg-deb -R "$deb" "$tree"
  version=$(sed -n 's/^Version: //p' "$tree/DEBIAN/control")
  sed -i -e "s/^Version: .*/Version: ${version}~old1/" \
    -e "s/kivra-orvane (= ${version})/kivra-orvane (= ${version}~old1)/" "$tree/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$tree" "$repo/" >/dev/null
done
(cd "$repo" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null)

# Install and purge; then install the old release from the local repository,
# upgrade to these packages, and purge.
piuparts --distribution=bookworm --mirror="$mirror main" --bindmount="$repo" \
  --extra-repo="deb [trusted=yes] file://$repo ./" "${debs[@]}"
echo "piuparts: install, upgrade and purge of both packages passed"
