#pragma once
// The small dialogs that the connect, create and tools flows show: the
// password prompt, the drive-letter prompt, the new-password prompt with its
// two entries and the drive name and letter editor; and the drive-letter rule
// they share. None of them checks for empty entries: an empty password, name
// or letter is handed back as it is.

#include <string>
#include <vector>

#include "app/logic/WindowOps.h"

namespace qd {

// Why a session could not open a disk file, for the informative text of the
// error message: a wrong password, a missing file, a file in use by another
// program (named when it can be found), or a file that is not a disk file.
// code is TSingleFile::ErrorCode().
std::string OpenFailureReason(const std::string& diskFile, int code);
// The reason shown when a password is longer than the disk files take.
constexpr const char* kPasswordTooLongReason = "The password is longer than 32 characters.";
// The informative text of an operation the user cancelled.
constexpr const char* kCancelledReason = "Cancelled by the user; the disk file was not changed.";
// Why a drive letter cannot be used: not one letter, below D, or in use.
std::string DriveLetterReason(const std::string& typed);

// Password prompt. One object is shown again after each failed attempt, and
// its field still holds the last entry then. The entry takes at most
// kMaxPasswordLength characters.
class TfrmInputPassword : public TDialog {
public:
    static constexpr const char* kCaption = "Input Password";
    static constexpr const char* kPasswordLabel = "Password:";
    // The label of the prompt that confirms a new password.
    static constexpr const char* kConfirmLabel = "Password again:";
    static constexpr char kPasswordChar = '*';
    static constexpr TButtonInfo kOKButton{"&OK", true, false};
    static constexpr TButtonInfo kCancelButton{"Cancel", false, true};

    TfrmInputPassword();
    ~TfrmInputPassword() override;
    const char* ClassName() const override { return "TfrmInputPassword"; }

    TLabel lblPassword;
    TEdit edtPassword;

    void btnOKClick();
    void btnCancelClick();
};

// Drive-letter prompt, shown when the stored letter of a disk is in use.
class TfrmInputDriveLetter : public TDialog {
public:
    static constexpr const char* kCaption = "Select Drive Letter";
    static constexpr const char* kDriveLetterLabel = "Drive Letter:";
    static constexpr TButtonInfo kOKButton{"&OK", true, false};
    static constexpr TButtonInfo kCancelButton{"Cancel", false, true};

    // Runs FormCreate.
    TfrmInputDriveLetter();
    const char* ClassName() const override { return "TfrmInputDriveLetter"; }

    // The letters free when the dialog was created; the text is the first
    // of them (empty when none is free).
    TComboBox cbxDriveLetter;

    void FormCreate();
    void btnOKClick();
    void btnCancelClick();
};

// New-password prompt: the password is typed twice and accepted only when
// both entries agree. The caller reads the new password from edtPassword1.
class TfrmInputNewPassword : public TDialog {
public:
    static constexpr const char* kCaption = "Input New Password";
    static constexpr const char* kPassword1Label = "New Password";
    static constexpr const char* kPassword2Label = "Input again";
    static constexpr char kPasswordChar = '*';
    static constexpr TButtonInfo kOkButton{"Ok", false, false};
    static constexpr TButtonInfo kCancelButton{"Cancel", false, false};
    static constexpr const char* kMismatchMessage = "The passwords are not the same,input again.";
    static constexpr const char* kMismatchTitle = "Error";

    // windowOps shows the mismatch message; it must outlive the dialog.
    explicit TfrmInputNewPassword(IWindowOps& windowOps);
    ~TfrmInputNewPassword() override;
    const char* ClassName() const override { return "TfrmInputNewPassword"; }

    TEdit edtPassword1;
    TEdit edtPassword2;

    // Entries differ (case counts): error message, both entries emptied, the
    // dialog stays open. Otherwise the modal result is OK.
    void btnOkClick();
    void btnCancelClick();

private:
    IWindowOps& FWindowOps;
};

// Drive name and letter editor of the tools dialog. The caller fills both
// fields before showing it; the letter list only offers the free letters,
// the text may hold any letter.
class TfrmDriveInfo : public TDialog {
public:
    static constexpr const char* kCaption = "Change Disk Setting";
    static constexpr const char* kDriveNameLabel = "Drive Name:";
    static constexpr const char* kDriveLetterLabel = "Drive Letter";
    static constexpr TButtonInfo kOkButton{"OK", false, false};
    static constexpr TButtonInfo kCancelButton{"Cancel", false, false};

    // Runs FormCreate.
    TfrmDriveInfo();
    const char* ClassName() const override { return "TfrmDriveInfo"; }

    TEdit edtDriveName;
    TComboBox cbxDriveLetter;

    // Letter list := the free letters; the text is left empty.
    void FormCreate();
    void btnOkClick();
    void btnCancelClick();
};

// Text prompt for the password of a file that has a password of its own
// (asked when the drive opens such a file). The entry is masked.
class TInputBox : public TDialog {
public:
    static constexpr const char* kFilePasswordPrompt = "Enter password: ";
    static constexpr char kPasswordChar = '*';
    static constexpr TButtonInfo kOKButton{"OK", true, false};
    static constexpr TButtonInfo kCancelButton{"Cancel", false, true};

    TInputBox(std::string caption, std::string prompt, std::string value);
    ~TInputBox() override;
    const char* ClassName() const override { return "TInputBox"; }

    TLabel lblPrompt;
    TEdit edtValue;

    void btnOKClick();
    void btnCancelClick();
};

// The caption of the file-password prompt: Password for "<file name>".
std::string FilePasswordCaption(const std::string& fileName);

}  // namespace qd
