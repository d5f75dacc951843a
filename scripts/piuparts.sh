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

# piuparts lets no service start, so the restart after an upgrade is tried here.
chroot=$work/chroot
debootstrap --variant=minbase bookworm "$chroot" "$mirror" >/dev/null
cp "$repo"/kivra-orvane_*~old1_*.deb "$chroot/old.deb"
for deb in "${debs[@]}"; do
  [[ $(basename "$deb") == kivra-orvane_* ]] && cp "$deb" "$chroot/new.deb"
done
mount -t proc proc "$chroot/proc"
in_chroot() { chroot "$chroot" env KIVRA_SYSTEM_DIR=/var/lib/kivra "$@"; }
# A failed step leaves no service of the chroot running.
trap 'in_chroot kivra-sc stop Kivra_Orvane_Service >/dev/null 2>&1 || true
      umount "$chroot/proc" 2>/dev/null || true; rm -rf "$work"' EXIT
state() { in_chroot kivra-sc query Kivra_Orvane_Service | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
in_chroot apt-get install -y -q /old.deb >/dev/null
in_chroot kivra-sc start Kivra_Orvane_Service >/dev/null
sleep 1
said=$(in_chroot dpkg -i /new.deb)
grep -q "ran before the upgrade and runs again" <<<"$said" || { echo "$said"; exit 1; }
[[ $(state) == RUNNING* ]] || { echo "not running after the upgrade: $(state)"; exit 1; }
in_chroot kivra-sc stop Kivra_Orvane_Service >/dev/null
sleep 1
in_chroot dpkg -i /new.deb >/dev/null
[[ $(state) == STOPPED* ]] || { echo "started by the upgrade: $(state)"; exit 1; }
in_chroot dpkg --purge kivra-orvane >/dev/null
echo "upgrade without systemd: a running service runs again, a stopped one stays stopped"
