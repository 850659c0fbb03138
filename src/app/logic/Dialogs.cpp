/*
 * Implements the small prompts and the two reason texts used in error messages. OK and Cancel on
 * each prompt only set ModalResult, except on the new-password prompt, which stays open on a
 * mismatch. The destructors wipe the password or value fields. OpenFailureReason maps the known
 * error codes first; for any other code it probes the file itself to tell a held, unreadable or
 * foreign file apart.
 */
#include "app/logic/Dialogs.h"

#include <algorithm>

#include <cerrno>
#include <cstring>

#include "drive/SingleFile.h"
#include "engine/KeyRecord.h"
#include "platform/DriveLetters.h"
#include "platform/File.h"
#include "platform/MountPoints.h"

namespace qd {

// Known codes return at once; every other code falls through to the exclusive-open probe below,
// and its errno picks the reason.
std::string OpenFailureReason(const std::string& diskFile, int code) {
    switch (code) {
        case kOpenInvalidPassword: return "The password is wrong.";
        case kOpenNotFound: return "The file does not exist: " + diskFile;
        case kOpenNoDataFolder: return "The disk file has no data folder and none could be made.";
        default: break;
    }
    TPlatformFile probe;
    if (!probe.Open(diskFile, true, TShareMode::Exclusive, false)) {
        // EWOULDBLOCK from the exclusive open is read as another program holding the file; the
        // holders are named only when FindOpenFile reports some.
        if (errno == EWOULDBLOCK) {
            const std::string holders = DescribeHolders(FindOpenFile(diskFile));
            return "The disk file is in use by another program" + (holders.empty() ? "" : ": " + holders) + ".";
        }
        return std::string("The file cannot be opened: ") + std::strerror(errno) + ".";
    }
    // The probe opened, so the file is reachable, and the session's failure is put down to the
    // file's content.
    return "The file is not a disk file, or it is damaged.";
}

// Checked in order: a text that does not normalize to a letter, then a letter that sorts before
// "D" (A, B or C), and any other letter is reported as taken at its mount point.
std::string DriveLetterReason(const std::string& typed) {
    const std::string letter = NormalizeDriveLetter(typed);
    if (letter.empty()) return "\"" + typed + "\" is not one letter from D to Z.";
    if (letter < "D") return "The letters A to C are not used; choose one from D to Z.";
    return "Another drive is connected at " + MountPointFor(letter) + ".";
}

// ---- TfrmInputPassword

TfrmInputPassword::TfrmInputPassword() : TDialog(kCaption) { lblPassword.Caption = kPasswordLabel; }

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
    // On a mismatch ModalResult is left unset, so the dialog stays open; both entries are wiped
    // before Changed() is called.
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

// Only the list is filled here; the text is left for the caller to set.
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
