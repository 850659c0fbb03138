/*
 * Drives the main window's connect and disconnect cycle. ConnectFlow checks the disk file with a
 * short-lived session inside a password loop and settles a free drive letter. It then starts a
 * TFileDisk, waits for the mount and shows the folder. ReleaseDrive stops and joins the drive,
 * removes a mount folder this connect created, and writes the settings text back through a new
 * session. The drive thread reaches the window through shared atomic flags and a per-file password
 * request posted to the window thread, so stopping the drive never waits on an unanswered prompt.
 */
#include "app/logic/MainWindow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "app/logic/Dialogs.h"
#include "container/DriveSettings.h"
#include "drive/FileDisk.h"
#include "drive/SingleFile.h"
#include "engine/KeyRecord.h"
#include "engine/SingleFileSystem.h"
#include "platform/DriveLetters.h"
#include "platform/MountPoints.h"
#include "platform/SecureMemory.h"

namespace qd {
namespace {

// One question for a file's password, shared by the drive thread that waits
// and the window thread that shows the prompt.
struct TFilePasswordRequest {
    // Guards every field below; both threads take it before reading or writing them.
    std::mutex Lock;
    std::condition_variable Answered;
    std::string FileName;
    std::string Password;
    // Starts true, so a request that is abandoned reads as cancelled.
    bool Cancel = true;
    bool Finished = false;
    // Set by the drive thread when it gives up; the window thread checks it before showing the
    // prompt.
    bool Abandoned = false;
    ~TFilePasswordRequest() { WipeString(Password); }
};

// Passwords of files with a password of their own that the user typed while
// this drive is connected, by file name. The drive opens a file again for
// every request, so without them the user would be asked on every read.
// Used on the drive thread only; wiped when the drive goes.
struct TFilePasswords {
    std::map<std::string, TSecureString> ByName;  // in secure memory (locked, not dumped)
    ~TFilePasswords() {
        for (auto& entry : ByName) WipeSecureString(entry.second);
    }
};

}  // namespace

TfrmMain::TfrmMain(IWindowOps& windowOps) : FWindowOps(windowOps) {}

// FormDestroy runs only while a drive is still attached, and it releases that drive.
TfrmMain::~TfrmMain() {
    if (FFileDisk) FormDestroy();
}

void TfrmMain::FormCreate() {
    FWindowOps.SetWindowHeight(kCollapsedHeight);
    SetConnectedState(false);
}

// The caption string doubles as the state: btnConnectClick and FormCloseQuery compare against it.
// Create and Tools stay disabled while connected.
void TfrmMain::SetConnectedState(bool connected) {
    FConnectCaption = connected ? kDisconnectCaption : kConnectCaption;
    FWindowOps.SetButtonCaption(TButtonId::Connect, FConnectCaption);
    FWindowOps.SetButtonEnabled(TButtonId::Create, !connected);
    FWindowOps.SetButtonEnabled(TButtonId::Tools, !connected);
    FWindowOps.SetTrayIconIndex(connected ? 1 : 0);
}

// Disconnecting happens only after the user accepts the warning about files still open on the
// drive.
void TfrmMain::btnConnectClick() {
    if (FConnectCaption == kConnectCaption)
        ConnectFlow();
    else if (ConfirmOpenFiles(false))
        DisconnectFlow();
}

// Nothing is logged or shown unless DetachDeadMount reports that it detached something at the
// letter's mount point.
void TfrmMain::DetachDeadMountFor(const std::string& letter) {
    if (letter.empty()) return;
    const std::string folder = MountPointFor(letter);
    if (!DetachDeadMount(folder)) return;
    const std::string note = "A drive left at " + folder + " by a program that ended was detached.";
    Log += note + "\n";
    FWindowOps.ShowNotice(note);
}

void TfrmMain::ConnectFlow() {
    FWindowOps.ShowNotice("");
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
                    const std::string stored = session.GetDriveLetter();
                    FCtx.DriveLetter = NormalizeDriveLetter(stored);
                    FCtx.DriveName = session.GetDriveName();
                    // The dead mount is detached before the in-use check, so a drive left by an
                    // ended program is cleared first.
                    DetachDeadMountFor(FCtx.DriveLetter);
                    // When the stored letter does not normalize, the raw stored text is shown, so
                    // the message names what the file holds.
                    std::string shown = FCtx.DriveLetter.empty() ? stored : FCtx.DriveLetter;
                    // Repeats until the letter is valid and free. Cancelling the letter prompt
                    // clears result, and the break below leaves the password loop in both cases.
                    while (FCtx.DriveLetter.empty() || IsDriveLetterUsed(FCtx.DriveLetter)) {
                        FWindowOps.MessageBox("Drive letter [" + shown + "] has been used", kCaption,
                                              TMsgIcon::Error, TMsgButtons::Ok, {DriveLetterReason(shown)});
                        TfrmInputDriveLetter letter;
                        if (FWindowOps.ShowModal(letter) != TModalResult::Ok) {
                            result = false;
                            break;
                        }
                        shown = letter.cbxDriveLetter.Text;
                        FCtx.DriveLetter = NormalizeDriveLetter(shown);
                        DetachDeadMountFor(FCtx.DriveLetter);
                    }
                    break;
                }
                        // Reached only when Open failed. A password over the length limit is
                        // reported as such rather than by the error code, and the loop then shows
                        // the password prompt again.
                        const int code = session.ErrorCode();
                const std::string reason = FCtx.DiskPassword.size() > size_t(kMaxPasswordLength)
                                               ? kPasswordTooLongReason
                                               : OpenFailureReason(FCtx.DiskFileName, code);
                FWindowOps.MessageBox("Connect Error", kCaption, TMsgIcon::Error, TMsgButtons::Ok, {reason});
                    }
        }  // the checking session closes the container here
        if (result) {
            FMountPoint = MountPointFor(FCtx.DriveLetter);
            struct stat st;
            // Records whether the mount folder was absent before this connect, so ReleaseDrive
            // removes only a folder that this connect made.
            FMadeMountFolder = ::stat(FMountPoint.c_str(), &st) != 0 && errno == ENOENT;
            FFileDisk = std::make_unique<TFileDisk>(FCtx.DriveName, FCtx.DriveLetter, FCtx.DiskFileName,
                                                    FCtx.DiskPassword);
            // Fresh flags for each connect; the lambdas hold their own shared copies, so they stay
            // valid whatever happens to the member pointers.
            FDriveEnded = std::make_shared<std::atomic<bool>>(false);
            FFileDisk->OnEnded = [ended = FDriveEnded] { ended->store(true); };
            FDriveStopping = std::make_shared<std::atomic<bool>>(false);
            // The password hook is attached before Start, so it is in place when the drive begins
            // serving files.
            AttachFilePasswordPrompt(*FFileDisk);
            FFileDisk->Start();
            SetConnectedState(true);
            // The drive's folder is shown in the window and opens in the file
            // manager once it is ready. A mount that fails (no FUSE, the mount
            // point is not a usable folder) is reported and the window goes
            // back to disconnected rather than showing a drive that is not there.
            int error = FFileDisk->WaitMounted();
            if (error == 0) {
                FWindowOps.ShowDriveFolder(FMountPoint);
                OpenTarget("open", FMountPoint, "The folder could not be opened; the drive is at ");
            } else {
                // The mount point is read first, because DisconnectFlow destroys FFileDisk.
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

void TfrmMain::OpenTarget(const std::string& verb, const std::string& target, const std::string& what) {
    // The ShellOpen callback may run after the window is gone; the weak pointer lets it show its
    // notice only while FAlive still lives.
    std::weak_ptr<int> alive = FAlive;
    IWindowOps* ops = &FWindowOps;
    FWindowOps.ShellOpen(verb, target, [alive, ops, text = what + target] {
        if (alive.lock()) ops->ShowNotice(text);
    });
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
        // A remembered password is handed back unless it is the one just tried. For example, with
        // "abc" remembered, a call carrying "" returns "abc", and a later call carrying "abc"
        // means it failed, so the user is asked.
        if (remembered != known->ByName.end() && std::string_view(remembered->second) != password) {
            password.assign(remembered->second.data(), remembered->second.size());
            cancel = false;
            return;
        }
        // The request is shared, so it outlives whichever of the drive and window threads finishes
        // last.
        auto request = std::make_shared<TFilePasswordRequest>();
        request->FileName = fileName;
        // The tried password pre-fills the prompt.
        request->Password = password;
        ops->PostToWindowThread([ops, request] {
            {
                std::lock_guard<std::mutex> lock(request->Lock);
                if (request->Abandoned) return;
            }
            TInputBox box(FilePasswordCaption(request->FileName), TInputBox::kFilePasswordPrompt,
                          request->Password);
            const bool ok = ops->ShowModal(box) == TModalResult::Ok;
            // The lock is taken only after the modal closes, so the drive thread can keep checking
            // the stop flag while the box is open.
            std::lock_guard<std::mutex> lock(request->Lock);
            request->Password = box.edtValue.Text;
            request->Cancel = !ok;
            request->Finished = true;
            request->Answered.notify_all();
        });
        std::unique_lock<std::mutex> lock(request->Lock);
        // The 50 ms timed waits let the loop notice the stop flag. Checking Finished again after
        // each wake covers both timeouts and spurious wakeups.
        while (!request->Finished) {
            // Stopping the drive waits for this thread: give up rather than
            // hold the unmount until somebody answers.
            if (stopping->load()) {
                // Marking the request abandoned under the lock makes the window thread skip a
                // prompt it has not shown yet; an answer from a prompt already open is never read.
                request->Abandoned = true;
                cancel = true;
                return;
            }
            request->Answered.wait_for(lock, std::chrono::milliseconds(50));
        }
        password = request->Password;
        cancel = request->Cancel;
        // Only accepted answers are remembered, and they are kept in secure memory.
        if (!cancel) known->ByName[fileName] = MakeSecureString(password);
    };
}

// Order matters: the stop flag comes first so that a pending password prompt gives up, then Stop
// and WaitFor end the drive thread before the reset closes the container. A new session then
// writes the settings; if that open fails, nothing is written. FFileDisk must be set on entry.
void TfrmMain::ReleaseDrive(bool finalLineBreak) {
    if (FDriveStopping) FDriveStopping->store(true);
    FFileDisk->Stop();
    FFileDisk->WaitFor();
    FFileDisk.reset();  // closes the container
    // The folder this connect made goes again; rmdir keeps one that is not
    // empty (or that something else mounted on meanwhile).
    if (FMadeMountFolder && !FMountPoint.empty()) ::rmdir(FMountPoint.c_str());
    FMadeMountFolder = false;
    TSingleFile session;
    if (session.Open(FCtx.DiskFileName, FCtx.DiskPassword))
        session.WriteConfigText(BuildSettingsText(FCtx.DriveName, FCtx.DriveLetter, finalLineBreak));
}

void TfrmMain::DisconnectFlow() {
    if (FFileDisk) ReleaseDrive(true);
    SetConnectedState(false);
    FWindowOps.ShowDriveFolder("");
    FWindowOps.ShowNotice("");
    FWindowOps.ProcessPendingEvents();
}

// Returns true when there is no drive or nothing is open below its mount point; otherwise it
// returns true only when the user chooses OK on the warning.
bool TfrmMain::ConfirmOpenFiles(bool closing) {
    if (!FFileDisk) return true;
    const TOpenFiles open = FindOpenFilesBelow(FFileDisk->MountPoint());
    if (open.Count == 0) return true;
    const std::string holders = DescribeHolders(open);
    std::string details = "Programs using them: " + (holders.empty() ? std::string("unknown") : holders) + ". ";
    details += closing ? "Closing Quorrel Disk disconnects the drive: they lose access to the files, and what they "
                         "have not saved yet is lost."
                       : "Disconnecting now takes the files away from them: what they have not saved yet is lost.";
    return FWindowOps.MessageBox(OpenFilesText(open.Count) + " on the drive at " + FFileDisk->MountPoint() + ".",
                                 kCaption, TMsgIcon::Warning, TMsgButtons::OkCancel,
                                 {details, kDisconnectAnywayCaption}) == TModalResult::Ok;
}

// Polled: disconnects once the drive has reported through OnEnded that it ended.
void TfrmMain::CheckDriveEnded() {
    if (FFileDisk && FDriveEnded && FDriveEnded->load()) DisconnectFlow();
}

bool TfrmMain::FormCloseQuery() {
    if (FConnectCaption != kDisconnectCaption) return true;
    // When files are open, the open-files warning replaces the generic close question.
    if (FFileDisk && FindOpenFilesBelow(FFileDisk->MountPoint()).Count > 0) return ConfirmOpenFiles(true);
    return FWindowOps.MessageBox("Quorrel disk will be closed.\r\nDo you want to continue?", kCaption,
                                 TMsgIcon::Question, TMsgButtons::OkCancel) == TModalResult::Ok;
}

void TfrmMain::FormDestroy() {
    if (!FFileDisk) return;
    // Writes the settings without the final line break, unlike DisconnectFlow.
    ReleaseDrive(false);
    FWindowOps.ProcessPendingEvents();
}

// Either dialog runs only when its callback has been set.
void TfrmMain::btnCreateClick() {
    if (ShowCreateDialog) ShowCreateDialog(FCtx);
}

void TfrmMain::btnToolsClick() {
    if (ShowToolsDialog) ShowToolsDialog(FCtx);
}

// FLogTag toggles between 0 and 1 and picks the collapsed or expanded window height.
void TfrmMain::btnLogClick() {
    FLogTag = FLogTag != 0 ? 0 : 1;
    FWindowOps.SetWindowHeight(FLogTag == 0 ? kCollapsedHeight : kExpandedHeight);
}

void TfrmMain::btnClearLogClick() { Log.clear(); }

void TfrmMain::btnHelpClick() { OpenTarget("Open", HelpFile, "The help page could not be opened: "); }

void TfrmMain::Label4Click() { OpenTarget("open", kWebAddress, "The web site could not be opened: "); }

void TfrmMain::btnOpenFolderClick() {
    if (!Connected() || FMountPoint.empty()) return;
    OpenTarget("open", FMountPoint, "The folder could not be opened; the drive is at ");
}

}  // namespace qd
