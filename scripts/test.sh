#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build through ctest, then the
# unit tests built a second time with AddressSanitizer and
# UndefinedBehaviorSanitizer (stopping at the first error).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

BUILD_DIR=${BUILD_DIR:-build}
ASAN_BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
JOBS=$(nproc)

echo "== normal build"
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"

echo "== sanitizer build (ASan + UBSan)"
cmake --build "$ASAN_BUILD_DIR" -j "$JOBS"
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$ASAN_BUILD_DIR" --output-on-failure -j "$JOBS" -L unit
