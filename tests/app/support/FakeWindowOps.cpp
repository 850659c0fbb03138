/*
 * Implements the scripted IWindowOps fake. Each call appends a line to Calls and a detail record,
 * then takes its answer from the front of the queue the test filled beforehand. OK/Cancel message
 * boxes, both file dialogs and ShowModal pop their own queues. When a queue is empty they call
 * Fail, which records a gtest failure and throws TScriptError to stop the flow under test.
 * ShowModal keeps pulling modal steps until one leaves a result. ProcessPendingEvents moves the
 * fake clock, runs the test hook, then drains work posted from other threads, and fails if the
 * clock stands still too long.
 */
#include "app/support/FakeWindowOps.h"

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace qd::test {
namespace {

// Turns a typeid name into readable text for failure messages. If demangling fails (nonzero status
// or a null buffer), the raw name is kept. The unique_ptr with std::free releases the malloc'd
// buffer that __cxa_demangle returns.
std::string Demangle(const std::string& name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> plain(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    std::string out = status == 0 && plain ? std::string(plain.get()) : name;
    // rfind starting at position 0 can only match at the very start, so this is a prefix test:
    // "qd::TFoo" becomes "TFoo".
    if (out.rfind("qd::", 0) == 0) out.erase(0, 4);
    return out;
}

}  // namespace

// The switch has no default, so a value outside the listed enumerators, such as a cast integer,
// falls through to "?". The same holds for the other ToString overloads.
const char* ToString(TModalResult value) {
    switch (value) {
        case TModalResult::None: return "None";
        case TModalResult::Ok: return "Ok";
        case TModalResult::Cancel: return "Cancel";
    }
    return "?";
}

const char* ToString(TMsgIcon value) {
    switch (value) {
        case TMsgIcon::None: return "None";
        case TMsgIcon::Error: return "Error";
        case TMsgIcon::Warning: return "Warning";
        case TMsgIcon::Question: return "Question";
        case TMsgIcon::Information: return "Information";
    }
    return "?";
}

const char* ToString(TMsgButtons value) {
    switch (value) {
        case TMsgButtons::Ok: return "Ok";
        case TMsgButtons::OkCancel: return "OkCancel";
    }
    return "?";
}

const char* ToString(TButtonId value) {
    switch (value) {
        case TButtonId::Connect: return "Connect";
        case TButtonId::Create: return "Create";
        case TButtonId::Tools: return "Tools";
    }
    return "?";
}

// ADD_FAILURE marks the test failed even if the code under test catches the exception. The header
// declares this [[noreturn]], and QueueModalStep's lambda dereferences its cast pointer after
// WrongDialog only because control never comes back.
void FakeWindowOps::Fail(const std::string& message) {
    ADD_FAILURE() << "FakeWindowOps: " << message;
    throw TScriptError(message);
}

void FakeWindowOps::WrongDialog(const TDialog& dialog, const char* expected) {
    Fail(std::string("a step for ") + Demangle(expected) + " met the dialog " + dialog.ClassName() +
         " (\"" + dialog.Caption + "\")");
}

// The step does not check the dialog class, so it closes whichever dialog is open when its turn
// comes.
void FakeWindowOps::QueueModalClose(TModalResult result) {
    FModalSteps.push_back({"any dialog", [result](TDialog& d) { d.ModalResult = result; }});
}

// Lets a test check after a flow that every scripted answer and step was consumed.
bool FakeWindowOps::ScriptUsedUp() const {
    return FMessageBoxAnswers.empty() && FOpenAnswers.empty() && FSaveAnswers.empty() &&
           FModalSteps.empty();
}

// Leftovers are listed kind by kind, each in queue order. A cancelled file answer (nullopt) prints
// as "(cancel)".
std::string FakeWindowOps::UnusedScript() const {
    std::string out;
    for (TModalResult answer : FMessageBoxAnswers)
        out += std::string("message box answer ") + ToString(answer) + "; ";
    for (const auto& path : FOpenAnswers) out += "open-file answer " + path.value_or("(cancel)") + "; ";
    for (const auto& path : FSaveAnswers) out += "save-file answer " + path.value_or("(cancel)") + "; ";
    for (const auto& step : FModalSteps) out += "modal step for " + Demangle(step.Expected) + "; ";
    return out;
}

std::vector<std::string> FakeWindowOps::MessageTexts() const {
    std::vector<std::string> texts;
    for (const auto& box : MessageBoxes) texts.push_back(box.Text);
    return texts;
}

// Only OK/Cancel boxes consume a queued answer. A plain OK box answers Ok without touching the
// queue, so tests never script it.
TModalResult FakeWindowOps::MessageBox(const std::string& text, const std::string& title, TMsgIcon icon,
                                       TMsgButtons buttons, const TMsgOptions& options) {
    Calls.push_back("MessageBox " + title + ": " + text);
    TModalResult answer = TModalResult::Ok;
    if (buttons == TMsgButtons::OkCancel) {
        // Fail throws, so front() is never reached on an empty deque.
        if (FMessageBoxAnswers.empty()) Fail("unscripted OK/Cancel message box \"" + text + "\"");
        answer = FMessageBoxAnswers.front();
        FMessageBoxAnswers.pop_front();
    }
    MessageBoxes.push_back({text, title, icon, buttons, answer, options.Details, options.OkCaption});
    return answer;
}

// A nullopt answer stands for a cancelled dialog. It is recorded and returned unchanged, and the
// default extension is stored empty.
std::optional<std::string> FakeWindowOps::ChooseFileToOpen(const std::string& title,
                                                           const std::string& filter) {
    Calls.push_back("ChooseFileToOpen " + title);
    if (FOpenAnswers.empty()) Fail("unscripted open-file dialog \"" + title + "\"");
    auto answer = FOpenAnswers.front();
    FOpenAnswers.pop_front();
    FileDialogs.push_back({false, title, filter, "", answer});
    return answer;
}

std::optional<std::string> FakeWindowOps::ChooseFileToSave(const std::string& title,
                                                           const std::string& filter,
                                                           const std::string& defaultExt) {
    Calls.push_back("ChooseFileToSave " + title);
    if (FSaveAnswers.empty()) Fail("unscripted save-file dialog \"" + title + "\"");
    auto answer = FSaveAnswers.front();
    FSaveAnswers.pop_front();
    FileDialogs.push_back({true, title, filter, defaultExt, answer});
    return answer;
}

TModalResult FakeWindowOps::ShowModal(TDialog& dialog) {
    Calls.push_back(std::string("ShowModal ") + dialog.ClassName());
    // The index is kept instead of a reference because a step may call ShowModal for a nested
    // dialog. That pushes onto Modals and can reallocate the vector, but the index stays valid.
    const size_t index = Modals.size();  // steps may show nested dialogs
    Modals.push_back({dialog.ClassName(), dialog.Caption, TModalResult::None, 0});
    // Clearing the result first stops a result left from an earlier showing from ending the loop
    // before any step runs.
    dialog.ModalResult = TModalResult::None;
    FVisible.insert(&dialog);
    try {
        while (dialog.ModalResult == TModalResult::None) {
            if (FModalSteps.empty())
                Fail(std::string("the modal dialog ") + dialog.ClassName() +
                     " is open and no step is left");
            // The step is moved out and popped before it runs, so a nested ShowModal inside it
            // takes the following steps, not this one again.
            TQueuedStep step = std::move(FModalSteps.front());
            FModalSteps.pop_front();
            // The count rises before the step runs, so a step that throws is still counted.
            ++Modals[index].Steps;
            step.Run(dialog);
        }
    } catch (...) {
        FVisible.erase(&dialog);
        throw;
    }
    FVisible.erase(&dialog);
    Modals[index].Result = dialog.ModalResult;
    Calls.push_back(std::string("EndModal ") + dialog.ClassName() + " " + ToString(dialog.ModalResult));
    return dialog.ModalResult;
}

void FakeWindowOps::ShowNonModal(TDialog& dialog) {
    Calls.push_back(std::string("ShowNonModal ") + dialog.ClassName());
    FVisible.insert(&dialog);
}

void FakeWindowOps::Hide(TDialog& dialog) {
    Calls.push_back(std::string("Hide ") + dialog.ClassName());
    FVisible.erase(&dialog);
}

void FakeWindowOps::SetButtonCaption(TButtonId button, const std::string& caption) {
    Calls.push_back(std::string("SetButtonCaption ") + ToString(button) + " " + caption);
    ButtonCaptions[button] = caption;
}

void FakeWindowOps::SetButtonEnabled(TButtonId button, bool enabled) {
    Calls.push_back(std::string("SetButtonEnabled ") + ToString(button) + (enabled ? " true" : " false"));
    ButtonEnabled[button] = enabled;
}

void FakeWindowOps::SetTrayIconIndex(int index) {
    Calls.push_back("SetTrayIconIndex " + std::to_string(index));
    TrayIconIndexes.push_back(index);
}

void FakeWindowOps::SetWindowHeight(int pixels) {
    Calls.push_back("SetWindowHeight " + std::to_string(pixels));
    WindowHeights.push_back(pixels);
}

void FakeWindowOps::ShellOpen(const std::string& verb, const std::string& target,
                              std::function<void()> onFailure) {
    Calls.push_back("ShellOpen " + verb + " " + target);
    // The record notes whether this call failed. The failure callback runs synchronously, and only
    // when ShellOpenFails is set and a callback was given.
    ShellOpens.push_back({verb, target, ShellOpenFails});
    if (ShellOpenFails && onFailure) onFailure();
}

void FakeWindowOps::ShowDriveFolder(const std::string& folder) {
    Calls.push_back("ShowDriveFolder " + folder);
    DriveFolders.push_back(folder);
}

void FakeWindowOps::ShowNotice(const std::string& text) {
    Calls.push_back("ShowNotice " + text);
    Notices.push_back(text);
}

// Only this method and the drain in ProcessPendingEvents take the mutex, because posts may come
// from other threads.
void FakeWindowOps::PostToWindowThread(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(FPostedLock);
    FPosted.push_back(std::move(work));
}

// The order is clock, then OnProcessEvents, then posted work. A click played in the hook therefore
// sees the new time, and work posted by the hook runs in the same round.
void FakeWindowOps::ProcessPendingEvents() {
    Calls.push_back("ProcessPendingEvents");
    ++EventRounds;
    Ticks += TickStep;
    if (OnProcessEvents) OnProcessEvents();
    // The lock is held only while popping, not while running work. Work may therefore post more
    // work without deadlocking, and that work is picked up by this same loop.
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> lock(FPostedLock);
            if (FPosted.empty()) break;
            work = std::move(FPosted.front());
            FPosted.pop_front();
        }
        work();
    }
    // Example with TickStep 0 and no AdvanceTicks: each round sees Ticks equal to FLastEventTicks
    // and raises the counter, so the 100001st round in a row exceeds the default 100000 and fails.
    // The counter is reset before Fail, so a test that catches the error starts counting afresh.
    if (Ticks != FLastEventTicks) {
        FLastEventTicks = Ticks;
        FIdleEventRounds = 0;
    } else if (++FIdleEventRounds > MaxIdleEventRounds) {
        FIdleEventRounds = 0;
        Fail("window events keep running while the clock stands still");
    }
}

}  // namespace qd::test
