#!/usr/bin/env bash
# Makes the MSI of a program folder with wixl (program.wxs beside this script):
#   msi.sh FOLDER VERSION ARCH OUT.msi ICON EXECUTABLE
# ARCH is x64 or x86. The product code follows from the version, so every
# version has its own and the upgrade code ties them together; the package
# code follows from the version and SOURCE_DATE_EPOCH, and the MSI's dates are
# SOURCE_DATE_EPOCH: the same folder gives the same bytes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
folder=$1 version=$2 arch=$3 out=$4 icon=$5 executable=$6
: "${SOURCE_DATE_EPOCH:?SOURCE_DATE_EPOCH must be set}"
export LC_ALL=C.UTF-8 TZ=UTC

uuid() { python3 -c 'import sys, uuid; print(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2]))' "$@"; }
upgrade_code=8F3C5D2E-6A41-4B7F-9C0D-2E5B7A913F64
product_code=$(uuid "$upgrade_code" "product $version $arch")
package_code=$(uuid "$upgrade_code" "package $version $arch $SOURCE_DATE_EPOCH")
case $arch in
    x64) program_files=ProgramFiles64Folder win64=yes ;;
    x86) program_files=ProgramFilesFolder win64=no ;;
    *) echo "msi.sh: unknown architecture $arch" >&2; exit 2 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-msi-XXXXXX")
trap 'rm -rf "$work"' EXIT
# wixl takes sources relative to the folder it runs in.
ln -s "$(cd "$folder" && pwd)" "$work/files"
cp "$icon" "$work/app.ico"
cp "$here/program.wxs" "$work/"
# Files before folders, each level sorted, so that the list does not depend on
# the order the file system gives; wixl-heat names folders differently from run
# to run, so they are renamed in the order they come.
(cd "$folder" && find . -type f | sed 's|^\./||' | awk -F/ '{ print NF "\t" $0 }' | LC_ALL=C sort -k1,1n -k2 |
    cut -f2 | wixl-heat -p "" --component-group ProgramFiles --var var.SourceDir --directory-ref INSTALLDIR \
        $([ "$win64" = yes ] && echo --win64)) |
    perl -pe 's/\bdir([0-9A-F]{32})\b/$folders{$1} \/\/= "folder" . ++$count/ge' >"$work/files.wxs"
# wixl and msibuild write the time of day into the MSI; they are given the commit's.
(
    cd "$work"
    faketime "$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')" sh -c '
        wixl -a "$1" -D SourceDir=files -D Win64="$2" -D ProgramFilesFolder="$3" -D Version="$4" \
            -D ProductCode="$5" -D Executable="$6" -D Icon=app.ico -o program.msi program.wxs files.wxs &&
        msibuild program.msi -s "Cambiar contraseña de archivo P12, AC ORVEK" "AC ORVEK" "$1;3082" "{$7}"' \
        msi "$arch" "$win64" "$program_files" "$version" "${product_code^^}" "$executable" "${package_code^^}"
)
mv "$work/program.msi" "$out"
