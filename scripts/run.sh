#!/usr/bin/env bash
# Sets up and builds the project, then starts the desktop program, or, with
# arguments, runs the command-line tool qdisk with them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
# Only what is started is built (not the tests and benchmarks).
if [ $# -gt 0 ]; then
  cmake --build build -j "$(nproc)" --target qdisk >&2
  exec build/src/cli/qdisk "$@"
fi
cmake --build build -j "$(nproc)" --target quorrel-disk qdisk >&2
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  cat >&2 <<'TEXT'
The desktop program needs a graphical session, and this terminal has none
(neither DISPLAY nor WAYLAND_DISPLAY is set). Both programs are built. You can:
  - run scripts/run.sh again from a terminal inside your desktop session
    (over SSH: ssh -X, so that DISPLAY is set);
  - use the command-line tool instead, which does the same work:
      scripts/run.sh create my.dsk       # new disk file (asks the password twice)
      scripts/run.sh mount my.dsk        # connect it as a drive
      scripts/run.sh --help              # every command
  - see the windows on a virtual display: scripts/screenshots.sh saves a
    picture of each window into docs/screenshots/.
TEXT
  exit 1
fi
exec build/src/app/qt/quorrel-disk
