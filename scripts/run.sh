#!/usr/bin/env bash
# Sets up and builds the project, then runs the engine benchmarks (cipher and
# page store throughput on this machine).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --build build -j "$(nproc)"
exec build/bench/engine_bench "$@"
