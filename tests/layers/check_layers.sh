#!/usr/bin/env bash
# Fails when a source file includes a header of a higher layer, or of another
# library of its own layer. Layers, lowest first:
#   platform, cipher, engine, container, drive (with drive/efs), app/logic,
#   then app/qt and cli (which never include each other).
# Usage: check_layers.sh SRC_FOLDER
set -uo pipefail
src=${1:?usage: check_layers.sh SRC_FOLDER}

# The library a path under src/ belongs to.
library_of() {
  case "$1" in
    platform/*) echo platform ;;
    cipher/*) echo cipher ;;
    engine/*) echo engine ;;
    container/*) echo container ;;
    drive/efs/*) echo drive/efs ;;
    drive/*) echo drive ;;
    app/logic/*) echo app/logic ;;
    app/qt/*) echo app/qt ;;
    cli/*) echo cli ;;
    *) echo unknown ;;
  esac
}

rank_of() {
  case "$1" in
    platform) echo 0 ;; cipher) echo 1 ;; engine) echo 2 ;; container) echo 3 ;;
    drive/efs) echo 4 ;; drive) echo 4 ;; app/logic) echo 5 ;; app/qt) echo 6 ;; cli) echo 6 ;;
    *) echo -1 ;;
  esac
}

# Whether library $1 may include a header of library $2.
may_include() {
  local from=$1 to=$2
  [ "$from" = "$to" ] && return 0
  # The drive session serves its mount through the drive library beside it.
  [ "$from" = drive ] && [ "$to" = drive/efs ] && return 0
  [ "$(rank_of "$to")" -lt "$(rank_of "$from")" ]
}

failures=0
checked=0
while IFS= read -r file; do
  rel=${file#"$src"/}
  from=$(library_of "$rel")
  if [ "$from" = unknown ]; then
    echo "not in any layer: src/$rel"
    failures=$((failures + 1))
    continue
  fi
  while IFS= read -r line; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$line")
    case "$target" in */*) ;; *) continue ;; esac
    to=$(library_of "$target")
    [ "$to" = unknown ] && continue
    checked=$((checked + 1))
    if ! may_include "$from" "$to"; then
      echo "src/$rel includes \"$target\": $from may not include $to"
      failures=$((failures + 1))
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if [ "$failures" -gt 0 ]; then
  echo "$failures include(s) point the wrong way"
  exit 1
fi
echo "layers ok: $checked includes checked"
