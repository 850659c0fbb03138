#pragma once
// TfrmMain: the program's main window as logic over the window operations:
// connect (password loop, drive-letter clash), disconnect (settings written
// back), close query, exit, the create and tools dialogs, help, log area and
// tray icon state.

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
    int FLogTag = 0;
};

}  // namespace qd
