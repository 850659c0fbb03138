#!/usr/bin/env bash
# The layer check must fail on each kind of wrong include and pass on a tree
# whose includes all point down.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

make_tree() {
  rm -rf "$tmp/src"
  mkdir -p "$tmp/src/platform" "$tmp/src/engine" "$tmp/src/drive/efs" "$tmp/src/cli" "$tmp/src/app/qt"
  echo '#include "platform/File.h"' >"$tmp/src/engine/Good.cpp"
  echo '#include "drive/efs/Efs.h"' >"$tmp/src/drive/Good.cpp"
  echo '#include <vector>' >"$tmp/src/platform/Good.cpp"
}

status=0
make_tree
if ! bash "$here/check_layers.sh" "$tmp/src" >/dev/null; then
  echo "a tree with only downward includes was refused"
  status=1
fi
# Each row: a file and the include it gets that must be refused.
while IFS='|' read -r file include; do
  make_tree
  echo "#include \"$include\"" >>"$tmp/src/$file"
  if bash "$here/check_layers.sh" "$tmp/src" >/dev/null; then
    echo "not refused: src/$file including $include"
    status=1
  fi
done <<'ROWS'
engine/Good.cpp|drive/SingleFile.h
platform/Good.cpp|cipher/Cipher.h
drive/Good.cpp|app/logic/Dialogs.h
cli/Main.cpp|app/qt/MainWidget.h
app/qt/Main.cpp|cli/Commands.h
drive/efs/Fuse.cpp|drive/SingleFile.h
ROWS
exit $status
