#include "app/logic/MainWindow.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "app/logic/Dialogs.h"
#include "app/logic/DriveSettings.h"
#include "drive/FileDisk.h"
#include "drive/SingleFile.h"
#include "engine/KeyRecord.h"
#include "engine/SingleFileSystem.h"

namespace qd {
namespace {

// One question for a file's password, shared by the drive thread that waits
// and the window thread that shows the prompt.
struct TFilePasswordRequest {
    std::mutex Lock;
    std::condition_variable Answered;
    std::string FileName;
    std::string Password;
    bool Cancel = true;
    bool Finished = false;
    bool Abandoned = false;
    ~TFilePasswordRequest() { WipeString(Password); }
};

// Passwords of files with a password of their own that the user typed while
// this drive is connected, by file name. The drive opens a file again for
// every request, so without them the user would be asked on every read.
// Used on the drive thread only; wiped when the drive goes.
struct TFilePasswords {
    std::map<std::string, std::string> ByName;
    ~TFilePasswords() {
        for (auto& entry : ByName) WipeString(entry.second);
    }
};

}  // namespace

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
            FDriveStopping = std::make_shared<std::atomic<bool>>(false);
            AttachFilePasswordPrompt(*FFileDisk);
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

void TfrmMain::AttachFilePasswordPrompt(TFileDisk& disk) {
    TSingleFileSystem* fs = disk.Session().FileSystem();
    if (!fs) return;
    IWindowOps* ops = &FWindowOps;
    auto known = std::make_shared<TFilePasswords>();
    fs->OnPassword = [ops, stopping = FDriveStopping, known](TSingleFileSystem&, const std::string& fileName,
                                                             std::string& password, bool& cancel) {
        // A password typed before is tried first; asked again with that very
        // password, it no longer fits and the user is asked.
        auto remembered = known->ByName.find(fileName);
        if (remembered != known->ByName.end() && remembered->second != password) {
            password = remembered->second;
            cancel = false;
            return;
        }
        auto request = std::make_shared<TFilePasswordRequest>();
        request->FileName = fileName;
        request->Password = password;
        ops->PostToWindowThread([ops, request] {
            {
                std::lock_guard<std::mutex> lock(request->Lock);
                if (request->Abandoned) return;
            }
            TInputBox box(FilePasswordCaption(request->FileName), TInputBox::kFilePasswordPrompt,
                          request->Password);
            const bool ok = ops->ShowModal(box) == TModalResult::Ok;
            std::lock_guard<std::mutex> lock(request->Lock);
            request->Password = box.edtValue.Text;
            request->Cancel = !ok;
            request->Finished = true;
            request->Answered.notify_all();
        });
        std::unique_lock<std::mutex> lock(request->Lock);
        while (!request->Finished) {
            // Stopping the drive waits for this thread: give up rather than
            // hold the unmount until somebody answers.
            if (stopping->load()) {
                request->Abandoned = true;
                cancel = true;
                return;
            }
            request->Answered.wait_for(lock, std::chrono::milliseconds(50));
        }
        password = request->Password;
        cancel = request->Cancel;
        if (!cancel) known->ByName[fileName] = password;
    };
}

void TfrmMain::ReleaseDrive(bool finalLineBreak) {
    if (FDriveStopping) FDriveStopping->store(true);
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
