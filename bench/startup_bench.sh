#!/usr/bin/env bash
# Time from launching quorrel-disk to the first paint of its window, on a
# virtual X display (Xvfb), over ROUNDS starts (default 10): prints each
# figure and the median and worst. The program reports its first paint when
# QDISK_STARTUP_PROBE is set and then quits.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-10}
program="$BUILD_DIR/src/app/qt/quorrel-disk"
[ -x "$program" ] || { echo "build $program first (scripts/setup.sh && cmake --build $BUILD_DIR)" >&2; exit 1; }

exec 3< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2> /dev/null)
XVFB_PID=$!
trap 'kill "$XVFB_PID" 2> /dev/null || true' EXIT
read -r -t 10 display <&3 || { echo "startup bench: Xvfb did not start" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'kill "$XVFB_PID" 2> /dev/null || true; rm -rf "$scratch"' EXIT
times=()
for ((i = 0; i < ROUNDS; i++)); do
  start=$(date +%s%N)
  painted=$(DISPLAY=":$display" QT_QPA_PLATFORM=xcb QDISK_MOUNT_ROOT="$scratch" QDISK_STARTUP_PROBE=1 \
            timeout 20 "$program" 2> /dev/null | head -1)
  ms=$(( (painted - start) / 1000000 ))
  times+=("$ms")
  echo "start $((i + 1)): ${ms} ms to the first paint"
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "median ${sorted[$((ROUNDS / 2))]} ms, worst ${sorted[$((ROUNDS - 1))]} ms (target: 500 ms)"
