#pragma once
// A one-line progress bar on stderr for long copies, drawn only when stderr
// is a terminal.

#include <chrono>
#include <cstdint>

namespace qd::cli {

class TProgressBar {
public:
    explicit TProgressBar(uint64_t totalBytes);
    // A bar counting percent of a long operation, drawn whatever its size.
    static TProgressBar Percent();
    ~TProgressBar();
    void Advance(uint64_t bytes);
    void SetDone(uint64_t done);
    void Finish();

private:
    void Draw(bool force);
    TProgressBar(uint64_t total, bool percent);

    uint64_t FTotal;
    uint64_t FDone = 0;
    bool FEnabled;
    bool FDrawn = false;
    bool FPercent = false;
    std::chrono::steady_clock::time_point FLastDraw;
};

}  // namespace qd::cli
