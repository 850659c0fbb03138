// The main window's flows with the scripted fake of the window operations;
// connecting mounts a real drive (FUSE) under a temporary mount root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <filesystem>

#include "container/CreateDisk.h"
#include "app/logic/Dialogs.h"
#include "container/DriveSettings.h"
#include "app/logic/MainWindow.h"
#include "app/support/AppHelpers.h"
#include "app/support/FakeWindowOps.h"
#include "drive/FileDisk.h"
#include "engine/SingleFileSystem.h"
#include "support/Helpers.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::ConfigText;
using test::FakeWindowOps;
using test::TempDir;

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::FuseAvailable()) GTEST_SKIP() << "no /dev/fuse here";
        ::setenv("QDISK_MOUNT_ROOT", (dir / "mounts").c_str(), 1);
        ASSERT_EQ(TCreateDiskOutcome::Created, CreateDiskFile(disk, "pw", "Main Test", "e"));
        main.FormCreate();
    }
    void QueuePassword(const std::string& text) {
        ops.QueueModalStep<TfrmInputPassword>([text](TfrmInputPassword& d) {
            d.edtPassword.Text = text;
            d.btnOKClick();
        });
    }
    void ExpectDisconnectedWindow() {
        EXPECT_EQ("&Connect", ops.ButtonCaptions[TButtonId::Connect]);
        EXPECT_TRUE(ops.ButtonEnabled[TButtonId::Create]);
        EXPECT_TRUE(ops.ButtonEnabled[TButtonId::Tools]);
        EXPECT_EQ(0, ops.TrayIconIndexes.back());
        EXPECT_EQ(nullptr, main.FileDisk());
    }
    TempDir dir;
    std::string disk = dir / "m.dsk";
    FakeWindowOps ops;
    TfrmMain main{ops};
};

TEST_F(MainWindow, ConnectAfterAWrongPasswordAndDisconnect) {
    ExpectDisconnectedWindow();
    EXPECT_EQ(std::vector<int>{170}, ops.WindowHeights);
    ops.AnswerOpenFile(disk);
    QueuePassword("nope");
    QueuePassword("pw");
    main.btnConnectClick();
    EXPECT_EQ(std::vector<std::string>{"Connect Error"}, ops.MessageTexts());
    ASSERT_NE(nullptr, main.FileDisk());
    EXPECT_EQ("&Disconnect", ops.ButtonCaptions[TButtonId::Connect]);
    EXPECT_FALSE(ops.ButtonEnabled[TButtonId::Create]);
    EXPECT_FALSE(ops.ButtonEnabled[TButtonId::Tools]);
    EXPECT_EQ(1, ops.TrayIconIndexes.back());
    // The stored lower-case letter is used in upper case; the folder opens.
    std::string mountPoint = (dir / "mounts") + "/E";
    EXPECT_EQ(mountPoint, main.FileDisk()->MountPoint());
    ASSERT_FALSE(ops.ShellOpens.empty());
    EXPECT_EQ(mountPoint, ops.ShellOpens.back().Target);
    // Ordinary file calls through the drive.
    test::WriteAll(mountPoint + "/hello.txt", {'h', 'i'});

    main.btnConnectClick();  // disconnect
    ExpectDisconnectedWindow();
    EXPECT_EQ("Main Test\r\nE\r\n", ConfigText(disk, "pw"));
    TSingleFileSystem fs(disk, kOpenRead, "pw");
    EXPECT_TRUE(fs.FileExists("\\Data\\hello.txt"));
}

TEST_F(MainWindow, CancelledStepsChangeNothing) {
    ops.AnswerOpenFile(std::nullopt);
    main.btnConnectClick();
    ops.AnswerOpenFile(disk);
    ops.QueueModalClose(TModalResult::Cancel);
    main.btnConnectClick();
    ExpectDisconnectedWindow();
    EXPECT_TRUE(ops.MessageTexts().empty());
    EXPECT_TRUE(main.FormCloseQuery()) << "no question while disconnected";
    EXPECT_TRUE(ops.MessageBoxes.empty());
}

TEST_F(MainWindow, LetterClashAsksForAnotherLetter) {
    {
        TSingleFile session;
        ASSERT_TRUE(session.Open(disk, "pw"));
        ASSERT_TRUE(session.WriteConfigText(BuildSettingsText("Main Test", "C", true)));
    }
    // Cancel in the letter dialog abandons the connect.
    ops.AnswerOpenFile(disk);
    QueuePassword("pw");
    ops.QueueModalClose(TModalResult::Cancel);
    main.btnConnectClick();
    EXPECT_EQ(std::vector<std::string>{"Drive letter [C] has been used"}, ops.MessageTexts());
    ExpectDisconnectedWindow();
    // OK takes the chosen letter, which the disconnect writes back.
    ops.AnswerOpenFile(disk);
    QueuePassword("pw");
    ops.QueueModalStep<TfrmInputDriveLetter>([](TfrmInputDriveLetter& d) {
        d.cbxDriveLetter.Text = "G";
        d.btnOKClick();
    });
    main.btnConnectClick();
    ASSERT_NE(nullptr, main.FileDisk());
    EXPECT_EQ((dir / "mounts") + "/G", main.FileDisk()->MountPoint());
    main.btnConnectClick();
    EXPECT_EQ(0u, ConfigText(disk, "pw").find("Main Test\r\nG\r\n"));
}

TEST_F(MainWindow, CloseQueryAndExitWhileConnected) {
    ops.AnswerOpenFile(disk);
    QueuePassword("pw");
    main.btnConnectClick();
    ASSERT_TRUE(main.Connected());
    ops.AnswerMessageBox(TModalResult::Cancel);
    EXPECT_FALSE(main.FormCloseQuery());
    EXPECT_EQ("Quorrel disk will be closed.\r\nDo you want to continue?", ops.MessageBoxes.back().Text);
    EXPECT_EQ(TMsgIcon::Question, ops.MessageBoxes.back().Icon);
    EXPECT_NE(nullptr, main.FileDisk()) << "Cancel keeps the drive";
    ops.AnswerMessageBox(TModalResult::Ok);
    EXPECT_TRUE(main.FormCloseQuery());
    main.FormDestroy();
    EXPECT_EQ(nullptr, main.FileDisk());
    EXPECT_EQ(0u, ConfigText(disk, "pw").find("Main Test\r\nE"));
}

TEST_F(MainWindow, NoticesADriveUnmountedFromOutside) {
    ops.AnswerOpenFile(disk);
    QueuePassword("pw");
    main.btnConnectClick();
    ASSERT_NE(nullptr, main.FileDisk());
    auto r = test::RunProgram(dir.Path().string(), {"fusermount3", "-u", main.FileDisk()->MountPoint()});
    ASSERT_EQ(0, r.Status) << r.Err;
    for (int i = 0; i < 200 && main.Connected(); ++i) {
        main.CheckDriveEnded();
        ::usleep(10000);
    }
    ExpectDisconnectedWindow();
    EXPECT_EQ("Main Test\r\nE\r\n", ConfigText(disk, "pw"));
}

TEST_F(MainWindow, LogAreaToggles) {
    main.btnLogClick();
    main.btnLogClick();
    EXPECT_EQ(std::vector<int>({170, 475, 170}), ops.WindowHeights);
    main.Log = "typed";
    main.btnClearLogClick();
    EXPECT_EQ("", main.Log);
    main.HelpFile = "/opt/qd/help.html";
    main.btnHelpClick();
    EXPECT_EQ("/opt/qd/help.html", ops.ShellOpens.back().Target);
    main.Label4Click();
    EXPECT_EQ("https://quorrel-disk.example.org/", ops.ShellOpens.back().Target);
}

TEST_F(MainWindow, AFailedMountIsReportedAndLeavesTheWindowDisconnected) {
    // A plain file where the drive's folder should be: the mount cannot work.
    std::filesystem::create_directories(dir / "mounts");
    test::WriteAll((dir / "mounts") + "/E", {'x'});
    ops.AnswerOpenFile(disk);
    QueuePassword("pw");
    main.btnConnectClick();
    ASSERT_EQ(1u, ops.MessageTexts().size());
    EXPECT_EQ(0u, ops.MessageTexts()[0].find("The drive could not be mounted at " + (dir / "mounts") + "/E: "))
        << ops.MessageTexts()[0];
    EXPECT_EQ(TMsgIcon::Error, ops.MessageBoxes[0].Icon);
    ExpectDisconnectedWindow();
    EXPECT_TRUE(ops.ShellOpens.empty());
    // The container was closed again: a new session can open it.
    EXPECT_EQ("Main Test\r\nE\r\n", ConfigText(disk, "pw"));
}

// Reads a whole file with plain system calls; the errno when it cannot be opened.
struct TReadOutcome {
    int Errno = 0;
    std::string Text;
};
TReadOutcome ReadThroughDrive(const std::string& path) {
    TReadOutcome out;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        out.Errno = errno;
        return out;
    }
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.Text.append(buffer, size_t(n));
    if (n < 0) out.Errno = errno;
    ::close(fd);
    return out;
}

class FilePasswordPrompt : public MainWindow {
protected:
    void SetUp() override {
        MainWindow::SetUp();
        if (IsSkipped()) return;
        {
            TSingleFileSystem fs(disk, kOpenReadWrite, "pw");
            ASSERT_GE(fs.FileCreate("\\Data\\secret.txt", "file-pw"), 0);
            int32_t h = fs.FileOpen("\\Data\\secret.txt", kOpenReadWrite, "file-pw");
            ASSERT_GE(h, 0);
            ASSERT_EQ(6, fs.FileWrite(h, "hidden", 6));
            fs.FileClose(h);
        }
        ops.AnswerOpenFile(disk);
        QueuePassword("pw");
        main.btnConnectClick();
        ASSERT_TRUE(main.Connected());
        ops.TickStep = 1;
    }
    // Reads the file on another thread (as any program using the drive
    // would) while this thread runs the window's events.
    TReadOutcome ReadWhileTheWindowRuns() {
        std::atomic<bool> done{false};
        TReadOutcome outcome;
        std::thread reader([&] {
            outcome = ReadThroughDrive(main.FileDisk()->MountPoint() + "/secret.txt");
            done = true;
        });
        for (int i = 0; i < 5000 && !done; ++i) {
            try {
                ops.ProcessPendingEvents();
            } catch (const FakeWindowOps::TScriptError&) {
                // Already a test failure; the drive gives the request up when
                // the window disconnects at the end of the test.
            }
            ::usleep(1000);
        }
        if (!done) {
            // Disconnecting gives the waiting request up, so the reader ends.
            ADD_FAILURE() << "the read through the drive did not finish";
            main.btnConnectClick();
        }
        reader.join();
        return outcome;
    }
};

TEST_F(FilePasswordPrompt, AskedOnTheWindowThreadUntilItFitsThenRemembered) {
    ops.QueueModalStep<TInputBox>([](TInputBox& box) {
        EXPECT_EQ("Password for \"\\Data\\secret.txt\"", box.Caption);
        EXPECT_EQ("Enter password: ", box.lblPrompt.Caption);
        box.btnCancelClick();
    });
    // A cancelled prompt refuses the open itself.
    TReadOutcome cancelled = ReadWhileTheWindowRuns();
    EXPECT_EQ(EACCES, cancelled.Errno);
    EXPECT_EQ("", cancelled.Text);

    ops.QueueModalStep<TInputBox>([](TInputBox& box) {
        box.edtValue.Text = "wrong";
        box.btnOKClick();
    });
    ops.QueueModalStep<TInputBox>([](TInputBox& box) {
        EXPECT_EQ("wrong", box.edtValue.Text) << "the last entry is offered again";
        box.edtValue.Text = "file-pw";
        box.btnOKClick();
    });
    TReadOutcome opened = ReadWhileTheWindowRuns();
    EXPECT_EQ(0, opened.Errno);
    EXPECT_EQ("hidden", opened.Text);
    EXPECT_TRUE(ops.ScriptUsedUp()) << ops.UnusedScript();

    // Every request of the drive opens the file again: the password typed
    // is used without asking for the rest of the connection.
    const size_t promptsSoFar = ops.Modals.size();
    TReadOutcome again = ReadWhileTheWindowRuns();
    EXPECT_EQ("hidden", again.Text);
    EXPECT_EQ(promptsSoFar, ops.Modals.size());
}

TEST_F(FilePasswordPrompt, DisconnectingDoesNotWaitForAnAnswer) {
    std::string mountPoint = main.FileDisk()->MountPoint();
    TReadOutcome outcome;
    std::thread reader([&] { outcome = ReadThroughDrive(mountPoint + "/secret.txt"); });
    // Give the open time to reach the drive, which then waits for the
    // prompt that nobody answers (no window events run here).
    ::usleep(200000);
    const size_t modalsBefore = ops.Modals.size();
    main.btnConnectClick();  // disconnect: the waiting request is given up
    reader.join();
    EXPECT_EQ(EACCES, outcome.Errno);
    EXPECT_FALSE(main.Connected());
    EXPECT_EQ(modalsBefore, ops.Modals.size()) << "the prompt of a stopped drive is not shown";
    EXPECT_EQ("Main Test\r\nE\r\n", ConfigText(disk, "pw"));
}

}  // namespace
}  // namespace qd
