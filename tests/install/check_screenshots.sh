#!/usr/bin/env bash
# Runs scripts/screenshots.sh on a built tree into a scratch folder and checks
# that every picture the README shows was taken (real PNG files of a sensible
# size). Skipped (exit 77) without Xvfb or FUSE, or when Xvfb cannot start.
set -euo pipefail
source_dir=$1
build_dir=$2
command -v Xvfb > /dev/null || { echo "no Xvfb"; exit 77; }
( exec 9<> /dev/fuse ) 2> /dev/null || { echo "no /dev/fuse"; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
QD_SCREENSHOTS_BUILT=1 BUILD_DIR=$build_dir "$source_dir/scripts/screenshots.sh" "$out" > "$out/log" 2>&1 || status=$?
cat "$out/log"
if [ "$status" -ne 0 ]; then
  # A machine where no X server can be started cannot take pictures at all.
  grep -q "Xvfb did not start" "$out/log" && exit 77
  exit "$status"
fi
for name in main-disconnected main-connected main-log create-disk tools input-password; do
  f="$out/$name.png"
  [ -s "$f" ] || { echo "screenshot check: $name.png missing" >&2; exit 1; }
  [ "$(head -c 8 "$f" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || { echo "screenshot check: $name.png is not a PNG" >&2; exit 1; }
  [ "$(stat -c %s "$f")" -gt 2000 ] || { echo "screenshot check: $name.png is nearly empty" >&2; exit 1; }
  grep -q "docs/screenshots/$name.png" "$source_dir/README.md" || { echo "screenshot check: README does not show $name.png" >&2; exit 1; }
done
echo "screenshot check: ok"
