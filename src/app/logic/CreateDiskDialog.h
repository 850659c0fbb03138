#pragma once
// TfrmCreateDisk: the dialog that makes a new disk file from a drive name, a
// drive letter and a confirmed password. An existing file is replaced only
// after the user agreed, and never while a program holds it open (a
// connected disk file); the letter is stored as one upper-case letter.

#include <string>

#include "app/logic/WindowOps.h"

namespace qd {

class TfrmCreateDisk : public TDialog {
public:
    static constexpr const char* kCaption = "Create Quorrel Disk";
    static constexpr const char* kDriveNameLabel = "Drive Name:";
    static constexpr const char* kDriveLetterLabel = "Drive Letter:";
    static constexpr const char* kPasswordLabel = "Disk Password:";
    static constexpr TButtonInfo kOKButton{"&OK", true, false};
    static constexpr TButtonInfo kCancelButton{"Cancel", false, true};
    static constexpr const char* kSaveFilter = "Disk files (*.dsk)|*.dsk";
    static constexpr const char* kSaveDefaultExt = "dsk";
    static constexpr const char* kTitle = "Quorrel Disk";
    static constexpr const char* kReplaceCaption = "Replace";

    explicit TfrmCreateDisk(IWindowOps& windowOps);
    ~TfrmCreateDisk() override;
    const char* ClassName() const override { return "TfrmCreateDisk"; }

    TEdit edtDriveName;
    TComboBox cbxDriveLetter;
    TEdit edtPassword;

    // Fills the letter list with the free letters and preselects the first.
    void FormCreate();
    // The create flow: letter and password checked, save dialog, the replace
    // question for an existing file, password confirmation, creation.
    void btnOKClick();
    void btnCancelClick();

private:
    IWindowOps& FWindowOps;
};

}  // namespace qd
