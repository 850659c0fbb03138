// The tools dialog's real widgets driven headless: the drive name and letter
// editor, the new-password prompt with its mismatch rule, and the progress
// window whose Cancel button reaches a running repair or password change.

#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "container/CreateDisk.h"
#include "app/qt/MainWidget.h"
#include "app/qt/QtWindowOps.h"
#include "app/qt/support/ModalDriver.h"
#include "app/support/AppHelpers.h"
#include "drive/SingleFile.h"
#include "engine/SingleFileSystem.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::ClickOn;
using test::PressKey;
using test::TextOf;
using test::TypeInto;

class ToolsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QDISK_MOUNT_ROOT", (dir / "mounts").c_str(), 1);
        ASSERT_EQ(TCreateDiskOutcome::Created, CreateDiskFile(disk, "old-pw", "Old Name", "E"));
        ops.PresetMessageBoxes = true;
        window = std::make_unique<qt::MainWidget>(ops);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override {
        window.reset();
        test::ExpectScriptPlayed(driver);
    }
    // Adds `count` small files under \Data, so that a rebuild reports
    // progress many times.
    void FillDisk(int count) {
        TSingleFileSystem fs(disk, kOpenReadWrite, "old-pw");
        for (int i = 0; i < count; ++i) {
            std::string name = "\\Data\\f" + std::to_string(i) + ".txt";
            ASSERT_GE(fs.FileCreate(name), 0);
            int32_t h = fs.FileOpen(name, kOpenReadWrite);
            ASSERT_GE(h, 0);
            std::string text = "file " + std::to_string(i);
            ASSERT_EQ(int32_t(text.size()), fs.FileWrite(h, text.data(), int32_t(text.size())));
            fs.FileClose(h);
        }
    }
    // Opens the tools dialog and, inside it, presses `button`; the disk file
    // is chosen and its password typed; `then` plays the rest; the tools
    // dialog is closed at the end.
    void RunTool(const char* button, const QString& password = "old-pw") {
        ops.FileAnswers.push_back(disk);
        driver.Expect("TfrmTools", [button](QWidget* w) {
            EXPECT_EQ("Tools", w->windowTitle());
            ClickOn(w, button);
            w->close();
        });
        driver.Expect("TfrmInputPassword", [password](QWidget* w) {
            TypeInto(w, "edtPassword", password);
            PressKey(w, Qt::Key_Return);
        });
    }
    void OpenTools() { QTest::mouseClick(window->findChild<QPushButton*>("btnTools"), Qt::LeftButton); }
    std::vector<std::string> Messages() const { return test::MessageTexts(ops); }

    test::TempDir dir;
    std::string disk = dir / "tools.dsk";
    qt::QtWindowOps ops;
    test::ModalDriver driver;
    std::unique_ptr<qt::MainWidget> window;
};

TEST_F(ToolsWindow, ChangeDiskSettingShowsTheStoredValuesAndWritesTheNewOnes) {
    RunTool("btnChangeDriveInfo");
    driver.Expect("TfrmDriveInfo", [](QWidget* w) {
        EXPECT_EQ("Change Disk Setting", w->windowTitle());
        EXPECT_EQ("Old Name", TextOf(w, "edtDriveName"));
        EXPECT_EQ("E", TextOf(w, "cbxDriveLetter"));
        TypeInto(w, "edtDriveName", "New");
        TypeInto(w, "cbxDriveLetter", "x");
        ClickOn(w, "btnOk");
    });
    OpenTools();
    EXPECT_EQ(std::vector<std::string>{"Change Disk Setting OK."}, Messages());
    EXPECT_EQ(TMsgIcon::Information, ops.ShownMessages().back().Icon);
    // The shorter name is followed by the rest of the old text; the letter
    // typed in lower case is stored in upper case.
    EXPECT_EQ(0u, test::ConfigText(disk, "old-pw").find("New\r\nX\r\n"));
}

TEST_F(ToolsWindow, NewPasswordPromptAsksAgainAfterAMismatch) {
    RunTool("btnChangePassword");
    driver.Expect("TfrmInputNewPassword", [](QWidget* w) {
        EXPECT_EQ("Input New Password", w->windowTitle());
        TypeInto(w, "edtPassword1", "new-pw");
        TypeInto(w, "edtPassword2", "new-PW");
        ClickOn(w, "btnOk");
        // Both entries emptied, the prompt still open.
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ("", TextOf(w, "edtPassword1"));
        EXPECT_EQ("", TextOf(w, "edtPassword2"));
        TypeInto(w, "edtPassword1", "new-pw");
        TypeInto(w, "edtPassword2", "new-pw");
        ClickOn(w, "btnOk");
    });
    driver.Expect("TFormProgressCancel", [](QWidget* w) { EXPECT_EQ("Change Password", w->windowTitle()); });
    OpenTools();
    EXPECT_EQ(std::vector<std::string>({"The passwords are not the same,input again.", "Change Password Ok"}),
              Messages());
    EXPECT_EQ("Error", ops.ShownMessages().front().Title);
    EXPECT_EQ("Old Name\r\nE", test::ConfigText(disk, "new-pw"));
    EXPECT_FALSE(TSingleFile().Open(disk, "old-pw"));
}

TEST_F(ToolsWindow, CancelInTheProgressWindowStopsARepair) {
    FillDisk(200);
    RunTool("btnRepairFile");
    driver.Expect("TFormProgressCancel", [](QWidget* w) {
        EXPECT_EQ("Repair file", w->windowTitle());
        EXPECT_EQ("Repairing...", w->findChild<QWidget*>("Label1")->property("text").toString());
        ClickOn(w, "btCancel");
        // The click only records the request: the window stays until the
        // work ends.
        EXPECT_TRUE(w->isVisible());
    });
    OpenTools();
    EXPECT_EQ(std::vector<std::string>{"Repair Error"}, Messages());
    // The disk file is as it was.
    EXPECT_EQ(std::optional<std::string>("file 199"), test::FileText(disk, "old-pw", "\\Data\\f199.txt"));
    EXPECT_EQ("Old Name\r\nE", test::ConfigText(disk, "old-pw"));
}

TEST_F(ToolsWindow, RepairRunsToTheEndWithoutCancel) {
    FillDisk(20);
    RunTool("btnRepairFile");
    driver.Expect("TFormProgressCancel", [](QWidget* w) {
        auto* gauge = w->findChild<QProgressBar*>("Indicator");
        ASSERT_NE(nullptr, gauge);
        EXPECT_EQ(100, gauge->maximum());
    });
    OpenTools();
    EXPECT_EQ(std::vector<std::string>{"Repair Ok"}, Messages());
    EXPECT_EQ(std::optional<std::string>("file 7"), test::FileText(disk, "old-pw", "\\Data\\f7.txt"));
}

TEST_F(ToolsWindow, WrongPasswordIsAskedAgainUntilCancel) {
    ops.FileAnswers.push_back(disk);
    driver.Expect("TfrmTools", [](QWidget* w) {
        ClickOn(w, "btnRepairFile");
        w->close();
    });
    driver.Expect("TfrmInputPassword", [](QWidget* w) {
        TypeInto(w, "edtPassword", "nope");
        PressKey(w, Qt::Key_Return);
    });
    driver.Expect("TfrmInputPassword", [](QWidget* w) { ClickOn(w, "btnCancel"); });
    OpenTools();
    EXPECT_EQ(std::vector<std::string>{"Connect Error"}, Messages());
}

}  // namespace
}  // namespace qd
