/*
 * Declares one BoundDialog subclass per prompt, plus a general input box. Each holds a reference
 * to its own logic type beside the base's TDialog reference, and plain pointers to the widgets its
 * constructor creates as children of the dialog. Each overrides both Push and Pull.
 */
#pragma once
// The small prompts as widgets: password, drive letter, new password (typed
// twice) and the drive name and letter editor.

#include "app/logic/Dialogs.h"
#include "app/qt/BoundDialog.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace qd::qt {

class InputPasswordWidget : public BoundDialog {
public:
    InputPasswordWidget(TfrmInputPassword& logic, QWidget* parent);
    void Push() override;
    void Pull() override;

private:
    // The same object the base holds as a TDialog, typed so its fields and handlers are reachable.
    TfrmInputPassword& FForm;
    // Kept because Push re-captions it from the logic.
    QLabel* lblPassword;
    QLineEdit* edtPassword;
};

class InputDriveLetterWidget : public BoundDialog {
public:
    InputDriveLetterWidget(TfrmInputDriveLetter& logic, QWidget* parent);
    void Push() override;
    void Pull() override;

private:
    TfrmInputDriveLetter& FForm;
    QComboBox* cbxDriveLetter;
};

class InputNewPasswordWidget : public BoundDialog {
public:
    InputNewPasswordWidget(TfrmInputNewPassword& logic, QWidget* parent);
    void Push() override;
    void Pull() override;

private:
    TfrmInputNewPassword& FForm;
    QLineEdit* edtPassword1;
    QLineEdit* edtPassword2;
};

class DriveInfoWidget : public BoundDialog {
public:
    DriveInfoWidget(TfrmDriveInfo& logic, QWidget* parent);
    void Push() override;
    void Pull() override;

private:
    TfrmDriveInfo& FForm;
    QLineEdit* edtDriveName;
    QComboBox* cbxDriveLetter;
};

class InputBoxWidget : public BoundDialog {
public:
    InputBoxWidget(TInputBox& logic, QWidget* parent);
    void Push() override;
    void Pull() override;

private:
    TInputBox& FForm;
    // Kept so Push can set the prompt text from the logic.
    QLabel* lblPrompt;
    QLineEdit* edtValue;
};

}  // namespace qd::qt
