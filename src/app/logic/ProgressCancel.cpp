/*
 * Turns the file system's progress reports into gauge positions and keeps the window responsive
 * while the work runs on the window thread. ProgressCallback sets the gauge, lets pending events
 * run and hands back the flag that btCancelClick sets. FormClose holds the full gauge for a short
 * while before it hides the window.
 */
#include "app/logic/ProgressCancel.h"

#include <cmath>

namespace qd {

int ProgressPosition(double percent) {
    if (std::isnan(percent) || percent <= 0) return 0;
    if (percent >= 100) return 100;
    // Explicit rule rather than nearbyint, so that a rounding mode changed
    // elsewhere in the process cannot move the gauge.
    double whole = std::floor(percent);
    double fraction = percent - whole;  // exact for values below 2^52
    int position = int(whole);
    // For example, 7.5 gives whole 7 and fraction 0.5, and 7 is odd, so 8; 0.4 stays 0.
    if (fraction > 0.5 || (fraction == 0.5 && position % 2 != 0)) ++position;
    return position;
}

TFormProgressCancel::TFormProgressCancel(IWindowOps& windowOps)
    : TDialog(std::string()), FWindowOps(windowOps) {}

void TFormProgressCancel::SetProgress(int position) {
    Indicator.Progress = position;
    Changed();
}

void TFormProgressCancel::Prepare(const std::string& caption, const std::string& text) {
    Caption = caption;
    Label1.Caption = text;
    SetProgress(0);
    // Events run before the flag is cleared; in the other order a Cancel click still queued from
    // earlier work would set the flag for the new work.
    FWindowOps.ProcessPendingEvents();
    FCancelled = false;
}

void TFormProgressCancel::Show() { FWindowOps.ShowNonModal(*this); }

bool TFormProgressCancel::ProgressCallback(double percent) {
    SetProgress(ProgressPosition(percent));
    FWindowOps.ProcessPendingEvents();
    return FCancelled;
}

void TFormProgressCancel::ProgressCallback(TSingleFileSystem&, bool& cancel, double percent) {
    cancel = ProgressCallback(percent);
}

TSingleFileSystem::TProgressCancelEvent TFormProgressCancel::ProgressCancelEvent() {
    return [this](TSingleFileSystem& sender, bool& cancel, double percent) {
        ProgressCallback(sender, cancel, percent);
    };
}

void TFormProgressCancel::btCancelClick() { FCancelled = true; }

void TFormProgressCancel::FormClose() {
    SetProgress(Indicator.MaxValue);
    const uint64_t start = FWindowOps.TickCount();
    // A do-while, so events run at least once even when no time has passed on the tick counter.
    do {
        FWindowOps.ProcessPendingEvents();
    } while (FWindowOps.TickCount() - start < kCloseDelayMs);
    FWindowOps.Hide(*this);
}

}  // namespace qd
