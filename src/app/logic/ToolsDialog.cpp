/*
 * All three buttons go through WithOpenDisk: a file chooser, then a password loop that retries
 * after each failed open, then the operation on the open session. The chosen file name and
 * password are written into the shared context, so they stay there after the dialog. Password
 * change and repair install a TFormProgressCancel as the file system's progress handler. Their
 * result box tells apart success, a cancel by the user and any other failure.
 */
#include "app/logic/ToolsDialog.h"

#include "app/logic/Dialogs.h"
#include "app/logic/ProgressCancel.h"
#include "container/DriveSettings.h"
#include "container/RepairDisk.h"
#include "drive/SingleFile.h"
#include "engine/KeyRecord.h"
#include "engine/SingleFileSystem.h"
#include "platform/DriveLetters.h"

namespace qd {

TfrmTools::TfrmTools(IWindowOps& windowOps, TGlobalCtx& ctx)
    : TDialog(kCaption), FWindowOps(windowOps), FCtx(ctx) {}

void TfrmTools::WithOpenDisk(const std::function<void(TSingleFile&)>& operation) {
    auto path = FWindowOps.ChooseFileToOpen("", "");
    if (!path) return;
    FCtx.DiskFileName = *path;
    TfrmInputPassword password;
    TSingleFile session;
    for (;;) {
        // Cancelling the password dialog ends the loop without running the operation; a failed
        // open shows the reason and asks again.
        if (FWindowOps.ShowModal(password) != TModalResult::Ok) break;
        FCtx.DiskPassword = password.edtPassword.Text;
        if (session.Open(FCtx.DiskFileName, FCtx.DiskPassword)) {
            operation(session);
            break;
        }
        const int code = session.ErrorCode();
        // A password longer than kMaxPasswordLength gets the too-long reason instead of the reason
        // derived from the error code.
        FWindowOps.MessageBox("Connect Error", kTitle, TMsgIcon::Error, TMsgButtons::Ok,
                              {FCtx.DiskPassword.size() > size_t(kMaxPasswordLength)
                                   ? std::string(kPasswordTooLongReason)
                                   : OpenFailureReason(FCtx.DiskFileName, code)});
    }
}

void TfrmTools::btnChangeDriveInfoClick() {
    WithOpenDisk([this](TSingleFile& session) {
        TfrmDriveInfo info;
        info.edtDriveName.Text = session.GetDriveName();
        const std::string stored = session.GetDriveLetter();
        const std::string normal = NormalizeDriveLetter(stored);
        // A stored letter that does not normalize is shown as stored, so the user sees what the
        // file holds.
        info.cbxDriveLetter.Text = normal.empty() ? stored : normal;
        if (FWindowOps.ShowModal(info) != TModalResult::Ok) return;
        const std::string letter = NormalizeDriveLetter(info.cbxDriveLetter.Text);
        // The edited letter must normalize; otherwise nothing is written, and the reason is built
        // from the raw text.
        if (letter.empty()) {
            FWindowOps.MessageBox("Change Disk Setting Error.", kTitle, TMsgIcon::Error, TMsgButtons::Ok,
                                  {DriveLetterReason(info.cbxDriveLetter.Text)});
            return;
        }
        std::string text = BuildSettingsText(info.edtDriveName.Text, letter, true);
        if (session.WriteConfigText(text))
            FWindowOps.MessageBox("Change Disk Setting OK.", kTitle, TMsgIcon::Information, TMsgButtons::Ok);
        else
            FWindowOps.MessageBox("Change Disk Setting Error.", kTitle, TMsgIcon::Error, TMsgButtons::Ok);
    });
}

void TfrmTools::btnChangePasswordClick() {
    WithOpenDisk([this](TSingleFile& session) {
        TSingleFileSystem& fs = *session.FileSystem();
        TFormProgressCancel progress(FWindowOps);
        progress.Prepare("Change Password", "Changing...");
        // The handler is set before the new-password dialog; if that dialog is cancelled, the
        // progress window is never shown and the file is left as it was.
        fs.OnProgressCancel = progress.ProgressCancelEvent();
        TfrmInputNewPassword newPassword(FWindowOps);
        if (FWindowOps.ShowModal(newPassword) != TModalResult::Ok) return;
        // Checked before Show and ChangePassword, so an over-long password leaves the disk file as
        // it was.
        if (newPassword.edtPassword1.Text.size() > size_t(kMaxPasswordLength)) {
            FWindowOps.MessageBox("Change Password Error", kTitle, TMsgIcon::Error, TMsgButtons::Ok,
                                  {std::string(kPasswordTooLongReason) + " The disk file was not changed."});
            return;
        }
        progress.Show();
        bool ok = fs.ChangePassword(newPassword.edtPassword1.Text, "", "");
        FWindowOps.Hide(progress);
        // Success is checked first, so a Cancel click that came too late to stop the change still
        // reports Ok; only a failed change with the flag set counts as cancelled.
        if (ok)
            FWindowOps.MessageBox("Change Password Ok", kTitle, TMsgIcon::None, TMsgButtons::Ok);
        else if (progress.Cancelled())
            FWindowOps.MessageBox("Change Password Error", kTitle, TMsgIcon::Information, TMsgButtons::Ok,
                                  {kCancelledReason});
        else
            FWindowOps.MessageBox("Change Password Error", kTitle, TMsgIcon::Error, TMsgButtons::Ok,
                                  {"The password could not be changed; the disk file keeps the old one."});
    });
}

void TfrmTools::btnRepairFileClick() {
    WithOpenDisk([this](TSingleFile& session) {
        TSingleFileSystem& fs = *session.FileSystem();
        TFormProgressCancel progress(FWindowOps);
        progress.Prepare("Repair file", "Repairing...");
        fs.OnProgressCancel = progress.ProgressCancelEvent();
        progress.Show();
        std::string log;
        // RepairDisk fills log; on failure the log becomes the box's details, with a fixed text
        // when it is empty.
        bool ok = RepairDisk(fs, log);
        FWindowOps.Hide(progress);
        if (ok)
            FWindowOps.MessageBox("Repair Ok", kTitle, TMsgIcon::None, TMsgButtons::Ok);
        else if (progress.Cancelled())
            FWindowOps.MessageBox("Repair Error", kTitle, TMsgIcon::Information, TMsgButtons::Ok,
                                  {kCancelledReason});
        else
            FWindowOps.MessageBox("Repair Error", kTitle, TMsgIcon::Error, TMsgButtons::Ok,
                                  {log.empty() ? std::string("The disk file was not changed.") : log});
    });
}

}  // namespace qd
