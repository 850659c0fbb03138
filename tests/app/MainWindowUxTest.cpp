// What the main window, create and tools flows tell the user: the drive's
// folder and failed openers, the question while files are open on the drive,
// the reasons in error messages, the replace question, one upper-case drive
// letter, a dead mount detached on connect, the mount folder removed again.
// Drives are real (FUSE) under a temporary mount root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "app/logic/CreateDiskDialog.h"
#include "app/logic/Dialogs.h"
#include "app/logic/MainWindow.h"
#include "app/logic/ProgressCancel.h"
#include "app/logic/ToolsDialog.h"
#include "app/support/AppHelpers.h"
#include "app/support/FakeWindowOps.h"
#include "container/CreateDisk.h"
#include "container/DriveSettings.h"
#include "drive/FileDisk.h"
#include "drive/SingleFile.h"
#include "platform/DriveLetters.h"
#include "platform/MountPoints.h"
#include "support/Helpers.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::ConfigText;
using test::FakeWindowOps;
using test::TempDir;

// Fixture for flows that need no real mount. Each test gets a fresh temporary directory, a disk
// file made with password "pw", name "Ux Drive" and letter E, and a main window whose dialogs are
// answered from a script queued on the fake window-ops object.
class WindowUx : public ::testing::Test {
protected:
    // The mount root is set before the disk is created and the form is built, so every folder the
    // window derives for a letter lies under dir/mounts; the overwrite flag 1 replaces a value
    // left by an earlier test.
    void SetUp() override {
        ::setenv("QDISK_MOUNT_ROOT", (dir / "mounts").c_str(), 1);
        // ASSERT in SetUp stops the test if the disk cannot be made, so no test body runs against
        // a missing file.
        ASSERT_EQ(TCreateDiskOutcome::Created, CreateDiskFile(disk, "pw", "Ux Drive", "E"));
        main.FormCreate();
    }
    // Queues the reaction for the next password dialog. The text is captured by value because the
    // lambda runs later, when the dialog is shown modally.
    void QueuePassword(const std::string& text) {
        ops.QueueModalStep<TfrmInputPassword>([text](TfrmInputPassword& d) {
            d.edtPassword.Text = text;
            d.btnOKClick();
        });
    }
    // The file answer and the password must be queued before the click, because the click shows
    // the open-file dialog and then the password prompt before it returns. An ASSERT failure here
    // leaves only this helper; the calling test goes on.
    void Connect() {
        ops.AnswerOpenFile(disk);
        QueuePassword("pw");
        main.btnConnectClick();
        ASSERT_TRUE(main.Connected());
    }
    // Expected folder for letter E: the mount root plus "/E", for example <tmp>/mounts/E.
    std::string MountPoint() const { return (dir / "mounts") + "/E"; }

    // Members are initialised in declaration order: dir comes before disk, which is built from it,
    // and ops comes before main, which is constructed with it.
    TempDir dir;
    std::string disk = dir / "ux.dsk";
    FakeWindowOps ops;
    TfrmMain main{ops};
};

// Same fixture, but the test is skipped before the base SetUp creates anything when FUSE cannot be
// used.
class ConnectedUx : public WindowUx {
protected:
    void SetUp() override {
        if (!test::FuseAvailable()) GTEST_SKIP() << "no /dev/fuse here";
        WindowUx::SetUp();
    }
};

TEST_F(ConnectedUx, TheWindowShowsTheFolderAndAFailedOpenerSaysWhereTheDriveIs) {
    // Set before connecting, so the folder open that follows the mount fails and a notice is
    // expected.
    ops.ShellOpenFails = true;
    Connect();
    ASSERT_FALSE(ops.DriveFolders.empty());
    EXPECT_EQ(MountPoint(), ops.DriveFolders.back());
    ASSERT_FALSE(ops.Notices.empty());
    EXPECT_EQ("The folder could not be opened; the drive is at " + MountPoint(), ops.Notices.back());
    // Open folder tries again; this time it works and says nothing new.
    ops.ShellOpenFails = false;
    // The notice count is recorded to show that the successful retry adds no notice.
    const size_t notices = ops.Notices.size();
    main.btnOpenFolderClick();
    EXPECT_EQ(MountPoint(), ops.ShellOpens.back().Target);
    EXPECT_EQ(notices, ops.Notices.size());
    // The window is connected, so this click disconnects.
    main.btnConnectClick();
    EXPECT_EQ("", ops.DriveFolders.back()) << "the folder goes with the drive";
    EXPECT_EQ("", ops.Notices.back());
}

// Runs without FUSE: failed help and web opens each name their target in a notice.
TEST_F(WindowUx, FailedHelpAndLinkShowTheirPathAndAddress) {
    main.HelpFile = dir / "help.html";
    ops.ShellOpenFails = true;
    main.btnHelpClick();
    EXPECT_EQ("The help page could not be opened: " + main.HelpFile, ops.Notices.back());
    main.Label4Click();
    EXPECT_EQ(std::string("The web site could not be opened: ") + TfrmMain::kWebAddress, ops.Notices.back());
    ops.ShellOpenFails = false;
    const size_t notices = ops.Notices.size();
    main.btnHelpClick();
    EXPECT_EQ(notices, ops.Notices.size());
    // Open folder does nothing while nothing is connected.
    const size_t opens = ops.ShellOpens.size();
    main.btnOpenFolderClick();
    EXPECT_EQ(opens, ops.ShellOpens.size());
}

// A descriptor held open through the mount makes disconnect ask first; the guard is built right
// after open so it owns whatever open returned.
TEST_F(ConnectedUx, DisconnectWithAFileOpenAsksAndCancelKeepsTheDrive) {
    Connect();
    const std::string path = MountPoint() + "/open.txt";
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    test::FdGuard fdGuard{fd};
    ASSERT_GE(fd, 0);
    // Cancel is queued before the click that would disconnect, so the open-files question is
    // answered with Cancel.
    ops.AnswerMessageBox(TModalResult::Cancel);
    main.btnConnectClick();
    ASSERT_EQ(1u, ops.MessageBoxes.size());
    const test::TMessageBoxCall box = ops.MessageBoxes.back();
    EXPECT_EQ("1 file is open on the drive at " + MountPoint() + ".", box.Text);
    EXPECT_EQ(TMsgButtons::OkCancel, box.Buttons);
    EXPECT_EQ("Disconnect anyway", box.OkCaption);
    // The details name the process holding the file, and here that process is this test, so its
    // own PID must appear.
    EXPECT_NE(std::string::npos, box.Details.find("(PID " + std::to_string(::getpid()) + ")")) << box.Details;
    EXPECT_TRUE(main.Connected());
    // The program holding the file is not cut off.
    EXPECT_EQ(5, ::write(fd, "still", 5));
    EXPECT_EQ(0, ::fsync(fd));

    // The close query asks the same question, saying that it closes.
    ops.AnswerMessageBox(TModalResult::Cancel);
    // False from the close query means the window stays open, and the drive with it.
    EXPECT_FALSE(main.FormCloseQuery());
    EXPECT_EQ(box.Text, ops.MessageBoxes.back().Text);
    EXPECT_NE(std::string::npos, ops.MessageBoxes.back().Details.find("Closing")) << ops.MessageBoxes.back().Details;
    EXPECT_TRUE(main.Connected());

    // Ok answers "Disconnect anyway"; the drive goes even with the file open, and the bytes
    // written before the disconnect are read back from the disk file under \Data.
    ops.AnswerMessageBox(TModalResult::Ok);
    main.btnConnectClick();
    EXPECT_FALSE(main.Connected());
    EXPECT_EQ(std::optional<std::string>("still"), test::FileText(disk, "pw", "\\Data\\open.txt"));
}

// A folder made by connect is removed on disconnect; one that existed before connecting is left in
// place.
TEST_F(ConnectedUx, DisconnectWithoutOpenFilesAsksNothingAndRemovesTheFolderItMade) {
    Connect();
    EXPECT_TRUE(std::filesystem::is_directory(MountPoint()));
    main.btnConnectClick();
    EXPECT_TRUE(ops.MessageBoxes.empty());
    EXPECT_FALSE(std::filesystem::exists(MountPoint())) << "the folder connect made is gone";
    // A folder that was there before connecting stays.
    std::filesystem::create_directories(MountPoint());
    Connect();
    main.btnConnectClick();
    EXPECT_TRUE(std::filesystem::is_directory(MountPoint()));
}

// Leaves a dead mount at `folder`: a child process mounts the disk there and
// is killed, so every access to the folder fails with ENOTCONN.
bool LeaveDeadMount(const std::string& disk, const std::string& folder) {
    // The pipe carries one byte from the child: 1 if its mount came up, 0 if not. The parent
    // blocks on it, so the kill only comes after the child has reported.
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // The drive is served from the child process, so killing the child leaves the kernel mount
        // with no process behind it.
        TFileDisk drive("Dead", "E", disk, "pw", folder);
        drive.Start();
        char ok = drive.WaitMounted() == 0 ? 1 : 0;
        if (::write(fds[1], &ok, 1) != 1) ::_exit(1);
        // The child waits here until it is killed and never returns into the test framework.
        for (;;) ::pause();
    }
    ::close(fds[1]);
    char ok = 0;
    // If the child dies without writing, read returns 0 and the mount counts as failed.
    const bool mounted = ::read(fds[0], &ok, 1) == 1 && ok == 1;
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // ADD_FAILURE records the failure without leaving the function, so the caller still gets
    // false.
    if (!mounted) ADD_FAILURE() << "the drive process did not mount " << folder;
    // The kernel ends the connection once the killed process is gone.
    for (int i = 0; i < 200 && !IsDeadMount(folder); ++i) ::usleep(10000);
    return mounted && IsDeadMount(folder);
}

// A dead mount left at E's folder must not stop connect. It is detached, mounted over again, and
// reported in a notice and in the log.
TEST_F(ConnectedUx, ConnectDetachesADeadMountAtTheLettersFolderAndSaysSo) {
    std::filesystem::create_directories(MountPoint());
    ASSERT_TRUE(LeaveDeadMount(disk, MountPoint()));
    // The dead mount keeps the letter from the free list...
    const auto free = GetFreeDriveLetters();
    EXPECT_EQ(free.end(), std::find(free.begin(), free.end(), "E"));
    // ...until connect detaches it and mounts there.
    Connect();
    // No message box may come up; if one does, its first text is printed.
    EXPECT_TRUE(ops.MessageBoxes.empty()) << ops.MessageTexts().front();
    ASSERT_NE(nullptr, main.FileDisk());
    EXPECT_EQ(MountPoint(), main.FileDisk()->MountPoint());
    const std::string note = "A drive left at " + MountPoint() + " by a program that ended was detached.";
    EXPECT_NE(ops.Notices.end(), std::find(ops.Notices.begin(), ops.Notices.end(), note));
    EXPECT_NE(std::string::npos, main.Log.find(note));
    // Writing through the new mount and reading the file back after the disconnect proves the
    // drive is alive and not the dead one.
    test::WriteAll(MountPoint() + "/alive.txt", {'o', 'k'});
    main.btnConnectClick();
    EXPECT_EQ(std::optional<std::string>("ok"), test::FileText(disk, "pw", "\\Data\\alive.txt"));
}

// Stored "e" is one letter and is used as "E" without a question; "ef" and "" bring up the letter
// prompt, which is answered "g" and becomes "G".
TEST_F(ConnectedUx, StoredLettersAreUsedAsOneUpperCaseLetter) {
    struct Case {
        const char* Stored;
        bool Asked;  // the letter prompt comes up
    };
    for (const Case c : {Case{"e", false}, Case{"ef", true}, Case{"", true}}) {
        {
            // The session lives in its own block, so it is closed before connect opens the disk;
            // an open session makes connect report the file as in use.
            TSingleFile session;
            ASSERT_TRUE(session.Open(disk, "pw"));
            ASSERT_TRUE(session.WriteConfigText(BuildSettingsText("Ux Drive", c.Stored, true) + "\r\n\r\n"));
        }
        // Cleared for each case so the count below refers to this case only.
        ops.MessageBoxes.clear();
        ops.AnswerOpenFile(disk);
        QueuePassword("pw");
        if (c.Asked)
            ops.QueueModalStep<TfrmInputDriveLetter>([](TfrmInputDriveLetter& d) {
                d.cbxDriveLetter.Text = "g";
                d.btnOKClick();
            });
        main.btnConnectClick();
        ASSERT_TRUE(main.Connected()) << c.Stored;
        const std::string letter = c.Asked ? "G" : "E";
        EXPECT_EQ((dir / "mounts") + "/" + letter, main.FileDisk()->MountPoint()) << c.Stored;
        EXPECT_EQ(letter, main.Ctx().DriveLetter);
        if (c.Asked) {
            ASSERT_EQ(1u, ops.MessageBoxes.size());
            // The last 30 characters are taken, exactly the length of the expected text, so the
            // quoted stored value that comes before it is not compared.
            EXPECT_EQ("is not one letter from D to Z.",
                      ops.MessageBoxes[0].Details.substr(ops.MessageBoxes[0].Details.size() - 30))
                << ops.MessageBoxes[0].Details;
        }
        // Disconnect writes the settings back; the stored text must begin with the name line and
        // the upper-case letter line.
        main.btnConnectClick();
        EXPECT_EQ(0u, ConfigText(disk, "pw").find("Ux Drive\r\n" + letter + "\r\n")) << c.Stored;
    }
    // Every queued answer, including each letter-prompt step, must have been used.
    EXPECT_TRUE(ops.ScriptUsedUp()) << ops.UnusedScript();
}

// Each failed connect shows one "Connect Error" box whose details give the reason.
TEST_F(WindowUx, ConnectErrorsSayWhy) {
    const std::string notDisk = dir / "not-a-disk.dsk";
    // 5000 bytes all set to 7 stand for a file that is not a disk file.
    test::WriteAll(notDisk, std::vector<uint8_t>(5000, 7));
    struct Case {
        std::string File;
        std::string Password;
        std::string Reason;
    };
    const Case cases[] = {
        {disk, "wrong", "The password is wrong."},
        {disk, std::string(33, 'p'), "The password is longer than 32 characters."},
        {notDisk, "pw", "The file is not a disk file, or it is damaged."},
    };
    for (const auto& c : cases) {
        ops.MessageBoxes.clear();
        ops.AnswerOpenFile(c.File);
        QueuePassword(c.Password);
        // The next modal window shown after the error is closed with Cancel, which ends the
        // connect attempt; ScriptUsedUp at the end shows it was shown.
        ops.QueueModalClose(TModalResult::Cancel);
        main.btnConnectClick();
        ASSERT_EQ(1u, ops.MessageBoxes.size());
        EXPECT_EQ("Connect Error", ops.MessageBoxes[0].Text);
        EXPECT_EQ(c.Reason, ops.MessageBoxes[0].Details);
        EXPECT_FALSE(main.Connected());
    }
    // A disk file some program holds (here: this one, through a session).
    TSingleFile holder;
    ASSERT_TRUE(holder.Open(disk, "pw"));
    ops.MessageBoxes.clear();
    ops.AnswerOpenFile(disk);
    QueuePassword("pw");
    ops.QueueModalClose(TModalResult::Cancel);
    main.btnConnectClick();
    ASSERT_EQ(1u, ops.MessageBoxes.size());
    EXPECT_EQ(0u, ops.MessageBoxes[0].Details.find("The disk file is in use by another program: "))
        << ops.MessageBoxes[0].Details;
    EXPECT_NE(std::string::npos, ops.MessageBoxes[0].Details.find("(PID " + std::to_string(::getpid()) + ")"));
    EXPECT_TRUE(ops.ScriptUsedUp()) << ops.UnusedScript();
}

TEST_F(WindowUx, CreateAsksBeforeReplacingAnExistingFile) {
    const std::string existing = dir / "existing.dsk";
    test::WriteAll(existing, std::vector<uint8_t>(300, 9));
    // Runs the create dialog against an existing file with letter "k" and password "new". No
    // answer means no replace question is expected; Ok also needs the confirmation prompt, which
    // must show the confirm label.
    auto createInto = [&](std::optional<TModalResult> answer) {
        TfrmCreateDisk create(ops);
        create.cbxDriveLetter.Text = "k";
        create.edtPassword.Text = "new";
        ops.AnswerSaveFile(existing);
        if (answer) ops.AnswerMessageBox(*answer);
        if (answer == TModalResult::Ok) {
            ops.QueueModalStep<TfrmInputPassword>([](TfrmInputPassword& d) {
                EXPECT_EQ(TfrmInputPassword::kConfirmLabel, d.lblPassword.Caption) << "the prompt says: again";
                d.edtPassword.Text = "new";
                d.btnOKClick();
            });
        }
        create.btnOKClick();
        return create.ModalResult;
    };
    // Cancel on the replace question makes the dialog's result Cancel and leaves the 300 bytes
    // untouched.
    EXPECT_EQ(TModalResult::Cancel, createInto(TModalResult::Cancel));
    ASSERT_EQ(1u, ops.MessageBoxes.size());
    EXPECT_EQ(existing + " already exists.\r\nDo you want to replace it?", ops.MessageBoxes[0].Text);
    EXPECT_EQ(TMsgButtons::OkCancel, ops.MessageBoxes[0].Buttons);
    EXPECT_EQ("Replace", ops.MessageBoxes[0].OkCaption);
    EXPECT_EQ(std::vector<uint8_t>(300, 9), test::ReadAll(existing)) << "Cancel keeps the file";

    EXPECT_EQ(TModalResult::Ok, createInto(TModalResult::Ok));
    EXPECT_EQ("Create ok.", ops.MessageTexts().back());
    // The file is replaced, and the letter typed as "k" is stored as "K".
    EXPECT_EQ("Quorrel Disk\r\nK", ConfigText(existing, "new"));

    // A disk file that is open in a session (connected) is never replaced,
    // and nothing is asked.
    TSingleFile holder;
    ASSERT_TRUE(holder.Open(existing, "new"));
    ops.MessageBoxes.clear();
    EXPECT_EQ(TModalResult::Cancel, createInto(std::nullopt));
    ASSERT_EQ(1u, ops.MessageBoxes.size());
    EXPECT_EQ("Create error.", ops.MessageBoxes[0].Text);
    EXPECT_NE(std::string::npos, ops.MessageBoxes[0].Details.find("is in use by another program"));
    EXPECT_TRUE(ops.ScriptUsedUp()) << ops.UnusedScript();
}

// A letter that is not one character from D to Z, or a password over 32 characters, is refused
// with the reason, and no file is left behind.
TEST_F(WindowUx, CreateRefusesALetterOrPasswordTheDiskCannotTakeAndSaysWhy) {
    struct Case {
        const char* Letter;
        std::string Password;
        std::string Reason;
    };
    const Case cases[] = {{"ef", "pw", "\"ef\" is not one letter from D to Z."},
                          {"", "pw", "\"\" is not one letter from D to Z."},
                          {"k", std::string(33, 'x'), "The password is longer than 32 characters."}};
    for (const auto& c : cases) {
        // The same file name is used in each case; it must not exist after any refusal.
        const std::string file = dir / "refused.dsk";
        TfrmCreateDisk create(ops);
        create.cbxDriveLetter.Text = c.Letter;
        create.edtPassword.Text = c.Password;
        ops.AnswerSaveFile(file);
        QueuePassword(c.Password);
        ops.MessageBoxes.clear();
        create.btnOKClick();
        EXPECT_EQ(TModalResult::Cancel, create.ModalResult);
        ASSERT_EQ(1u, ops.MessageBoxes.size());
        EXPECT_EQ("Create error.", ops.MessageBoxes[0].Text);
        EXPECT_EQ(c.Reason, ops.MessageBoxes[0].Details);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

// Each block uses a fresh context and tools form, so no state carries from one flow to the next.
TEST_F(WindowUx, ToolsMessagesSayWhyAndACancelIsNoError) {
    // Repair cancelled at the first progress report: an information box.
    {
        TGlobalCtx ctx;
        TfrmTools tools(ops, ctx);
        ops.AnswerOpenFile(disk);
        QueuePassword("pw");
        // This hook runs whenever the progress window processes events. It clicks Cancel on any
        // visible progress window, so the repair stops at its first report.
        ops.OnProcessEvents = [this] {
            for (TDialog* d : ops.VisibleDialogs())
                if (auto* progress = dynamic_cast<TFormProgressCancel*>(d)) progress->btCancelClick();
        };
        tools.btnRepairFileClick();
        // Cleared so the later blocks are not cancelled.
        ops.OnProcessEvents = nullptr;
        ASSERT_FALSE(ops.MessageBoxes.empty());
        EXPECT_EQ("Repair Error", ops.MessageBoxes.back().Text);
        // A cancel is reported with the information icon, not the error icon.
        EXPECT_EQ(TMsgIcon::Information, ops.MessageBoxes.back().Icon);
        EXPECT_EQ(kCancelledReason, ops.MessageBoxes.back().Details);
    }
    // A new password longer than a disk file takes.
    {
        TGlobalCtx ctx;
        TfrmTools tools(ops, ctx);
        ops.AnswerOpenFile(disk);
        QueuePassword("pw");
        ops.QueueModalStep<TfrmInputNewPassword>([](TfrmInputNewPassword& d) {
            // 40 characters, over the 32 a disk file takes.
            d.edtPassword1.Text = d.edtPassword2.Text = std::string(40, 'n');
            d.btnOkClick();
        });
        tools.btnChangePasswordClick();
        EXPECT_EQ("Change Password Error", ops.MessageBoxes.back().Text);
        EXPECT_EQ(TMsgIcon::Error, ops.MessageBoxes.back().Icon);
        EXPECT_EQ(0u, ops.MessageBoxes.back().Details.find(kPasswordTooLongReason));
        // The settings still open with "pw", so the password was not changed.
        EXPECT_EQ("Ux Drive\r\nE", ConfigText(disk, "pw")) << "the old password still opens it";
    }
    // Drive settings: the letter is stored as one upper-case letter; the OK
    // box is an information box.
    {
        TGlobalCtx ctx;
        TfrmTools tools(ops, ctx);
        ops.AnswerOpenFile(disk);
        QueuePassword("pw");
        ops.QueueModalStep<TfrmDriveInfo>([](TfrmDriveInfo& d) {
            // Typed in lower case; the stored line must be "H".
            d.cbxDriveLetter.Text = "h";
            d.btnOkClick();
        });
        tools.btnChangeDriveInfoClick();
        EXPECT_EQ("Change Disk Setting OK.", ops.MessageBoxes.back().Text);
        EXPECT_EQ(TMsgIcon::Information, ops.MessageBoxes.back().Icon);
        EXPECT_EQ(0u, ConfigText(disk, "pw").find("Ux Drive\r\nH\r\n"));
    }
    // All three blocks must have used every queued step.
    EXPECT_TRUE(ops.ScriptUsedUp()) << ops.UnusedScript();
}

}  // namespace
}  // namespace qd
