#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on) in build-fuzz/ and runs each for SECONDS
# (default 60), starting from the seeds in tests/fuzz/<target>/.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
# An input that crashes a target, leaks, hangs or allocates more than 512 MB
# is saved under build-fuzz/artifacts/<target>/; once the fault is fixed,
# copy it into tests/fuzz/<target>/ so the test command replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-60}
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(settings_parse key_record volume_header container_open)

scripts/setup.sh >/dev/null
if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q "ok installed"; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev
fi

BUILD=build-fuzz
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1"
[ -f "$BUILD/build.ninja" ] || CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQD_FUZZ=ON -DQD_BUILD_TESTS=OFF -DQD_BUILD_BENCH=OFF \
  -DQD_BUILD_GUI=OFF -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build "$BUILD" -j "$(nproc)" --target qd_make_fuzz_seeds $(printf 'fuzz_%s ' "${TARGETS[@]}")

status=0
for t in "${TARGETS[@]}"; do
  corpus="$BUILD/corpus/$t"
  artifacts="$BUILD/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  echo "== $t: ${SECONDS_PER_TARGET}s"
  if ! "$BUILD/fuzz/fuzz_$t" "$corpus" "tests/fuzz/$t" -max_total_time="$SECONDS_PER_TARGET" \
      -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 -max_len=300000 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 2>"$BUILD/$t.log"; then
    status=1
    echo "$t: a finding was saved in $artifacts/"
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb|ERROR|SUMMARY" "$BUILD/$t.log" || true
done
exit $status
