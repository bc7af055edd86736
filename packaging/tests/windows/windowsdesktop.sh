# What the installer checks share, sourced by check_installer.sh and check_msi.sh:
# a new Windows profile under Wine with no help from the build, and the
# installed program used through its window.

fail() { echo "FAIL: $*"; exit 1; }
command -v wine >/dev/null || { echo "SKIP: wine is not installed"; exit 77; }

program_files_folder='C:\Program Files\AC ORVEK\Cambiar password P12'
shortcut_name='Cambiar contraseña de archivo P12, AC ORVEK.lnk'

# new_profile SCRATCH: an empty Wine prefix in SCRATCH/wineprefix, stopped
# again when the check ends, whatever happens.
new_profile() {
    # Nothing from the build may help the installed program find its parts.
    unset WINEPATH QT_PLUGIN_PATH QT_QPA_PLATFORM_PLUGIN_PATH OPENSSL_MODULES OPENSSL_CONF
    export WINEPREFIX=$1/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    export LC_ALL=C.UTF-8
    trap 'wineserver -k 2>/dev/null || true' EXIT
    wineboot --init >/dev/null 2>&1
    folder=$WINEPREFIX/drive_c/Program\ Files/AC\ ORVEK/Cambiar\ password\ P12
    profile=$(winepath -u "$(wine cmd /c 'echo %USERPROFILE%' 2>/dev/null | tr -d '\r')")
}

# The program's shortcuts in the Start menu, the machine's or the user's.
start_menu_shortcuts() {
    find "$WINEPREFIX/drive_c" -path '*Start Menu*' -name '*.lnk' | sort
}

# change_password DRIVER TARGET FILE PASSWORD [NAME]: changes FILE's password
# through the window of the program started from TARGET (the .exe or a
# shortcut), and checks it with this machine's OpenSSL. With NAME, the dialog
# is given only that name: it finds the file in the folder it opened in.
change_password() {
    local driver=$1 target=$2 file=$3 password=$4 name=${5:-}
    local new_password="Nueva-clave-2027!"
    wine "$driver" "$target" "$(winepath -w "$file")" "$password" "$new_password" ${name:+"$name"} ||
        fail "changing $(basename "$file") through the window started from $target"
    openssl pkcs12 -in "$file" -noout -legacy -passin pass:"$new_password" ||
        fail "$(basename "$file") does not open with the new password"
    if openssl pkcs12 -in "$file" -noout -legacy -passin pass:"$password" 2>/dev/null; then
        fail "$(basename "$file") still opens with the old password"
    fi
    echo "changed through the installed program: $(basename "$file")"
}

# change_from_shortcut DRIVER SHORTCUT VECTOR PASSWORD: the shortcut starts the
# program in the user's profile: a file there is found by its name alone.
# Run it first in a profile: the dialog then opens where the shortcut starts
# the program, not where Qt remembers the last file was chosen.
change_from_shortcut() {
    local driver=$1 shortcut=$2 vector=$3 password=$4
    local file
    file=$profile/$(basename "$vector")
    cp "$vector" "$file"
    # Mode 644, as Wine makes every new file: Wine derives a file's Windows
    # security from its mode, so a 600 file's could not be given to the new
    # one, and the change is refused rather than losing it (on Windows both
    # take their security from the folder).
    chmod 644 "$file"
    echo "only the name typed in the file dialog: it must open in the profile, $profile"
    change_password "$driver" "$(winepath -w "$shortcut")" "$file" "$password" "$(basename "$vector")"
    rm -f "$file"
}

# The entries in the list of programs named as this program, one line each:
# the key under ...\Uninstall, then NAME=value for each value, as the
# profile's registry file holds them (Wine writes it when it stops).
uninstall_entries() {
    awk '
        /^\[/ { if (key != "" && ours) print key entry
                key = ""; entry = ""; ours = 0 }
        /^\[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\[^\\]+\] / {
            key = $0; sub(/^\[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\/, "", key)
            sub(/\] .*$/, "", key) }
        key != "" && /^"/ { entry = entry " " $0 }
        key != "" && $0 == "\"DisplayName\"=\"Cambiar contrase\\x00f1a de archivo P12, AC ORVEK\"" { ours = 1 }
        END { if (key != "" && ours) print key entry }' "$WINEPREFIX/system.reg"
}
