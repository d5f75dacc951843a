#!/bin/sh
# Runs the package's real maintainer scripts as root against a temporary root in
# which the service account has planted links, and checks that no folder outside
# the package changes owner or mode and that nothing of the account's runs as root.
# Usage: maintainer_scripts_test.sh SOURCE_DIR BIN_DIR
set -eu

if [ "$(id -u)" != 0 ]; then
    echo "skipped: the maintainer scripts run as root"
    exit 77
fi
scripts="$1/packaging/debian"
bin="$2"
account=nobody
getent passwd "$account" >/dev/null || { echo "skipped: needs the account $account"; exit 77; }
group=$(id -gn "$account")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 0755 "$tmp"
root="$tmp/root"
folder="$root/var/lib/kivra-orvane"
system="$root/var/lib/kivra"
failures=0

check() {  # check WHAT EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then
        echo "ok: $1"
    else
        echo "FAILED: $1: expected '$2', got '$3'"
        failures=$((failures + 1))
    fi
}

# Folders of root's that a planted link aims at, and what they hold.
mkdir -m 0755 "$tmp/roots" "$tmp/roots2"
echo secret >"$tmp/roots/file"
# Every run of the program through the folder's link leaves its user id here.
mkdir -m 1777 "$tmp/witness"

mkdir -p "$root/var/lib" "$root/usr/sbin" "$root/usr/bin" "$tmp/path" "$tmp/rootpath"
chmod -R 0755 "$root"
ln -s "$bin/Kivra_Orvane" "$root/usr/sbin/Kivra_Orvane"
# What the folder's link names when the account has swapped it: records who runs it.
cat >"$tmp/planted" <<SCRIPT
#!/bin/sh
id -u >>"$tmp/witness/ran"
exec "$bin/Kivra_Orvane" "\$@"
SCRIPT
chmod 0755 "$tmp/planted"
ln -s "$bin/sc" "$tmp/path/sc"
ln -s "$bin/sc" "$root/usr/bin/kivra-sc"  # its name as the package installs it
# A kivra-sc on root's search path only: the account's commands must not find it.
cat >"$tmp/rootpath/kivra-sc" <<SCRIPT
#!/bin/sh
echo decoy >>"$tmp/witness/decoy"
exec "$bin/sc" "\$@"
SCRIPT
chmod 0755 "$tmp/rootpath/kivra-sc"

run() {  # run SCRIPT ARGUMENT...: the package's script, output kept in $tmp/out
    name=$1
    shift
    KIVRA_PACKAGE_ROOT="$root" KIVRA_PACKAGE_ACCOUNT="$account" \
        PATH="$tmp/rootpath:/usr/sbin:/usr/bin:/sbin:/bin" \
        sh "$scripts/$name" "$@" >"$tmp/out" 2>&1
}
as_account() {
    setpriv --reuid="$account" --regid="$group" --init-groups -- \
        env -i PATH="$tmp/path:/usr/bin:/bin" KIVRA_SYSTEM_DIR="$system" "$@"
}
owner_mode() { stat -c '%U:%G %a' "$1"; }

# A first configure on a clean root.
run postinst configure || { cat "$tmp/out"; exit 1; }
check "the state folder is the account's" "$account:$group 750" "$(owner_mode "$system")"
check "the service folder is the account's" "$account:$group 750" "$(owner_mode "$folder")"
check "logs is the account's" "$account:$group 750" "$(owner_mode "$folder/logs")"
check "the program link" "$root/usr/sbin/Kivra_Orvane" "$(readlink "$folder/Kivra_Orvane")"
check "registered by the folder's link" \
    "BINARY_PATH_NAME   : \"$folder/Kivra_Orvane\"" \
    "$(as_account sc qc Kivra_Orvane_Service | grep -o 'BINARY_PATH_NAME.*')"

# The account plants links in its own folder and drops the registration, so the
# next configure registers again.
as_account sh -c "rm -rf '$folder/logs' && ln -s '$tmp/roots' '$folder/logs'"
as_account sh -c "rm -f '$folder/Kivra_Orvane' && ln -s '$tmp/roots/file' '$folder/Kivra_Orvane'"
as_account sc delete Kivra_Orvane_Service >/dev/null
before=$(owner_mode "$tmp/roots")
run postinst configure || { cat "$tmp/out"; exit 1; }
check "the linked folder keeps its owner and mode" "$before" "$(owner_mode "$tmp/roots")"
check "logs is a folder of the account's again" "$account:$group 750 dir" \
    "$(owner_mode "$folder/logs") $(test -d "$folder/logs" && ! test -L "$folder/logs" && echo dir)"
check "the program link is restored" "$root/usr/sbin/Kivra_Orvane" "$(readlink "$folder/Kivra_Orvane")"
check "the linked file is untouched" "secret" "$(cat "$tmp/roots/file")"
check "registered again by the folder's link" \
    "BINARY_PATH_NAME   : \"$folder/Kivra_Orvane\"" \
    "$(as_account sc qc Kivra_Orvane_Service | grep -o 'BINARY_PATH_NAME.*')"

# Whatever the link names when postinst runs it (here the account's own script,
# as if swapped in after the link was made) runs as the account, never as root.
ln -sf "$tmp/planted" "$root/usr/sbin/Kivra_Orvane.planted"
as_account sc delete Kivra_Orvane_Service >/dev/null
mv "$root/usr/sbin/Kivra_Orvane" "$root/usr/sbin/Kivra_Orvane.real"
mv "$root/usr/sbin/Kivra_Orvane.planted" "$root/usr/sbin/Kivra_Orvane"
run postinst configure || { cat "$tmp/out"; exit 1; }
check "the swapped-in program ran, as the account only" "$(id -u "$account")" \
    "$(sort -u "$tmp/witness/ran")"
rm "$root/usr/sbin/Kivra_Orvane"
mv "$root/usr/sbin/Kivra_Orvane.real" "$root/usr/sbin/Kivra_Orvane"

# Links in the places of the folders root makes are refused, their targets untouched.
for planted in "$folder" "$system"; do
    mv "$planted" "$planted.real"
    ln -s "$tmp/roots2" "$planted"
    before=$(owner_mode "$tmp/roots2")
    if run postinst configure; then
        check "configure with $planted a link fails" "failed" "succeeded"
    else
        check "configure with $planted a link fails" "failed" "failed"
    fi
    check "and says why" "kivra-orvane: $planted is a symbolic link, not a folder; nothing was changed." \
        "$(head -n 1 "$tmp/out" | sed 's/ Replace it.*//')"
    check "the folder it aims at keeps its owner and mode" "$before" "$(owner_mode "$tmp/roots2")"
    rm "$planted"
    mv "$planted.real" "$planted"
done

check "the account's commands never took root's search path" "none" \
    "$(cat "$tmp/witness/decoy" 2>/dev/null || echo none)"

# A folder where the program's link was does not stop the removal.
run prerm remove || { cat "$tmp/out"; exit 1; }
as_account sh -c "rm -f '$folder/Kivra_Orvane' && mkdir '$folder/Kivra_Orvane' && touch '$folder/Kivra_Orvane/x'"
run postrm remove || { cat "$tmp/out"; exit 1; }
check "postrm removed the folder in the link's place" "gone" \
    "$(test -e "$folder/Kivra_Orvane" || echo gone)"
# Nor does a link to root's folder, whose files stay.
ln -s "$tmp/roots" "$folder/Kivra_Orvane"
chown -h "$account:$group" "$folder/Kivra_Orvane"
run postrm remove || { cat "$tmp/out"; exit 1; }
check "a link in its place goes, its target stays" "gone secret" \
    "$(test -L "$folder/Kivra_Orvane" || echo gone) $(cat "$tmp/roots/file")"
run postinst configure || { cat "$tmp/out"; exit 1; }

# Removal and purge: a link left in the folder goes, its target stays.
as_account sh -c "rm -rf '$folder/logs' && ln -s '$tmp/roots' '$folder/logs'"
run prerm remove || { cat "$tmp/out"; exit 1; }
check "prerm withdrew the registration" "1060" \
    "$(as_account sc qc Kivra_Orvane_Service | grep -o 1060 || true)"
run postrm remove || { cat "$tmp/out"; exit 1; }
check "postrm removed the program link" "gone" "$(test -e "$folder/Kivra_Orvane" || test -L "$folder/Kivra_Orvane" || echo gone)"
run postrm purge || { cat "$tmp/out"; exit 1; }
check "purge removed the state" "gone" "$(test -e "$folder" || test -e "$system" || echo gone)"
check "the folder logs aimed at stays, with its file" "root:root 755 secret" \
    "$(owner_mode "$tmp/roots") $(cat "$tmp/roots/file")"
check "the account stays (a test root removes no account)" "yes" \
    "$(getent passwd "$account" >/dev/null && echo yes)"

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
