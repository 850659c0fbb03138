#pragma once
// The window operations that the window logic needs, kept apart from any
// window toolkit. The desktop program implements IWindowOps on top of its
// toolkit and shows real widgets bound to the logic objects; the tests use a
// scripted fake that records every call and answers from pre-set queues.
//
// Dialogs and windows are plain logic objects (TDialog and its descendants)
// holding the texts of their fields, their button handlers and their modal
// result. The toolkit binding copies what the user typed into those fields
// before it calls a button handler, and re-reads them whenever the logic
// reports a change through OnChanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qd {

// How a modal dialog or a message box ended. None: the dialog is still open.
enum class TModalResult { None, Ok, Cancel };

enum class TMsgIcon {
    None,         // plain box
    Error,        // stop sign
    Warning,      // exclamation mark
    Question,     // question mark
    Information,  // "i" sign
};

enum class TMsgButtons {
    Ok,        // one OK button; the box always answers Ok
    OkCancel,  // OK and Cancel; closing the box answers Cancel
};

// What a message box shows besides its main text: the reason or details as
// its informative text (a second, smaller paragraph), and another caption
// for the OK button ("Disconnect anyway") when the question needs one.
struct TMsgOptions {
    TMsgOptions() = default;
    TMsgOptions(std::string details, std::string okCaption = {})
        : Details(std::move(details)), OkCaption(std::move(okCaption)) {}
    std::string Details;
    std::string OkCaption;
};

// The main window's buttons that the logic re-labels or enables.
enum class TButtonId { Connect, Create, Tools };

// How a dialog button is shown: its text ("&" marks the accelerator), whether
// Enter presses it (default) and whether Esc presses it (cancel).
struct TButtonInfo {
    const char* Caption;
    bool IsDefault;
    bool IsCancel;
};

// Widget state that the logic reads and writes.
struct TEdit {
    std::string Text;
};

struct TComboBox {
    std::vector<std::string> Items;
    std::string Text;  // editable: need not be one of Items
};

struct TLabel {
    std::string Caption;
};

struct TGauge {
    int MinValue = 0;
    int MaxValue = 100;
    int Progress = 0;
};

// Base of every dialog and window logic object. Not copyable: the toolkit
// binding keeps a reference to the object while its window exists.
class TDialog {
public:
    explicit TDialog(std::string caption) : Caption(std::move(caption)) {}
    virtual ~TDialog() {
        if (OnDestroyed) OnDestroyed(*this);
    }
    TDialog(const TDialog&) = delete;
    TDialog& operator=(const TDialog&) = delete;

    // The class name ("TfrmInputPassword"), for the binding and for logs.
    virtual const char* ClassName() const = 0;

    // Window caption.
    std::string Caption;
    // Set by the button handlers; a modal showing ends when it is not None.
    TModalResult ModalResult = TModalResult::None;
    // Called after the logic itself changed fields while the window may be
    // visible, so that the binding can refresh its widgets.
    std::function<void(TDialog&)> OnChanged;
    // Called when the logic object goes, so that a binding can take down a
    // window it still shows for it (a progress window left open when the work
    // ended with an error, say). Only the object's address may be used then.
    std::function<void(TDialog&)> OnDestroyed;

protected:
    void Changed() {
        if (OnChanged) OnChanged(*this);
    }
};

class IWindowOps {
public:
    virtual ~IWindowOps() = default;

    // Shows a message box and waits for it; answers the button pressed.
    virtual TModalResult MessageBox(const std::string& text, const std::string& title, TMsgIcon icon,
                                    TMsgButtons buttons, const TMsgOptions& options = {}) = 0;

    // File dialogs start in the user's home folder. filter is a list of "description|pattern" pairs joined by
    // "|" ("Disk files (*.dsk)|*.dsk"), empty for all files. defaultExt (no
    // dot) is appended to a typed name that has no extension. nullopt when
    // the user cancels. The save dialog asks before it hands back an
    // existing file (the usual "replace it?" question).
    virtual std::optional<std::string> ChooseFileToOpen(const std::string& title,
                                                        const std::string& filter) = 0;
    virtual std::optional<std::string> ChooseFileToSave(const std::string& title,
                                                        const std::string& filter,
                                                        const std::string& defaultExt) = 0;

    // Shows the dialog modally: sets its ModalResult to None, shows it with
    // its fields, and keeps it open until a button handler (or closing the
    // window, which counts as Cancel) sets a ModalResult other than None. The
    // dialog then disappears and the result is returned; its fields keep the
    // texts the user left in them.
    virtual TModalResult ShowModal(TDialog& dialog) = 0;
    // Shows the window and returns at once; Hide takes it away again. The
    // window object stays alive and can be shown again.
    virtual void ShowNonModal(TDialog& dialog) = 0;
    virtual void Hide(TDialog& dialog) = 0;

    // Main window.
    virtual void SetButtonCaption(TButtonId button, const std::string& caption) = 0;
    virtual void SetButtonEnabled(TButtonId button, bool enabled) = 0;
    virtual void SetTrayIconIndex(int index) = 0;  // 0 no drive mounted, 1 mounted
    virtual void SetWindowHeight(int pixels) = 0;

    // Asks the desktop shell to open a document, folder or web address with
    // the given verb ("open"), shown normally. When no program could open it,
    // onFailure runs on the window thread (possibly later, once the opener
    // has given up); nothing runs when it worked.
    virtual void ShellOpen(const std::string& verb, const std::string& target,
                           std::function<void()> onFailure = {}) = 0;

    // Main window: the folder of the connected drive, shown as selectable
    // text with an "Open folder" action ("" hides it), and a notice line
    // that says what went wrong or what was done ("" hides it).
    virtual void ShowDriveFolder(const std::string& folder) = 0;
    virtual void ShowNotice(const std::string& text) = 0;

    // Lets the window events that are waiting run (repaints, button clicks),
    // then returns. This is how windows stay responsive during long work on
    // the window thread.
    virtual void ProcessPendingEvents() = 0;

    // Milliseconds on a steady clock; only differences are meaningful.
    virtual uint64_t TickCount() = 0;

    // Hands work from another thread (the drive's) to the window thread: it
    // runs there when the window events are next processed. May be called
    // from any thread; returns at once.
    virtual void PostToWindowThread(std::function<void()> work) = 0;
};

}  // namespace qd
