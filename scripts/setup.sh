#!/usr/bin/env bash
# Installs every Debian package the project needs (only what is missing, so a
# second run is quick) and configures the normal and the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libcli11-dev libicu-dev
  libfuse3-dev fuse3
  qt6-base-dev qt6-svg-dev qt6-qpa-plugins libgl-dev
  xdg-utils xvfb xauth
  help2man
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

BUILD_DIR=${BUILD_DIR:-build}
ASAN_BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
# QD_WERROR=ON (as CI sets it) makes every compiler warning an error.
WERROR=${QD_WERROR:-OFF}
[ -f "$BUILD_DIR/build.ninja" ] || cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQD_WERROR="$WERROR"
[ -f "$ASAN_BUILD_DIR/build.ninja" ] || cmake -S . -B "$ASAN_BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DQD_SANITIZE=ON -DQD_BUILD_BENCH=OFF -DQD_WERROR="$WERROR"
