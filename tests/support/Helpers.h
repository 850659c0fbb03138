#pragma once
// Small helpers shared by the test suites.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qd {
class TIntegerArray;
}

namespace qd::test {

// The message of the exception f raises, or "<no exception>".
std::string MessageOf(const std::function<void()>& f);

// The elements of an integer array.
std::vector<int32_t> Items(const TIntegerArray& a);

// A program's exit status and what it printed.
struct TRunResult {
    int Status = -1;
    std::string Out, Err;
};

// Runs argv[0] (looked up on PATH unless it holds a slash) with input on
// stdin, capturing stdout and stderr through files in scratchFolder.
TRunResult RunProgram(const std::string& scratchFolder, std::vector<std::string> argv,
                      const std::string& input = "");

std::string Slurp(const std::string& path);

// Closes a descriptor on a drive before the drive goes, even when an
// assertion ends the test early (a descriptor left open on a drive this
// process serves would hang its exit).
struct FdGuard {
    int Fd;
    ~FdGuard();
};

// True when this process may serve a FUSE mount (/dev/fuse can be opened).
bool FuseAvailable();

}  // namespace qd::test
