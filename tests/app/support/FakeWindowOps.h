#pragma once
// Scripted window operations for tests of the window logic. Every call is
// recorded (in order in Calls, with details in the per-kind lists); answers
// come from queues the test fills beforehand:
//
//   - message boxes with OK and Cancel take the next queued answer; a box
//     with only OK always answers Ok and takes nothing from the queue;
//   - each file dialog takes the next queued path (nullopt = cancelled);
//   - a modal dialog runs queued steps, one user action each, until a step
//     leaves a modal result: a step may fill fields and call the dialog's
//     own button handlers, so the dialog's rules decide whether it closes;
//   - ProcessPendingEvents advances the fake clock by TickStep and runs
//     OnProcessEvents, where a test can play clicks that arrive while work
//     is running (a Cancel press on a progress window, say).
//
// Asking for an answer that was not scripted, or meeting a dialog of another
// class than the step expects, records a test failure and throws
// TScriptError, which ends the flow under test.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "app/logic/WindowOps.h"

namespace qd::test {

const char* ToString(TModalResult value);
const char* ToString(TMsgIcon value);
const char* ToString(TMsgButtons value);
const char* ToString(TButtonId value);

struct TMessageBoxCall {
    std::string Text;
    std::string Title;
    TMsgIcon Icon;
    TMsgButtons Buttons;
    TModalResult Answer;
    std::string Details;    // the informative text
    std::string OkCaption;  // another caption of the OK button, "" for OK
};

struct TFileDialogCall {
    bool Save;
    std::string Title;
    std::string Filter;
    std::string DefaultExt;  // empty for open dialogs
    std::optional<std::string> Answer;
};

struct TModalCall {
    std::string ClassName;
    std::string Caption;               // as it was when the dialog was shown
    TModalResult Result = TModalResult::None;  // None while still open
    int Steps = 0;                     // scripted steps it took
};

struct TShellOpenCall {
    std::string Verb;
    std::string Target;
    bool Failed = false;
};

class FakeWindowOps : public IWindowOps {
public:
    struct TScriptError : std::logic_error {
        using std::logic_error::logic_error;
    };
    using TModalStep = std::function<void(TDialog&)>;

    // ---- scripting
    void AnswerMessageBox(TModalResult answer) { FMessageBoxAnswers.push_back(answer); }
    void AnswerOpenFile(std::optional<std::string> path) { FOpenAnswers.push_back(std::move(path)); }
    void AnswerSaveFile(std::optional<std::string> path) { FSaveAnswers.push_back(std::move(path)); }

    // One user action in the next modal dialog shown (or in the dialog that
    // is open, if the previous step left it open). The dialog must be a T.
    template <class T>
    void QueueModalStep(std::function<void(T&)> step) {
        FModalSteps.push_back({typeid(T).name(), [step = std::move(step)](TDialog& d) {
                                   T* typed = dynamic_cast<T*>(&d);
                                   if (!typed) WrongDialog(d, typeid(T).name());
                                   step(*typed);
                               }});
    }
    // A step for any dialog class.
    void QueueModalStep(TModalStep step) { FModalSteps.push_back({"any dialog", std::move(step)}); }
    // A step that ends the dialog with `result` without touching its fields,
    // as closing the window (Cancel) or a plain button press does.
    void QueueModalClose(TModalResult result);

    // Clock: ProcessPendingEvents adds TickStep; tests may also advance it.
    uint64_t Ticks = 0;
    uint64_t TickStep = 0;
    void AdvanceTicks(uint64_t ms) { Ticks += ms; }
    // Run inside every ProcessPendingEvents, after the clock moved.
    std::function<void()> OnProcessEvents;
    // Guard against a loop that waits for a clock nobody advances: this many
    // ProcessPendingEvents calls in a row without the clock moving fail.
    int MaxIdleEventRounds = 100000;

    // True when every queued answer and step has been used.
    bool ScriptUsedUp() const;
    // What is left over, for failure messages.
    std::string UnusedScript() const;

    // ---- records
    std::vector<std::string> Calls;  // one line per call, in order
    std::vector<TMessageBoxCall> MessageBoxes;
    std::vector<TFileDialogCall> FileDialogs;
    std::vector<TModalCall> Modals;
    std::vector<TShellOpenCall> ShellOpens;
    // While set, every ShellOpen fails (its failure callback runs at once).
    bool ShellOpenFails = false;
    std::vector<std::string> DriveFolders;  // every folder shown ("" hidden)
    std::vector<std::string> Notices;       // every notice shown ("" hidden)
    std::map<TButtonId, std::string> ButtonCaptions;  // last caption set
    std::map<TButtonId, bool> ButtonEnabled;          // last state set
    std::vector<int> TrayIconIndexes;                 // every index set
    std::vector<int> WindowHeights;                   // every height set
    int EventRounds = 0;                              // ProcessPendingEvents calls
    bool IsVisible(const TDialog& dialog) const { return FVisible.count(&dialog) != 0; }
    // The windows shown without waiting and not hidden yet (for a test that
    // presses their buttons while work runs).
    std::vector<TDialog*> VisibleDialogs() const {
        std::vector<TDialog*> out;
        for (const TDialog* d : FVisible) out.push_back(const_cast<TDialog*>(d));
        return out;
    }
    // Message texts in order, for quick comparisons.
    std::vector<std::string> MessageTexts() const;

    // ---- IWindowOps
    TModalResult MessageBox(const std::string& text, const std::string& title, TMsgIcon icon,
                            TMsgButtons buttons, const TMsgOptions& options = {}) override;
    std::optional<std::string> ChooseFileToOpen(const std::string& title, const std::string& filter) override;
    std::optional<std::string> ChooseFileToSave(const std::string& title, const std::string& filter,
                                                const std::string& defaultExt) override;
    TModalResult ShowModal(TDialog& dialog) override;
    void ShowNonModal(TDialog& dialog) override;
    void Hide(TDialog& dialog) override;
    void SetButtonCaption(TButtonId button, const std::string& caption) override;
    void SetButtonEnabled(TButtonId button, bool enabled) override;
    void SetTrayIconIndex(int index) override;
    void SetWindowHeight(int pixels) override;
    void ShellOpen(const std::string& verb, const std::string& target,
                   std::function<void()> onFailure = {}) override;
    void ShowDriveFolder(const std::string& folder) override;
    void ShowNotice(const std::string& text) override;
    void ProcessPendingEvents() override;
    uint64_t TickCount() override { return Ticks; }
    // Queued (from any thread) and run by the next ProcessPendingEvents.
    void PostToWindowThread(std::function<void()> work) override;

private:
    struct TQueuedStep {
        std::string Expected;
        TModalStep Run;
    };
    [[noreturn]] static void WrongDialog(const TDialog& dialog, const char* expected);
    [[noreturn]] static void Fail(const std::string& message);

    std::deque<TModalResult> FMessageBoxAnswers;
    std::deque<std::optional<std::string>> FOpenAnswers;
    std::deque<std::optional<std::string>> FSaveAnswers;
    std::deque<TQueuedStep> FModalSteps;
    std::set<const TDialog*> FVisible;
    std::mutex FPostedLock;
    std::deque<std::function<void()>> FPosted;
    uint64_t FLastEventTicks = 0;
    int FIdleEventRounds = 0;
};

}  // namespace qd::test
