#pragma once
// A one-line progress bar on stderr for long copies, drawn only when stderr
// is a terminal.

#include <chrono>
#include <cstdint>

namespace qd::cli {

class TProgressBar {
public:
    explicit TProgressBar(uint64_t totalBytes);
    ~TProgressBar();
    void Advance(uint64_t bytes);
    void Finish();

private:
    void Draw(bool force);

    uint64_t FTotal;
    uint64_t FDone = 0;
    bool FEnabled;
    bool FDrawn = false;
    std::chrono::steady_clock::time_point FLastDraw;
};

}  // namespace qd::cli
