#!/usr/bin/env bash
# Installs the NSIS installer silently under Wine in a new Windows profile,
# starts the program from its Start-menu shortcut and checks that the file
# dialog opens in the user's profile, uses the installed program through its
# window to change each given file's password, checks the results with this
# machine's OpenSSL, then uninstalls and checks that nothing is left.
# Usage: check_installer.sh INSTALLER.exe SCRATCH DRIVEWINDOW.exe PROGRAM_NAME [FILE PASSWORD]...
set -euo pipefail
installer=$1 scratch=$2 driver=$3 program=$4
shift 4
source "$(dirname "$0")/windowsdesktop.sh"
[ -f "$installer" ] || fail "no installer $installer: scripts/build-windows.sh makes it"

rm -rf "$scratch"
mkdir -p "$scratch/files"
new_profile "$scratch"
wine "$installer" /S >"$scratch/install.log" 2>&1 || fail "the installer failed"
wineserver -w

exe=$folder/$program.exe
[ -f "$exe" ] || fail "the program is not in Program Files: $(find "$WINEPREFIX/drive_c" -name "$program.exe")"
[ -f "$folder/ossl-modules/legacy.dll" ] || fail "ossl-modules/legacy.dll is not beside the program"
shortcut=$(start_menu_shortcuts | grep -F "/$shortcut_name") || fail "no Start menu shortcut: $(start_menu_shortcuts)"

change_from_shortcut "$driver" "$shortcut" "$1" "$2"
while [ $# -ge 2 ]; do
    file=$scratch/files/$(basename "$1")
    cp "$1" "$file"
    # Mode 644, as Wine makes every new file: Wine derives a file's Windows
    # security from its mode, so a 600 file's could not be given to the new
    # one, and the change is refused rather than losing it (on Windows both
    # take their security from the folder).
    chmod 644 "$file"
    change_password "$driver" "$program_files_folder\\$program.exe" "$file" "$2"
    shift 2
done

wine "$folder/Desinstalar.exe" /S >"$scratch/uninstall.log" 2>&1 || fail "the uninstaller failed"
# The uninstaller copies itself elsewhere and goes on from there.
wineserver -w
[ ! -e "$folder" ] || fail "left after uninstalling: $(find "$folder")"
left=$(find "$WINEPREFIX/drive_c" -path '*Start Menu*' -name '*P12*')
[ -z "$left" ] || fail "shortcuts left after uninstalling: $left"
echo "PASS"
