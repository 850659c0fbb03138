#include "app/logic/CreateDiskDialog.h"

#include "app/logic/CreateDisk.h"
#include "app/logic/Dialogs.h"
#include "app/logic/DriveSettings.h"
#include "engine/KeyRecord.h"
#include "platform/DriveLetters.h"

namespace qd {

TfrmCreateDisk::TfrmCreateDisk(IWindowOps& windowOps) : TDialog(kCaption), FWindowOps(windowOps) {
    edtDriveName.Text = kDefaultDriveName;
    FormCreate();
}

TfrmCreateDisk::~TfrmCreateDisk() { WipeString(edtPassword.Text); }

void TfrmCreateDisk::FormCreate() {
    cbxDriveLetter.Items = GetFreeDriveLetters();
    cbxDriveLetter.Text = cbxDriveLetter.Items.empty() ? std::string() : cbxDriveLetter.Items.front();
}

void TfrmCreateDisk::btnCancelClick() { ModalResult = TModalResult::Cancel; }

void TfrmCreateDisk::btnOKClick() {
    auto path = FWindowOps.ChooseFileToSave("", kSaveFilter, kSaveDefaultExt);
    if (!path) {
        ModalResult = TModalResult::Cancel;
        return;
    }
    bool confirmed = false;
    {
        TfrmInputPassword confirm;
        for (;;) {
            if (FWindowOps.ShowModal(confirm) != TModalResult::Ok) break;
            if (confirm.edtPassword.Text == edtPassword.Text) {
                confirmed = true;
                break;
            }
            FWindowOps.MessageBox("Password error", kTitle, TMsgIcon::Error, TMsgButtons::Ok);
        }
    }
    if (!confirmed) {
        ModalResult = TModalResult::Cancel;
        return;
    }
    switch (CreateDiskFile(*path, edtPassword.Text, edtDriveName.Text, cbxDriveLetter.Text)) {
        case TCreateDiskOutcome::Created:
            FWindowOps.MessageBox("Create ok.", kTitle, TMsgIcon::None, TMsgButtons::Ok);
            ModalResult = TModalResult::Ok;
            return;
        case TCreateDiskOutcome::CreateError:
            FWindowOps.MessageBox("Create error.", kTitle, TMsgIcon::Error, TMsgButtons::Ok);
            break;
        case TCreateDiskOutcome::ConfigError:
            break;
    }
    ModalResult = TModalResult::Cancel;
}

}  // namespace qd
