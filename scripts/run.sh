#!/usr/bin/env bash
# Sets up and builds the project, then runs qdisk with the given arguments
# (its help without arguments).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
cmake --build build -j "$(nproc)" >&2
if [ $# -eq 0 ]; then set -- --help; fi
exec build/src/cli/qdisk "$@"
