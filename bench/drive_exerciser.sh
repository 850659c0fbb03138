#!/bin/sh
# The long run of the drive's model-based random exerciser: many seeds, more
# threads and operations, a remount and whole-tree check after every round.
# Needs FUSE (/dev/fuse) and a built test binary.
#   bench/drive_exerciser.sh [build folder] [seeds] [threads] [rounds] [ops per thread and round]
# Prints one line of figures: seeds, threads, operations, remounts, failures.
set -eu
build=${1:-build}
export QD_EXERCISE_SEEDS=${2:-20}
export QD_EXERCISE_THREADS=${3:-4}
export QD_EXERCISE_ROUNDS=${4:-5}
export QD_EXERCISE_OPS=${5:-400}
exec "$build/tests/qd_drive_tests" --gtest_filter='DriveExerciser.*' --gtest_brief=1
