#!/usr/bin/env bash
# The MSI as an organisation deploys it, under Wine in a new Windows profile:
# installed silently (msiexec /i /qn); the files are the program folder's, one
# Start-menu shortcut, one entry in the list of programs; the program started
# from the shortcut opens its file dialog in the user's profile and changes a
# file through its window; an MSI of a higher version (the same folder and
# one more file) replaces it, leaving one copy, the newer; removed by its
# product code (msiexec /x /qn), nothing is left.
# Usage: check_msi.sh MSI FOLDER ICON SCRATCH DRIVEWINDOW.exe PROGRAM_NAME FILE PASSWORD
set -euo pipefail
msi=$1 program_folder=$2 icon=$3 scratch=$4 driver=$5 program=$6 vector=$7 password=$8
here=$(cd "$(dirname "$0")" && pwd)
source "$here/windowsdesktop.sh"
for tool in msiinfo wixl faketime; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -f "$msi" ] || fail "no MSI $msi: scripts/build-windows.sh makes it"

property() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v name="$2" '$1 == name { print $2 }'; }
msiexec() {
    wine msiexec "$@" /qn >>"$scratch/msiexec.log" 2>&1 || fail "msiexec $* failed"
    wineserver -w
}
# check_installed MSI FOLDER: exactly FOLDER's files installed, one shortcut,
# one entry in the list of programs, the MSI's.
check_installed() {
    local code version entries
    code=$(property "$1" ProductCode) version=$(property "$1" ProductVersion)
    diff -r "$2" "$folder" || fail "the installed files are not the program folder's (< folder, > installed)"
    [ "$(start_menu_shortcuts)" = "$(start_menu_shortcuts | grep -F "/$shortcut_name")" ] &&
        [ "$(start_menu_shortcuts | wc -l)" -eq 1 ] || fail "shortcuts: $(start_menu_shortcuts)"
    entries=$(uninstall_entries)
    [ "$(wc -l <<<"$entries")" -eq 1 ] || fail "entries in the list of programs: $entries"
    for expected in "$code\]\?" "\"DisplayVersion\"=\"$version\"" '"Publisher"="AC ORVEK"' \
        '"InstallLocation"="C:\\\\Program Files\\\\AC ORVEK\\\\Cambiar password P12\\\\"' \
        "\"UninstallString\"=str(2):\"MsiExec.exe /X$code\"" '"NoModify"=dword:00000001' '"NoRepair"=dword:00000001'; do
        grep -q -- "$expected" <<<"$entries" || fail "the entry in the list of programs lacks $expected: $entries"
    done
    echo "installed $code, version $version: files, shortcut and entry in the list of programs"
}

rm -rf "$scratch"
mkdir -p "$scratch"
new_profile "$scratch"
msiexec /i "$(winepath -w "$msi")"
check_installed "$msi" "$program_folder"
change_from_shortcut "$driver" "$(start_menu_shortcuts)" "$vector" "$password"

mkdir -p "$scratch/newer"
cp -a "$program_folder" "$scratch/newer/folder"
echo "Novedades de la versión siguiente." >"$scratch/newer/folder/novedades.txt"
arch=$(msiinfo suminfo "$msi" | sed -n 's/^Template: \([^;]*\);.*/\1/p')
version=$(property "$msi" ProductVersion)
newer_version=${version%.*}.$((${version##*.} + 1))
SOURCE_DATE_EPOCH=1700000000 "$here/../../windows/msi.sh" "$scratch/newer/folder" "$newer_version" "$arch" \
    "$scratch/newer/newer.msi" "$icon" "$program"
msiexec /i "$(winepath -w "$scratch/newer/newer.msi")"
check_installed "$scratch/newer/newer.msi" "$scratch/newer/folder"

msiexec /x "$(property "$scratch/newer/newer.msi" ProductCode)"
[ ! -e "$(dirname "$folder")" ] || fail "left after removing: $(find "$(dirname "$folder")")"
[ -z "$(start_menu_shortcuts)" ] || fail "shortcuts left after removing: $(start_menu_shortcuts)"
[ -z "$(uninstall_entries)" ] || fail "left in the list of programs: $(uninstall_entries)"
if grep -q '^\[Software\\\\AC ORVEK' "$WINEPREFIX/system.reg"; then
    fail "registry keys left: $(grep '^\[Software\\\\AC ORVEK' "$WINEPREFIX/system.reg")"
fi
echo "PASS"
