#!/usr/bin/env bash
# Installs the Debian package with apt, as a user does, checks that the
# program, its menu entry and its icons land where the desktop looks and that
# the program finds every library it links, then removes it with apt and
# checks that nothing of it is left. It changes the machine's own /usr for the
# length of the test, so it needs root and skips where the package is
# installed already (it would take that copy away).
# Usage: check_deb_apt.sh PACKAGE_DIR PACKAGE_NAME APP_ID EXECUTABLE
set -euo pipefail
packages=$1 name=$2 id=$3 exe=$4
fail() { echo "FAIL: $*"; exit 1; }
command -v apt-get >/dev/null || { echo "SKIP: apt-get is not installed"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: installing with apt needs root"; exit 77; }
installed() { dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed"; }
if installed; then
    echo "SKIP: $name is installed on this machine already"
    exit 77
fi
debs=("$packages"/*.deb)
[ -f "${debs[0]}" ] || fail "no package in $packages"
deb=$(realpath "${debs[0]}")

apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300 "$@"; }
trap 'installed && apt_get remove "$name" >/dev/null 2>&1 || true' EXIT
# What the package depends on, the test set-up has installed already; a
# dependency apt cannot satisfy fails the test.
apt_get install "$deb" >"$packages/apt-install.log" 2>&1 ||
    { cat "$packages/apt-install.log"; fail "apt could not install $deb"; }
installed || fail "apt installed $deb, but dpkg does not list $name as installed"

files=("/usr/bin/$exe" "/usr/share/applications/$id.desktop" "/usr/share/metainfo/$id.metainfo.xml"
       "/usr/share/icons/hicolor/256x256/apps/$id.png")
for file in "${files[@]}"; do
    [ -f "$file" ] || fail "$file is missing after the install: $(dpkg -L "$name" | tr '\n' ' ')"
done
[ -x "/usr/bin/$exe" ] || fail "/usr/bin/$exe is not executable"
missing=$(ldd "/usr/bin/$exe" | grep 'not found' || true)
[ -z "$missing" ] || fail "the installed program lacks libraries: $missing"
echo "installed with apt: $(dpkg-query -W -f='${Package} ${Version}' "$name")"

listed=$(dpkg -L "$name")
apt_get remove "$name" >"$packages/apt-remove.log" 2>&1 ||
    { cat "$packages/apt-remove.log"; fail "apt could not remove $name"; }
installed && fail "$name is still installed after apt remove"
while read -r path; do
    [ -f "$path" ] && fail "$path is left after apt remove"
done <<<"$listed"
echo "removed with apt, nothing left"
echo "PASS"
