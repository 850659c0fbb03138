/*
 * Draws a 30-character bar on stderr, with the percent and, for byte bars, the megabytes done of
 * the total. It redraws in place after a carriage return, at most once every 100 ms. Advance and
 * SetDone move the done count and ask for a draw that may be skipped. Finish forces a last draw
 * and ends the line, and the destructor calls Finish, so a bar ends its line even when its owner
 * returns early. A byte bar under 8 MiB, or any bar while stderr is not a terminal, never draws.
 */
#include "cli/ProgressBar.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qd::cli {
namespace {
// Copies smaller than this finish too quickly to need a bar.
constexpr uint64_t kMinimumBytes = 8u << 20;

// Decimal megabytes, one decimal: 2,500,000 bytes shows as "2.5 MB".
std::string Megabytes(uint64_t bytes) { return fmt::format("{:.1f} MB", double(bytes) / 1e6); }
}  // namespace

TProgressBar::TProgressBar(uint64_t totalBytes)
    : FTotal(totalBytes), FEnabled(totalBytes >= kMinimumBytes && ::isatty(STDERR_FILENO)) {}

// Unlike the byte constructor, this one sets no minimum size, so a percent bar draws whenever
// stderr is a terminal.
TProgressBar::TProgressBar(uint64_t total, bool percent)
    : FTotal(total), FEnabled(::isatty(STDERR_FILENO)), FPercent(percent) {}

TProgressBar TProgressBar::Percent() { return TProgressBar(100, true); }

void TProgressBar::SetDone(uint64_t done) {
    FDone = done;
    Draw(false);
}

TProgressBar::~TProgressBar() { Finish(); }

void TProgressBar::Advance(uint64_t bytes) {
    FDone += bytes;
    Draw(false);
}

void TProgressBar::Draw(bool force) {
    if (!FEnabled) return;
    auto now = std::chrono::steady_clock::now();
    // The first draw always happens because FDrawn is still false; later unforced draws within 100
    // ms of the last one are dropped.
    if (!force && FDrawn && now - FLastDraw < std::chrono::milliseconds(100)) return;
    FLastDraw = now;
    FDrawn = true;
    const int width = 30;
    // A zero total counts as complete, and overshoot is clamped. For example, 45 done of 100 gives
    // int(13.5) = 13 '#' characters and " 45%".
    double fraction = FTotal ? double(FDone) / double(FTotal) : 1.0;
    if (fraction > 1) fraction = 1;
    int filled = int(fraction * width);
    std::string bar = std::string(size_t(filled), '#') + std::string(size_t(width - filled), ' ');
    std::string text = fmt::format("\r[{}] {:3d}%", bar, int(fraction * 100));
    if (!FPercent) text += fmt::format("  {} of {}", Megabytes(FDone), Megabytes(FTotal));
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

void TProgressBar::Finish() {
    // Nothing is printed if the bar never drew. Clearing FEnabled makes a second Finish, such as
    // the destructor's after an explicit call, do nothing.
    if (!FEnabled || !FDrawn) return;
    Draw(true);
    std::fputs("\n", stderr);
    FEnabled = false;
}

}  // namespace qd::cli
