#!/usr/bin/env bash
# Builds the installer, installs it silently under Wine in a new Windows
# profile, uses the installed program through its window to change each given
# file's password, checks the results with this machine's OpenSSL, then
# uninstalls and checks that nothing is left.
# Usage: check_installer.sh CPACK BUILD_DIR SCRATCH DRIVEWINDOW.exe PROGRAM_NAME [FILE PASSWORD]...
set -euo pipefail
cpack=$1 build=$2 scratch=$3 driver=$4 program=$5
shift 5
fail() { echo "FAIL: $*"; exit 1; }
command -v wine >/dev/null || { echo "SKIP: wine is not installed"; exit 77; }

rm -rf "$scratch"
mkdir -p "$scratch/files"
(cd "$build" && "$cpack" -G NSIS -B "$scratch/package" >"$scratch/cpack.log" 2>&1) ||
    { cat "$scratch/cpack.log"; fail "cpack -G NSIS"; }
installers=("$scratch"/package/*.exe)
[ -f "${installers[0]}" ] || fail "no installer was made"

# Nothing from the build may help the installed program find its parts.
unset WINEPATH QT_PLUGIN_PATH QT_QPA_PLATFORM_PLUGIN_PATH OPENSSL_MODULES OPENSSL_CONF
export WINEPREFIX=$scratch/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
wineboot --init >/dev/null 2>&1
wine "${installers[0]}" /S >"$scratch/install.log" 2>&1 || fail "the installer failed"
wineserver -w

folder=$WINEPREFIX/drive_c/Program\ Files/AC\ ORVEK/Cambiar\ password\ P12
exe=$folder/$program.exe
[ -f "$exe" ] || fail "the program is not in Program Files: $(find "$WINEPREFIX/drive_c" -name "$program.exe")"
[ -f "$folder/ossl-modules/legacy.dll" ] || fail "ossl-modules/legacy.dll is not beside the program"
shortcuts=$(find "$WINEPREFIX/drive_c" -path '*Start Menu*' -name '*.lnk' | sort)
grep -q 'Cambiar contraseña de archivo P12, AC ORVEK.lnk' <<<"$shortcuts" ||
    fail "no Start menu shortcut: $shortcuts"

while [ $# -ge 2 ]; do
    vector=$1 password=$2
    shift 2
    file=$scratch/files/$(basename "$vector")
    cp "$vector" "$file"
    chmod 600 "$file"
    new_password="Nueva-clave-2027!"
    wine "$driver" 'C:\Program Files\AC ORVEK\Cambiar password P12\'"$program.exe" \
        "$(winepath -w "$file")" "$password" "$new_password" ||
        fail "changing $(basename "$vector") through the window"
    openssl pkcs12 -in "$file" -noout -legacy -passin pass:"$new_password" ||
        fail "$(basename "$vector") does not open with the new password"
    if openssl pkcs12 -in "$file" -noout -legacy -passin pass:"$password" 2>/dev/null; then
        fail "$(basename "$vector") still opens with the old password"
    fi
    echo "changed through the installed program: $(basename "$vector")"
done

wine "$folder/Desinstalar.exe" /S >"$scratch/uninstall.log" 2>&1 || fail "the uninstaller failed"
# The uninstaller copies itself elsewhere and goes on from there.
wineserver -w
[ ! -e "$folder" ] || fail "left after uninstalling: $(find "$folder")"
left=$(find "$WINEPREFIX/drive_c" -path '*Start Menu*' -name '*P12*')
[ -z "$left" ] || fail "shortcuts left after uninstalling: $left"
echo "PASS"
