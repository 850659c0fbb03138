/*
 * Runs the create-disk dialog. The constructor fills in the drive name and the free letters.
 * btnOKClick then takes the user through choosing the file, the replace question, a second
 * password entry and the letter and length checks, and only after all of them does CreateDiskFile
 * write the disk. Every step that stops the flow sets ModalResult to Cancel, and only a created
 * disk gives OK. The password field is wiped when the dialog is destroyed.
 */
#include "app/logic/CreateDiskDialog.h"

#include "container/CreateDisk.h"
#include "app/logic/Dialogs.h"
#include "container/DriveSettings.h"
#include <cerrno>

#include "engine/KeyRecord.h"
#include "platform/DriveLetters.h"
#include "platform/File.h"
#include "platform/MountPoints.h"

namespace qd {

// FormCreate runs after the default name is set, so a new dialog opens with a name and, when any
// letter is free, the first free letter.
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
    if (FileExists(*path)) {
        // A connected disk file (held open by a drive) is never replaced.
        TPlatformFile probe;
        // Only an exclusive open that fails with EWOULDBLOCK is taken as the file being held by
        // another program; any other open failure falls through to the replace question.
        if (!probe.Open(*path, true, TShareMode::Exclusive, false) && errno == EWOULDBLOCK) {
            const std::string holders = DescribeHolders(FindOpenFile(*path));
            FWindowOps.MessageBox("Create error.", kTitle, TMsgIcon::Error, TMsgButtons::Ok,
                                  {"The file " + *path + " is in use by another program" +
                                   (holders.empty() ? "" : ": " + holders) + "; it was not replaced."});
            ModalResult = TModalResult::Cancel;
            return;
        }
        probe.Close();
        if (FWindowOps.MessageBox(*path + " already exists.\r\nDo you want to replace it?", kTitle,
                                  TMsgIcon::Warning, TMsgButtons::OkCancel,
                                  {"Everything it holds is lost.", kReplaceCaption}) != TModalResult::Ok) {
            ModalResult = TModalResult::Cancel;
            return;
        }
    }
    bool confirmed = false;
    {
        TfrmInputPassword confirm;
        confirm.lblPassword.Caption = TfrmInputPassword::kConfirmLabel;
        // The confirm prompt is shown again after each mismatch until the two entries agree or the
        // user cancels, and cancelling ends the whole create flow.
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
    // A letter or password the disk file cannot take ends the dialog with
    // the reason.
    const std::string letter = NormalizeDriveLetter(cbxDriveLetter.Text);
    // The letter and length checks come only after the file and the confirmation. An empty
    // normalized letter takes precedence over a too-long password in the reason shown.
    if (letter.empty() || edtPassword.Text.size() > size_t(kMaxPasswordLength)) {
        FWindowOps.MessageBox("Create error.", kTitle, TMsgIcon::Error, TMsgButtons::Ok,
                              {letter.empty() ? DriveLetterReason(cbxDriveLetter.Text)
                                              : std::string(kPasswordTooLongReason)});
        ModalResult = TModalResult::Cancel;
        return;
    }
    // The normalized letter is written back, so the combo box holds exactly what CreateDiskFile
    // receives.
    cbxDriveLetter.Text = letter;
    std::string error;
    switch (CreateDiskFile(*path, edtPassword.Text, edtDriveName.Text, letter, &error)) {
        case TCreateDiskOutcome::Created:
            FWindowOps.MessageBox("Create ok.", kTitle, TMsgIcon::None, TMsgButtons::Ok);
            ModalResult = TModalResult::Ok;
            return;
        case TCreateDiskOutcome::CreateError:
            FWindowOps.MessageBox("Create error.", kTitle, TMsgIcon::Error, TMsgButtons::Ok, {error});
            break;
        // ConfigError shows no message here and ends with Cancel, like CreateError.
        case TCreateDiskOutcome::ConfigError:
            break;
    }
    ModalResult = TModalResult::Cancel;
}

}  // namespace qd
