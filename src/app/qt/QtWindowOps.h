#pragma once
// The window operations on Qt 6 Widgets: message boxes, file dialogs, the
// dialogs of the window logic shown as real widgets, the main window's
// buttons, tray icon and height, the desktop's "open", and the event loop.
//
// Tests (and the screenshot program) can pre-set the answers of message boxes
// and file dialogs: a pre-set answer is taken instead of showing the box, and
// every message box is recorded either way.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "app/logic/WindowOps.h"

class QMessageBox;
class QWidget;

namespace qd::qt {

class BoundDialog;

// What the main window offers the window operations.
class IMainView {
public:
    virtual ~IMainView() = default;
    virtual void SetButtonCaption(TButtonId button, const QString& caption) = 0;
    virtual void SetButtonEnabled(TButtonId button, bool enabled) = 0;
    virtual void SetTrayIconIndex(int index) = 0;
    virtual void SetWindowHeight(int pixels) = 0;
    virtual void ShowDriveFolder(const QString& folder) = 0;
    virtual void ShowNotice(const QString& text) = 0;
    virtual QWidget* Widget() = 0;
};

struct TShownMessage {
    std::string Text;
    std::string Title;
    TMsgIcon Icon;
    TMsgButtons Buttons;
    TModalResult Answer;
    std::string Details;
    std::string OkCaption;
};

// "Disk files (*.dsk)|*.dsk|All (*)|*" -> "Disk files (*.dsk);;All (*)": each
// description|pattern pair becomes one Qt filter; a description that does not
// already end with its patterns in brackets gets them appended (";" between
// patterns becomes a space). Empty: all files.
QString QtFileFilter(const std::string& filter);

// The message box as it is shown: text, title, icon and buttons, the details
// as informative text and the OK button's own caption when given; Enter
// presses OK, Esc and the close box press Cancel (or OK when it is the only
// button). The box is wide enough for its whole title, and its texts can be
// selected (a path or address can be copied from it).
QMessageBox* MakeMessageBox(const std::string& text, const std::string& title, TMsgIcon icon,
                            TMsgButtons buttons, QWidget* parent, const TMsgOptions& options = {});

class QtWindowOps : public IWindowOps {
public:
    QtWindowOps();
    ~QtWindowOps() override;

    void SetMainView(IMainView* view) { FMainView = view; }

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
    // Opens through xdg-open; a failure to start it or an exit status other
    // than 0 counts as failed.
    void ShellOpen(const std::string& verb, const std::string& target,
                   std::function<void()> onFailure = {}) override;
    void ShowDriveFolder(const std::string& folder) override;
    void ShowNotice(const std::string& text) override;
    void ProcessPendingEvents() override;
    uint64_t TickCount() override;
    void PostToWindowThread(std::function<void()> work) override;

    // Pre-set answers. While PresetMessageBoxes is true no message box is
    // shown: a box with only OK answers Ok, a box with OK and Cancel takes
    // the next of MessageAnswers (Cancel when none is left).
    bool PresetMessageBoxes = false;
    std::deque<TModalResult> MessageAnswers;
    // Each file dialog takes the next of these while any is left (nullopt:
    // cancelled); otherwise the real dialog is shown.
    std::deque<std::optional<std::string>> FileAnswers;
    // Replaces the desktop's "open" when set (it always works).
    std::function<void(const std::string& verb, const std::string& target)> ShellOpenHandler;
    // Replaces the desktop's "open" when set: answers whether the target
    // could be opened.
    std::function<bool(const std::string& verb, const std::string& target)> Opener;

    const std::vector<TShownMessage>& ShownMessages() const { return FShownMessages; }

    // The widget that shows a dialog right now (nullptr when none does).
    BoundDialog* WidgetOf(const TDialog& dialog) const;

private:
    QWidget* DialogParent() const;

    IMainView* FMainView = nullptr;
    std::vector<TShownMessage> FShownMessages;
    std::map<const TDialog*, BoundDialog*> FShown;
};

}  // namespace qd::qt
