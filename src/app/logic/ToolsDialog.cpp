#include "app/logic/ToolsDialog.h"

#include "app/logic/Dialogs.h"
#include "app/logic/DriveSettings.h"
#include "app/logic/ProgressCancel.h"
#include "drive/SingleFile.h"
#include "engine/SingleFileSystem.h"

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
        if (FWindowOps.ShowModal(password) != TModalResult::Ok) break;
        FCtx.DiskPassword = password.edtPassword.Text;
        if (session.Open(FCtx.DiskFileName, FCtx.DiskPassword)) {
            operation(session);
            break;
        }
        FWindowOps.MessageBox("Connect Error", kTitle, TMsgIcon::Error, TMsgButtons::Ok);
    }
}

void TfrmTools::btnChangeDriveInfoClick() {
    WithOpenDisk([this](TSingleFile& session) {
        TfrmDriveInfo info;
        info.edtDriveName.Text = session.GetDriveName();
        info.cbxDriveLetter.Text = session.GetDriveLetter();
        if (FWindowOps.ShowModal(info) != TModalResult::Ok) return;
        std::string text = BuildSettingsText(info.edtDriveName.Text, info.cbxDriveLetter.Text, true);
        if (session.WriteConfigText(text))
            FWindowOps.MessageBox("Change Disk Setting OK.", kTitle, TMsgIcon::Warning, TMsgButtons::Ok);
        else
            FWindowOps.MessageBox("Change Disk Setting Error.", kTitle, TMsgIcon::Error, TMsgButtons::Ok);
    });
}

void TfrmTools::btnChangePasswordClick() {
    WithOpenDisk([this](TSingleFile& session) {
        TSingleFileSystem& fs = *session.FileSystem();
        TFormProgressCancel progress(FWindowOps);
        progress.Prepare("Change Password", "Changing...");
        fs.OnProgressCancel = progress.ProgressCancelEvent();
        TfrmInputNewPassword newPassword(FWindowOps);
        if (FWindowOps.ShowModal(newPassword) != TModalResult::Ok) return;
        progress.Show();
        bool ok = fs.ChangePassword(newPassword.edtPassword1.Text, "", "");
        FWindowOps.Hide(progress);
        FWindowOps.MessageBox(ok ? "Change Password Ok" : "Change Password Error", kTitle, TMsgIcon::None,
                              TMsgButtons::Ok);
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
        bool ok = fs.Repair(log, true);
        FWindowOps.Hide(progress);
        FWindowOps.MessageBox(ok ? "Repair Ok" : "Repair Error", kTitle, TMsgIcon::None, TMsgButtons::Ok);
    });
}

}  // namespace qd
