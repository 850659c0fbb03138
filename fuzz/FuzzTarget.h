#pragma once
// Every fuzz target defines this one entry: libFuzzer calls it with each
// input when the target is built for fuzzing (scripts/fuzz.sh), and the
// replay program (ReplayMain.cpp) calls it with each saved input under
// tests/fuzz/<target>/ in the test command. It must never crash, hang or
// allocate without bound, whatever the input.

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
