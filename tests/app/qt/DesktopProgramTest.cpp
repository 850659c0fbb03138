// The desktop program's real widgets driven headless: creating a disk through
// the create dialog, connecting it (a real FUSE mount), writing through the
// drive with ordinary file calls, disconnecting; the tools with their
// progress window; the main window's close query, log area and tray icon.
// Message boxes and file dialogs answer from pre-set values; every other
// window is operated by typing and clicking.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include "container/CreateDisk.h"
#include "app/qt/Icons.h"
#include "app/qt/MainWidget.h"
#include "app/qt/QtWindowOps.h"
#include "app/qt/support/ModalDriver.h"
#include "app/support/AppHelpers.h"
#include "engine/SingleFileSystem.h"
#include "support/Helpers.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::ClickOn;
using test::PressKey;
using test::TextOf;
using test::TypeInto;

class DesktopProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QDISK_MOUNT_ROOT", (dir / "mounts").c_str(), 1);
        ops.PresetMessageBoxes = true;
        ops.ShellOpenHandler = [this](const std::string& verb, const std::string& target) {
            shellOpens.push_back(verb + " " + target);
        };
        window = std::make_unique<qt::MainWidget>(ops);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    void TearDown() override {
        window.reset();
        test::ExpectScriptPlayed(driver);
    }
    QPushButton* Button(const char* name) { return window->findChild<QPushButton*>(name); }
    void Click(const char* name) {
        QPushButton* button = Button(name);
        ASSERT_NE(nullptr, button) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    std::vector<std::string> Messages() const { return test::MessageTexts(ops); }
    bool TrayShows(int index) {
        return window->Tray()->icon().pixmap(22, 22).toImage() == qt::TrayIcon(index).pixmap(22, 22).toImage();
    }
    // The password dialog: replaces its entry and presses Enter (its default
    // button is OK).
    void ExpectPassword(const QString& password, QString* shownBefore = nullptr) {
        driver.Expect("TfrmInputPassword", [password, shownBefore](QWidget* w) {
            if (shownBefore) *shownBefore = TextOf(w, "edtPassword");
            TypeInto(w, "edtPassword", password);
            PressKey(w, Qt::Key_Return);
        });
    }

    test::TempDir dir;
    qt::QtWindowOps ops;
    test::ModalDriver driver;
    std::unique_ptr<qt::MainWidget> window;
    std::vector<std::string> shellOpens;
};

TEST_F(DesktopProgram, CreateConnectWriteAndDisconnect) {
    if (!test::FuseAvailable()) GTEST_SKIP() << "no /dev/fuse here";
    const std::string disk = dir / "qt.dsk";

    // Create: fields typed into the create dialog, the confirmation typed
    // wrong once, then right.
    ops.FileAnswers.push_back(disk);
    driver.Expect("TfrmCreateDisk", [](QWidget* w) {
        EXPECT_EQ("Create Quorrel Disk", w->windowTitle());
        EXPECT_EQ("Quorrel Disk", TextOf(w, "edtDriveName"));
        TypeInto(w, "edtDriveName", "Qt Drive");
        TypeInto(w, "cbxDriveLetter", "q");
        TypeInto(w, "edtPassword", "s3cret");
        ClickOn(w, "btnOK");
    });
    ExpectPassword("s3cret-typo");
    ExpectPassword("s3cret");
    Click("btnCreate");
    EXPECT_EQ(std::vector<std::string>({"Password error", "Create ok."}), Messages());
    ASSERT_TRUE(std::filesystem::exists(disk));
    EXPECT_EQ("Qt Drive\r\nQ", test::ConfigText(disk, "s3cret"));

    // Connect: a wrong password first; the prompt shows it again.
    ops.FileAnswers.push_back(disk);
    QString shownAgain;
    ExpectPassword("wrong");
    ExpectPassword("s3cret", &shownAgain);
    Click("btnConnect");
    EXPECT_EQ("wrong", shownAgain);
    EXPECT_EQ("Connect Error", Messages().back());
    EXPECT_EQ("&Disconnect", Button("btnConnect")->text());
    EXPECT_FALSE(Button("btnCreate")->isEnabled());
    EXPECT_FALSE(Button("btnTools")->isEnabled());
    const std::string mountPoint = (dir / "mounts") + "/Q";
    EXPECT_EQ(std::vector<std::string>{"open " + mountPoint}, shellOpens);
    EXPECT_TRUE(TrayShows(1));

    // Ordinary file calls through the mounted drive.
    {
        std::ofstream out(mountPoint + "/note.txt", std::ios::binary);
        out << "written through the drive";
        ASSERT_TRUE(out.good());
    }
    std::filesystem::create_directory(mountPoint + "/Folder");

    Click("btnConnect");  // disconnect
    EXPECT_EQ("&Connect", Button("btnConnect")->text());
    EXPECT_TRUE(Button("btnCreate")->isEnabled());
    EXPECT_TRUE(Button("btnTools")->isEnabled());
    EXPECT_TRUE(TrayShows(0));
    EXPECT_EQ(std::optional<std::string>("written through the drive"),
              test::FileText(disk, "s3cret", "\\Data\\note.txt"));
    EXPECT_TRUE(TSingleFileSystem(disk, kOpenRead, "s3cret").DirectoryExists("\\Data\\Folder"));
    // The letter was used in upper case and is stored so, with a final line break.
    EXPECT_EQ("Qt Drive\r\nQ\r\n", test::ConfigText(disk, "s3cret"));
}

TEST_F(DesktopProgram, CancelInTheCreateDialogLeavesNoFile) {
    const std::string disk = dir / "never.dsk";
    // Esc in the confirmation prompt closes the whole create dialog.
    ops.FileAnswers.push_back(disk);
    driver.Expect("TfrmCreateDisk", [](QWidget* w) {
        TypeInto(w, "edtPassword", "pw");
        PressKey(w, Qt::Key_Return);
    });
    driver.Expect("TfrmInputPassword", [](QWidget* w) { PressKey(w, Qt::Key_Escape); });
    Click("btnCreate");
    // The Cancel button of the dialog itself.
    driver.Expect("TfrmCreateDisk", [](QWidget* w) { ClickOn(w, "btnCancel"); });
    Click("btnCreate");
    EXPECT_TRUE(Messages().empty());
    EXPECT_FALSE(std::filesystem::exists(disk));
    EXPECT_TRUE(ops.FileAnswers.empty());
}

TEST_F(DesktopProgram, CloseQueryWhileConnectedAndExitWritesTheSettings) {
    if (!test::FuseAvailable()) GTEST_SKIP() << "no /dev/fuse here";
    const std::string disk = dir / "close.dsk";
    ASSERT_EQ(TCreateDiskOutcome::Created, CreateDiskFile(disk, "pw", "Closing", "R"));
    ops.FileAnswers.push_back(disk);
    ExpectPassword("pw");
    Click("btnConnect");
    ASSERT_EQ("&Disconnect", Button("btnConnect")->text());

    ops.MessageAnswers = {TModalResult::Cancel};
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ("Quorrel disk will be closed.\r\nDo you want to continue?", Messages().back());
    EXPECT_EQ(TMsgIcon::Question, ops.ShownMessages().back().Icon);
    EXPECT_TRUE(std::filesystem::is_directory((dir / "mounts") + "/R"));

    ops.MessageAnswers = {TModalResult::Ok};
    EXPECT_TRUE(window->close());
    // The exit flow wrote the settings without a final line break.
    EXPECT_EQ("Closing\r\nR", test::ConfigText(disk, "pw"));
}

// A stop signal ends the program through ShutDown: no question, the drive
// is disconnected and the settings written back as at exit.
TEST_F(DesktopProgram, ShutDownWhileConnectedUnmountsAndWritesTheSettings) {
    if (!test::FuseAvailable()) GTEST_SKIP() << "no /dev/fuse here";
    const std::string disk = dir / "signal.dsk";
    ASSERT_EQ(TCreateDiskOutcome::Created, CreateDiskFile(disk, "pw", "Signalled", "S"));
    ops.FileAnswers.push_back(disk);
    ExpectPassword("pw");
    Click("btnConnect");
    ASSERT_EQ("&Disconnect", Button("btnConnect")->text());
    window->ShutDown();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ("Signalled\r\nS", test::ConfigText(disk, "pw"));
}

TEST_F(DesktopProgram, LogAreaHeightsAndClearing) {
    EXPECT_EQ(170, window->height());
    // The log button lies below the visible part: its accelerator reaches it
    // (a shortcut presses the button with a short animation).
    QTest::keyClick(window.get(), Qt::Key_L, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->height() == 475; }, 2000)) << window->height();
    auto* memo = window->findChild<QPlainTextEdit*>("Memo1");
    ASSERT_NE(nullptr, memo);
    QTest::keyClicks(memo, "a note");
    EXPECT_EQ("a note", window->Logic().Log);
    Click("btnClearLog");
    EXPECT_TRUE(memo->toPlainText().isEmpty());
    Click("btnLog");
    EXPECT_EQ(170, window->height());
    // Closing while disconnected never asks.
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(Messages().empty());
}

TEST_F(DesktopProgram, HelpAndWebSiteOpenThroughTheDesktop) {
    window->Logic().HelpFile = "/usr/share/quorrel-disk/help.html";
    Click("btnHelp");
    QWidget* link = window->findChild<QWidget*>("Label4");
    ASSERT_NE(nullptr, link);
    QTest::mouseClick(link, Qt::LeftButton);
    EXPECT_EQ(std::vector<std::string>({"Open /usr/share/quorrel-disk/help.html",
                                        "open https://quorrel-disk.example.org/"}),
              shellOpens);
}

TEST_F(DesktopProgram, MinimisesToTheTrayAndComesBackOnATrayClick) {
    EXPECT_TRUE(TrayShows(0));
    EXPECT_FALSE(TrayShows(1));
    // The headless platform has no tray area; the icon is shown as it would
    // be on a desktop that has one.
    window->Tray()->show();
    if (!window->Tray()->isVisible()) GTEST_SKIP() << "the tray icon cannot be shown here";
    window->showMinimized();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 2000));
    emit window->Tray()->activated(QSystemTrayIcon::Context);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
}

}  // namespace
}  // namespace qd
