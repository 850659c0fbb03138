#pragma once
// Progress window with a Cancel button, driven by the file system's progress
// event during repair and password change. The work runs on the window
// thread; each progress report updates the gauge and lets the waiting window
// events run, which is when a click on Cancel gets through. The click only
// records the request: the window stays until the work ends, and the next
// progress report hands the request to the engine.

#include <string>

#include "app/logic/WindowOps.h"
#include "engine/SingleFileSystem.h"

namespace qd {

// The gauge position for a percentage: rounded to the nearest integer, a half
// to the even neighbour (42.5 -> 42, 43.5 -> 44), whatever the floating-point
// rounding mode; limited to 0..100. Not a number gives 0.
int ProgressPosition(double percent);

class TFormProgressCancel : public TDialog {
public:
    static constexpr TButtonInfo kCancelButton{"&Cancel", false, true};
    // How long a close request keeps the full gauge on screen.
    static constexpr uint64_t kCloseDelayMs = 500;

    // windowOps must outlive the window.
    explicit TFormProgressCancel(IWindowOps& windowOps);
    const char* ClassName() const override { return "TFormProgressCancel"; }

    TGauge Indicator;
    TLabel Label1;  // centred text line above the gauge

    // Caption and text for the coming work; gauge 0, waiting events run, and
    // then the cancel request is cleared (a click that arrived before this
    // point belongs to earlier work).
    void Prepare(const std::string& caption, const std::string& text);
    // Shows the window without waiting.
    void Show();

    // Reports a percentage (0 to 100): gauge := ProgressPosition(percent),
    // waiting events run; returns true when the user asked to cancel.
    bool ProgressCallback(double percent);
    // The same shaped as the file system's OnProgressCancel handler: the
    // cancel request is set to this window's state.
    void ProgressCallback(TSingleFileSystem& sender, bool& cancel, double percent);
    // A handler to assign to TSingleFileSystem::OnProgressCancel; it refers
    // to this window, which must outlive the assignment.
    TSingleFileSystem::TProgressCancelEvent ProgressCancelEvent();

    // Cancel button: records the request, the window stays.
    void btCancelClick();
    bool Cancelled() const { return FCancelled; }

    // Close request: the gauge shows 100 while the window events keep running
    // for kCloseDelayMs on the tick counter; then the window is hidden (the
    // object stays usable).
    void FormClose();

private:
    void SetProgress(int position);

    IWindowOps& FWindowOps;
    bool FCancelled = false;
};

}  // namespace qd
