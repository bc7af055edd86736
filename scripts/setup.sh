#!/usr/bin/env bash
# Installs, from Debian's archive, whatever the build, the program and the tests need.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    qtbase5-dev qtbase5-dev-tools libqt5svg5 qttranslations5-l10n
    libssl-dev openssl
    xvfb xauth libxcb-damage0-dev x11-utils
    clang libclang-rt-14-dev strace
    libbenchmark-dev
    openjdk-17-jdk-headless gnutls-bin libnss3-tools
    binutils-mingw-w64 g++-mingw-w64-i686
    desktop-file-utils appstream dpkg-dev fakeroot file lintian
    python3
    orca at-spi2-core python3-pyatspi speech-dispatcher speech-dispatcher-audio-plugins libao4 openbox dbus
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
