#!/usr/bin/env bash
# Installs a build into a scratch prefix and checks what lands where: both
# programs, the help page the desktop program finds from its installed place,
# the desktop entry and the icons.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null

fail() { echo "install check: $*" >&2; exit 1; }
for f in bin/quorrel-disk bin/qdisk share/quorrel-disk/help.html share/applications/quorrel-disk.desktop \
         share/icons/hicolor/scalable/apps/quorrel-disk.svg \
         share/icons/hicolor/scalable/status/quorrel-disk-connected.svg \
         share/icons/hicolor/scalable/status/quorrel-disk-disconnected.svg; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
[ -x "$prefix/bin/quorrel-disk" ] && [ -x "$prefix/bin/qdisk" ] || fail "programs are not executable"
grep -qx 'Exec=quorrel-disk' "$prefix/share/applications/quorrel-disk.desktop" || fail "desktop entry Exec"
grep -qx 'Icon=quorrel-disk' "$prefix/share/applications/quorrel-disk.desktop" || fail "desktop entry Icon"
"$prefix/bin/qdisk" --help > /dev/null || fail "installed qdisk does not run"
"$prefix/bin/qdisk" --version | grep -Eqx 'qdisk [0-9]+(\.[0-9]+)+' || fail "qdisk --version"
# The manual page is made from the help text when help2man is there.
if command -v help2man > /dev/null; then
  man="$prefix/share/man/man1/qdisk.1"
  [ -f "$man" ] || fail "missing share/man/man1/qdisk.1"
  grep -Fq 'file\-password\-file' "$man" || fail "the manual page lacks the commands' help"
fi

# The installed program finds its help page under share/quorrel-disk.
out=$(QT_QPA_PLATFORM=offscreen QDISK_STARTUP_PROBE=1 timeout 30 "$prefix/bin/quorrel-disk" 2> /dev/null)
help=$(printf '%s\n' "$out" | sed -n 2p)
[ "$help" = "$(realpath "$prefix")/share/quorrel-disk/help.html" ] || fail "help page found at '$help'"
echo "install check: ok"
