#pragma once
// TfrmMain: the program's main window as logic over the window operations:
// connect (password loop, drive-letter clash, a dead mount left by a crash
// detached), disconnect (a question while files are open on the drive,
// settings written back, the mount folder it made removed), close query,
// exit, the create and tools dialogs, help, log area and tray icon state.
// While connected the window shows the drive's folder; an opener that fails
// (folder, help page, web site) is reported in the window's notice line with
// the path or address.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/logic/GlobalCtx.h"
#include "app/logic/WindowOps.h"

namespace qd {

class TFileDisk;

class TfrmMain {
public:
    static constexpr const char* kCaption = "Quorrel Disk";
    static constexpr const char* kConnectCaption = "&Connect";
    static constexpr const char* kDisconnectCaption = "&Disconnect";
    static constexpr const char* kOpenDialogTitle = "Connect Quorrel Disk";
    static constexpr const char* kOpenFolderCaption = "&Open folder";
    static constexpr const char* kDisconnectAnywayCaption = "Disconnect anyway";
    static constexpr int kCollapsedHeight = 170;
    static constexpr int kExpandedHeight = 475;
    // The product web site behind the link label: shown as its host name
    // after the scheme label.
    static constexpr const char* kWebScheme = "https://";
    static constexpr const char* kWebHost = "quorrel-disk.example.org";
    static constexpr const char* kWebAddress = "https://quorrel-disk.example.org/";

    explicit TfrmMain(IWindowOps& windowOps);
    ~TfrmMain();
    TfrmMain(const TfrmMain&) = delete;
    TfrmMain& operator=(const TfrmMain&) = delete;

    void FormCreate();
    void btnConnectClick();
    // Answers whether the window may close.
    bool FormCloseQuery();
    void FormDestroy();
    void btnLogClick();
    void btnClearLogClick();
    void btnHelpClick();
    void Label4Click();
    // Opens the connected drive's folder in the file manager.
    void btnOpenFolderClick();

    // Dialogs of their own: the toolkit binding shows them (they need the
    // window operations only through the objects made here).
    std::function<void(TGlobalCtx&)> ShowCreateDialog;
    std::function<void(TGlobalCtx&)> ShowToolsDialog;
    void btnCreateClick();
    void btnToolsClick();

    // Called regularly on the window thread: when the drive ended without a
    // disconnect (unmounted from outside), the window returns to the
    // disconnected state and writes the settings back.
    void CheckDriveEnded();

    // Where the help page lives (beside the program).
    std::string HelpFile;
    // The log area's text (the binding keeps it in step with its widget).
    std::string Log;

    const std::string& ConnectCaption() const { return FConnectCaption; }
    bool Connected() const { return FConnectCaption == kDisconnectCaption; }
    int LogTag() const { return FLogTag; }
    TGlobalCtx& Ctx() { return FCtx; }
    TFileDisk* FileDisk() { return FFileDisk.get(); }

private:
    void ConnectFlow();
    void DisconnectFlow();
    // Stops the drive, waits for it, closes it and writes the settings back.
    void ReleaseDrive(bool finalLineBreak);
    void SetConnectedState(bool connected);
    // While files are open on the drive: asks whether to disconnect anyway
    // (closing says so); true when there are none or the user agreed.
    bool ConfirmOpenFiles(bool closing);
    // Opens a target; a failure shows `what` and the target in the notice.
    void OpenTarget(const std::string& verb, const std::string& target, const std::string& what);
    // Detaches a dead mount at the letter's folder, saying so.
    void DetachDeadMountFor(const std::string& letter);
    // Files with a password of their own: the drive thread asks through a
    // prompt on the window thread and waits for the answer, or gives up
    // (cancel) when the drive is being stopped.
    void AttachFilePasswordPrompt(TFileDisk& disk);

    IWindowOps& FWindowOps;
    TGlobalCtx FCtx;
    std::unique_ptr<TFileDisk> FFileDisk;
    std::shared_ptr<std::atomic<bool>> FDriveEnded;
    std::shared_ptr<std::atomic<bool>> FDriveStopping;
    std::string FConnectCaption = kConnectCaption;
    // The drive's folder, and whether connecting made it (then disconnect
    // removes it again when it is empty).
    std::string FMountPoint;
    bool FMadeMountFolder = false;
    // Callbacks that may arrive after this object went check it first.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
    int FLogTag = 0;
};

}  // namespace qd
