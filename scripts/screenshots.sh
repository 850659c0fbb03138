#!/usr/bin/env bash
# Takes the README's pictures of the desktop program: starts a virtual X
# display (Xvfb), shows each window on it and saves what the display shows
# into docs/screenshots/ (or the folder given as the first argument). Needs
# FUSE for the connected main window. With QD_SCREENSHOTS_BUILT=1 the set-up
# and build steps are skipped (the test that checks this script uses it).
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${1:-docs/screenshots}
BUILD_DIR=${BUILD_DIR:-build}

if [ "${QD_SCREENSHOTS_BUILT:-0}" != 1 ]; then
  scripts/setup.sh
  cmake --build "$BUILD_DIR" --target qd-screenshots
fi

# Xvfb picks a free display number and reports it on a pipe.
exec 3< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2> /dev/null)
XVFB_PID=$!
trap 'kill "$XVFB_PID" 2> /dev/null || true' EXIT
read -r -t 10 display <&3 || { echo "screenshots: Xvfb did not start" >&2; exit 1; }

DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$BUILD_DIR/src/app/qt/qd-screenshots" "$OUT"
