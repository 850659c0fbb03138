#include "app/logic/Dialogs.h"

#include <algorithm>

#include "engine/KeyRecord.h"
#include "platform/DriveLetters.h"

namespace qd {

bool IsDriveLetterUsed(std::string& letter, const std::vector<std::string>& freeLetters) {
    for (char& c : letter)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return std::find(freeLetters.begin(), freeLetters.end(), letter) == freeLetters.end();
}

bool IsDriveLetterUsed(std::string& letter) { return IsDriveLetterUsed(letter, GetFreeDriveLetters()); }

// ---- TfrmInputPassword

TfrmInputPassword::TfrmInputPassword() : TDialog(kCaption) {}

TfrmInputPassword::~TfrmInputPassword() { WipeString(edtPassword.Text); }

void TfrmInputPassword::btnOKClick() { ModalResult = TModalResult::Ok; }

void TfrmInputPassword::btnCancelClick() { ModalResult = TModalResult::Cancel; }

// ---- TfrmInputDriveLetter

TfrmInputDriveLetter::TfrmInputDriveLetter() : TDialog(kCaption) { FormCreate(); }

void TfrmInputDriveLetter::FormCreate() {
    cbxDriveLetter.Items = GetFreeDriveLetters();
    cbxDriveLetter.Text = cbxDriveLetter.Items.empty() ? std::string() : cbxDriveLetter.Items.front();
}

void TfrmInputDriveLetter::btnOKClick() { ModalResult = TModalResult::Ok; }

void TfrmInputDriveLetter::btnCancelClick() { ModalResult = TModalResult::Cancel; }

// ---- TfrmInputNewPassword

TfrmInputNewPassword::TfrmInputNewPassword(IWindowOps& windowOps)
    : TDialog(kCaption), FWindowOps(windowOps) {}

TfrmInputNewPassword::~TfrmInputNewPassword() {
    WipeString(edtPassword1.Text);
    WipeString(edtPassword2.Text);
}

void TfrmInputNewPassword::btnOkClick() {
    if (edtPassword1.Text != edtPassword2.Text) {
        FWindowOps.MessageBox(kMismatchMessage, kMismatchTitle, TMsgIcon::Error, TMsgButtons::Ok);
        WipeString(edtPassword1.Text);
        WipeString(edtPassword2.Text);
        Changed();
        return;
    }
    ModalResult = TModalResult::Ok;
}

void TfrmInputNewPassword::btnCancelClick() { ModalResult = TModalResult::Cancel; }

// ---- TfrmDriveInfo

TfrmDriveInfo::TfrmDriveInfo() : TDialog(kCaption) { FormCreate(); }

void TfrmDriveInfo::FormCreate() { cbxDriveLetter.Items = GetFreeDriveLetters(); }

void TfrmDriveInfo::btnOkClick() { ModalResult = TModalResult::Ok; }

void TfrmDriveInfo::btnCancelClick() { ModalResult = TModalResult::Cancel; }

TInputBox::TInputBox(std::string caption, std::string prompt, std::string value)
    : TDialog(std::move(caption)) {
    lblPrompt.Caption = std::move(prompt);
    edtValue.Text = std::move(value);
}

TInputBox::~TInputBox() { WipeString(edtValue.Text); }

void TInputBox::btnOKClick() { ModalResult = TModalResult::Ok; }

void TInputBox::btnCancelClick() { ModalResult = TModalResult::Cancel; }

std::string FilePasswordCaption(const std::string& fileName) { return "Password for \"" + fileName + "\""; }

}  // namespace qd
