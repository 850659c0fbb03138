#include "app/logic/MainWindow.h"

#include <cstring>

#include "app/logic/Dialogs.h"
#include "app/logic/DriveSettings.h"
#include "drive/FileDisk.h"
#include "drive/SingleFile.h"

namespace qd {

TfrmMain::TfrmMain(IWindowOps& windowOps) : FWindowOps(windowOps) {}

TfrmMain::~TfrmMain() {
    if (FFileDisk) FormDestroy();
}

void TfrmMain::FormCreate() {
    FWindowOps.SetWindowHeight(kCollapsedHeight);
    SetConnectedState(false);
}

void TfrmMain::SetConnectedState(bool connected) {
    FConnectCaption = connected ? kDisconnectCaption : kConnectCaption;
    FWindowOps.SetButtonCaption(TButtonId::Connect, FConnectCaption);
    FWindowOps.SetButtonEnabled(TButtonId::Create, !connected);
    FWindowOps.SetButtonEnabled(TButtonId::Tools, !connected);
    FWindowOps.SetTrayIconIndex(connected ? 1 : 0);
}

void TfrmMain::btnConnectClick() {
    if (FConnectCaption == kConnectCaption)
        ConnectFlow();
    else
        DisconnectFlow();
}

void TfrmMain::ConnectFlow() {
    auto path = FWindowOps.ChooseFileToOpen(kOpenDialogTitle, "");
    if (path) {
        FCtx.DiskFileName = *path;
        bool result = false;
        {
            TfrmInputPassword password;
            TSingleFile session;
            for (;;) {
                if (FWindowOps.ShowModal(password) != TModalResult::Ok) break;
                FCtx.DiskPassword = password.edtPassword.Text;
                result = session.Open(FCtx.DiskFileName, FCtx.DiskPassword);
                if (result) {
                    FCtx.DriveLetter = session.GetDriveLetter();
                    FCtx.DriveName = session.GetDriveName();
                    if (IsDriveLetterUsed(FCtx.DriveLetter)) {
                        FWindowOps.MessageBox("Drive letter [" + FCtx.DriveLetter + "] has been used", kCaption,
                                              TMsgIcon::Error, TMsgButtons::Ok);
                        TfrmInputDriveLetter letter;
                        if (FWindowOps.ShowModal(letter) == TModalResult::Ok)
                            FCtx.DriveLetter = letter.cbxDriveLetter.Text;
                        else
                            result = false;
                    }
                    break;
                }
                FWindowOps.MessageBox("Connect Error", kCaption, TMsgIcon::Error, TMsgButtons::Ok);
            }
        }  // the checking session closes the container here
        if (result) {
            FFileDisk = std::make_unique<TFileDisk>(FCtx.DriveName, FCtx.DriveLetter, FCtx.DiskFileName,
                                                    FCtx.DiskPassword);
            FDriveEnded = std::make_shared<std::atomic<bool>>(false);
            FFileDisk->OnEnded = [ended = FDriveEnded] { ended->store(true); };
            FFileDisk->Start();
            SetConnectedState(true);
            // The drive's folder opens in the file manager once it is ready.
            // A mount that fails (no FUSE, the mount point is not a usable
            // folder) is reported and the window goes back to disconnected
            // rather than showing a drive that is not there.
            int error = FFileDisk->WaitMounted();
            if (error == 0) {
                FWindowOps.ShellOpen("open", FFileDisk->MountPoint());
            } else {
                std::string mountPoint = FFileDisk->MountPoint();
                DisconnectFlow();
                FWindowOps.MessageBox("The drive could not be mounted at " + mountPoint + ": " +
                                          std::strerror(error),
                                      kCaption, TMsgIcon::Error, TMsgButtons::Ok);
            }
        }
    }
    FWindowOps.ProcessPendingEvents();
}

void TfrmMain::ReleaseDrive(bool finalLineBreak) {
    FFileDisk->Stop();
    FFileDisk->WaitFor();
    FFileDisk.reset();  // closes the container
    TSingleFile session;
    if (session.Open(FCtx.DiskFileName, FCtx.DiskPassword))
        session.WriteConfigText(BuildSettingsText(FCtx.DriveName, FCtx.DriveLetter, finalLineBreak));
}

void TfrmMain::DisconnectFlow() {
    if (FFileDisk) ReleaseDrive(true);
    SetConnectedState(false);
    FWindowOps.ProcessPendingEvents();
}

void TfrmMain::CheckDriveEnded() {
    if (FFileDisk && FDriveEnded && FDriveEnded->load()) DisconnectFlow();
}

bool TfrmMain::FormCloseQuery() {
    if (FConnectCaption != kDisconnectCaption) return true;
    return FWindowOps.MessageBox("Quorrel disk will be closed.\r\nDo you want to continue?", kCaption,
                                 TMsgIcon::Question, TMsgButtons::OkCancel) == TModalResult::Ok;
}

void TfrmMain::FormDestroy() {
    if (!FFileDisk) return;
    ReleaseDrive(false);
    FWindowOps.ProcessPendingEvents();
}

void TfrmMain::btnCreateClick() {
    if (ShowCreateDialog) ShowCreateDialog(FCtx);
}

void TfrmMain::btnToolsClick() {
    if (ShowToolsDialog) ShowToolsDialog(FCtx);
}

void TfrmMain::btnLogClick() {
    FLogTag = FLogTag != 0 ? 0 : 1;
    FWindowOps.SetWindowHeight(FLogTag == 0 ? kCollapsedHeight : kExpandedHeight);
}

void TfrmMain::btnClearLogClick() { Log.clear(); }

void TfrmMain::btnHelpClick() { FWindowOps.ShellOpen("Open", HelpFile); }

void TfrmMain::Label4Click() { FWindowOps.ShellOpen("open", kWebAddress); }

}  // namespace qd
