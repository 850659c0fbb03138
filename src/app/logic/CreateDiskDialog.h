#pragma once
// TfrmCreateDisk: the dialog that makes a new disk file from a drive name, a
// drive letter and a confirmed password.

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

    explicit TfrmCreateDisk(IWindowOps& windowOps);
    ~TfrmCreateDisk() override;
    const char* ClassName() const override { return "TfrmCreateDisk"; }

    TEdit edtDriveName;
    TComboBox cbxDriveLetter;
    TEdit edtPassword;

    // Fills the letter list with the free letters and preselects the first.
    void FormCreate();
    // The create flow: save dialog, password confirmation, creation.
    void btnOKClick();
    void btnCancelClick();

private:
    IWindowOps& FWindowOps;
};

}  // namespace qd
