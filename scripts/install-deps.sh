#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and demonstrates with. Idempotent:
# when every package is present it does nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  clang clang-tidy libclang-rt-14-dev  # the fuzz targets: libFuzzer and the sanitizers of clang
  libssl-dev openssl libcjson-dev libgtest-dev googletest
  libnss3-dev libnss3-tools
  libp11-kit-dev p11-kit p11-kit-modules softhsm2  # smart cards: p11-kit registration, SoftHSM2 as the card in tests
  libgtk-3-dev libgcr-3-dev fonts-wqy-microhei
  libicu-dev  # the requesting site's name: UTS #46 conversion and the UTS #39 look-alike checks
  xvfb xauth xdotool imagemagick
  dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0  # tests read windows as a screen reader does (AT-SPI)
  dpkg-dev file  # make package: CPack finds the Depends with dpkg-shlibdeps, the binaries with file
  chromium firefox-esr
  tzdata
  python3  # a test holds an SQLite lock on the NSS database with its sqlite3 module
)

# The package's checks, without what they recommend (devscripts would bring upload tools and
# keyrings): lintian, hardening-check from devscripts, help2man for the manual pages.
lean_packages=(lintian devscripts help2man)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# SoftHSM2 stands in for a smart card in the tests, registered only the ways a test asks for
# (the NSS database, a p11-kit file in a throwaway home, a Firefox profile). Its package registers
# it with p11-kit for every program on the machine, which would put it beside every test's store,
# so that registration is moved aside (dpkg-divert --rename --remove ... puts it back).
divert_softhsm_module() {
  local module=/usr/share/p11-kit/modules/softhsm2.module
  if ! dpkg-divert --list "$module" | grep -q .; then
    $SUDO dpkg-divert --quiet --local --rename \
      --divert /usr/share/p11-kit/softhsm2.module.tessora-tests --add "$module"
  fi
}

missing_of() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$p"
    fi
  done
}
mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_lean < <(missing_of "${lean_packages[@]}")
if [ ${#missing[@]} -eq 0 ] && [ ${#missing_lean[@]} -eq 0 ]; then
  divert_softhsm_module
  exit 0
fi

echo "Installing: ${missing[*]} ${missing_lean[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
[ ${#missing[@]} -eq 0 ] || $SUDO apt-get install -y -qq "${missing[@]}"
[ ${#missing_lean[@]} -eq 0 ] || $SUDO apt-get install -y -qq --no-install-recommends "${missing_lean[@]}"
divert_softhsm_module
