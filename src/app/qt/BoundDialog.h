#pragma once
// A Qt dialog bound to one logic dialog object (TDialog). The widget copies
// the logic's fields into its widgets (Push) and what the user typed back into
// the logic (Pull); a button runs the logic's own handler between the two, so
// the logic decides whether the dialog closes and with which result.

#include <functional>

#include <QDialog>

#include "app/logic/WindowOps.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace qd::qt {

class BoundDialog : public QDialog {
public:
    BoundDialog(TDialog& logic, QWidget* parent);

    TDialog& Logic() { return FLogic; }

    // Logic fields -> widgets, and back.
    virtual void Push();
    virtual void Pull() {}

    // Runs a logic handler: fields pulled first, pushed after, and the dialog
    // ends when the handler left a modal result. An error the handler raises
    // is shown in a message box (the work it interrupted is over).
    void Run(const std::function<void()>& handler);

    // Shows the dialog modally until the logic sets a modal result; closing
    // the window counts as Cancel.
    TModalResult RunModal();

    // A push button wired to a logic handler, with the text, Enter (default)
    // and Esc (cancel) roles of `info`.
    QPushButton* AddButton(const TButtonInfo& info, const char* objectName, std::function<void()> handler);

    // Makes the size fixed at what the layout asks for.
    void FixSize();

    // What Esc (and reject) runs in a dialog without a cancel button.
    void SetCancelHandler(std::function<void()> handler) { FCancelHandler = std::move(handler); }

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    TDialog& FLogic;
    std::function<void()> FCancelHandler;
    bool FInModal = false;
};

// The password fields of the dialogs show "*" for each character and take at
// most 32 characters (what a disk file's key record holds).
void MakePasswordField(QLineEdit* edit);

// Editable drop-down lists of drive letters ("cbxDriveLetter"). The entry
// takes one letter and shows it in upper case; it is handed to the logic in
// upper case.
QComboBox* MakeLetterList(QWidget* parent);
void PushCombo(QComboBox* combo, const TComboBox& logic);
void PullCombo(const QComboBox* combo, TComboBox& logic);

// Runs a handler of the logic; an error it raises is reported (ReportError)
// and never thrown through the toolkit.
void RunGuarded(QWidget* parent, const std::function<void()>& handler);

// Shows a raised error's message the way the program reports errors: a
// message box titled "Quorrel Disk" with the error icon, through the window
// operations in use (so tests see it like any other message).
void ReportError(QWidget* parent, const char* message);

}  // namespace qd::qt
