#!/usr/bin/env bash
# Installs, from Debian's archive, what is missing for building and running:
#   scripts/setup.sh            the program, every test, the packages' checks
#   scripts/setup.sh --program  the program alone (what scripts/run.sh needs)
# The Windows tool chain is scripts/setup-windows.sh's.
set -euo pipefail

# What the program needs to build and run.
program_packages=(
    build-essential cmake pkg-config python3
    qtbase5-dev qtbase5-dev-tools qttranslations5-l10n
    libssl-dev
)
# What the tests, the benchmarks and the Debian package's checks add.
packages=(
    libqt5svg5 openssl
    xvfb xauth libxcb-damage0-dev x11-utils
    clang libclang-rt-14-dev strace
    libbenchmark-dev
    openjdk-17-jdk-headless gnutls-bin libnss3-tools
    binutils-mingw-w64 g++-mingw-w64-i686
    desktop-file-utils appstream dpkg-dev fakeroot file lintian
    python3
    orca at-spi2-core python3-pyatspi speech-dispatcher speech-dispatcher-audio-plugins libao4 openbox dbus
)
case ${1:-} in
    --program) packages=("${program_packages[@]}") ;;
    "") packages=("${program_packages[@]}" "${packages[@]}") ;;
    *) echo "usage: $0 [--program]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    echo "Installing from Debian: ${missing[*]}" >&2
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
