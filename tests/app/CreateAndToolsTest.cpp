// The create dialog and the tools dialog, driven through the scripted fake of
// the window operations, on real disk files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/logic/CreateDiskDialog.h"
#include "app/logic/Dialogs.h"
#include "container/DriveSettings.h"
#include "app/logic/ProgressCancel.h"
#include "app/logic/ToolsDialog.h"
#include "app/support/AppHelpers.h"
#include "app/support/FakeWindowOps.h"
#include "engine/KeyRecord.h"
#include "engine/SingleFileSystem.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::ConfigText;
using test::FakeWindowOps;
using test::TempDir;

// Each test gets its own temporary folder, a fresh scripted FakeWindowOps and the path of a disk
// file inside that folder.
class ShellDialogs : public ::testing::Test {
protected:
    // Points QDISK_MOUNT_ROOT at a "mounts" folder inside this test's temporary folder, replacing
    // any value already set.
    void SetUp() override { ::setenv("QDISK_MOUNT_ROOT", (dir / "mounts").c_str(), 1); }
    void QueuePassword(const std::string& text) {
        // Queues a step for the next password dialog shown modally: it types the text and presses
        // OK; queued steps answer the prompts in the order they were queued.
        ops.QueueModalStep<TfrmInputPassword>([text](TfrmInputPassword& d) {
            d.edtPassword.Text = text;
            d.btnOKClick();
        });
    }
    // Creates a disk file through the dialog with the given password.
    void CreateThroughDialog(const std::string& path, const std::string& password) {
        TfrmCreateDisk create(ops);
        create.edtPassword.Text = password;
        ops.AnswerSaveFile(path);
        QueuePassword(password);
        create.btnOKClick();
        // A failed ASSERT here only leaves this helper; the calling test goes on.
        ASSERT_EQ(TModalResult::Ok, create.ModalResult);
    }
    TempDir dir;
    FakeWindowOps ops;
    std::string disk = dir / "d.dsk";
};

TEST_F(ShellDialogs, CreateMakesTheDiskAfterAConfirmedPassword) {
    TfrmCreateDisk create(ops);
    EXPECT_EQ("Create Quorrel Disk", create.Caption);
    EXPECT_EQ("Quorrel Disk", create.edtDriveName.Text);
    ASSERT_FALSE(create.cbxDriveLetter.Items.empty());
    EXPECT_EQ("D", create.cbxDriveLetter.Text) << "the first free letter";
    create.edtDriveName.Text = "Work";
    create.cbxDriveLetter.Text = "x";  // typed, not from the list: stored as one upper-case letter
    create.edtPassword.Text = "secret";
    ops.AnswerSaveFile(disk);
    // The first confirmation does not match, so "Password error" is shown and the password is
    // asked for again; the second matches.
    QueuePassword("other");
    QueuePassword("secret");
    create.btnOKClick();
    EXPECT_EQ(TModalResult::Ok, create.ModalResult);
    EXPECT_EQ(std::vector<std::string>({"Password error", "Create ok."}), ops.MessageTexts());
    EXPECT_EQ(TMsgIcon::Error, ops.MessageBoxes[0].Icon);
    EXPECT_EQ("Quorrel Disk", ops.MessageBoxes[1].Title);
    // The stored settings are the drive name and the upper-cased letter, separated by CR LF.
    EXPECT_EQ("Work\r\nX", ConfigText(disk, "secret"));
    TSingleFileSystem fs(disk, kOpenRead, "secret");
    EXPECT_TRUE(fs.DirectoryExists("\\Data"));
    EXPECT_TRUE(fs.IsDirectoryEmpty("\\Data"));
}

TEST_F(ShellDialogs, CreateCancelAndFailureLeaveNoFile) {
    {
        TfrmCreateDisk create(ops);
        // No file name chosen: the dialog ends with Cancel before any password prompt.
        ops.AnswerSaveFile(std::nullopt);
        create.btnOKClick();
        EXPECT_EQ(TModalResult::Cancel, create.ModalResult);
    }
    {
        TfrmCreateDisk create(ops);
        create.edtPassword.Text = "pw";
        ops.AnswerSaveFile(disk);
        // Cancel at the password confirmation.
        ops.QueueModalClose(TModalResult::Cancel);
        create.btnOKClick();
        EXPECT_EQ(TModalResult::Cancel, create.ModalResult);
    }
    EXPECT_FALSE(std::filesystem::exists(disk));
    {
        TfrmCreateDisk create(ops);
        // Of the three attempts only this one shows a message, and none of them leaves a file
        // behind.
        create.edtPassword.Text = std::string(33, 'p');  // refused by the key record
        ops.AnswerSaveFile(disk);
        QueuePassword(std::string(33, 'p'));
        create.btnOKClick();
        EXPECT_EQ(TModalResult::Cancel, create.ModalResult);
    }
    EXPECT_EQ(std::vector<std::string>({"Create error."}), ops.MessageTexts());
    EXPECT_FALSE(std::filesystem::exists(disk));
    // Every queued answer and step must have been used.
    EXPECT_TRUE(ops.ScriptUsedUp()) << ops.UnusedScript();
}

TEST_F(ShellDialogs, ChangeDiskSettingAsksUntilThePasswordFits) {
    CreateThroughDialog(disk, "right");
    TGlobalCtx ctx;
    TfrmTools tools(ops, ctx);
    ops.AnswerOpenFile(disk);
    // The wrong password shows "Connect Error" and the prompt comes back; the right one opens the
    // drive-info dialog.
    QueuePassword("wrong");
    QueuePassword("right");
    ops.QueueModalStep<TfrmDriveInfo>([](TfrmDriveInfo& d) {
        EXPECT_EQ("Quorrel Disk", d.edtDriveName.Text);
        EXPECT_EQ("D", d.cbxDriveLetter.Text);
        d.edtDriveName.Text = "Q";
        d.cbxDriveLetter.Text = "K";
        d.btnOkClick();
    });
    tools.btnChangeDriveInfoClick();
    EXPECT_EQ(std::vector<std::string>({"Create ok.", "Connect Error", "Change Disk Setting OK."}),
              ops.MessageTexts());
    EXPECT_EQ(TMsgIcon::Information, ops.MessageBoxes.back().Icon);
    EXPECT_EQ(disk, ctx.DiskFileName);
    EXPECT_EQ("right", ctx.DiskPassword);
    // The shorter text leaves the old tail behind its final line break.
    std::string text = ConfigText(disk, "right");
    // The new values must start the text, and the parse must still give only them despite the
    // leftover tail.
    EXPECT_EQ(0u, text.find("Q\r\nK\r\n"));
    TDriveSettings s = ParseSettingsText(text);
    EXPECT_EQ("Q", s.DriveName);
    EXPECT_EQ("K", s.DriveLetter);
}

TEST_F(ShellDialogs, NotADiskFileGivesConnectErrorUntilCancel) {
    // 5000 bytes of 1 are not a disk file, so each password gives "Connect Error" until the third
    // prompt is cancelled, with no repair message after it.
    test::WriteAll(disk, std::vector<uint8_t>(5000, 1));
    TGlobalCtx ctx;
    TfrmTools tools(ops, ctx);
    ops.AnswerOpenFile(disk);
    QueuePassword("a");
    QueuePassword("b");
    ops.QueueModalClose(TModalResult::Cancel);
    tools.btnRepairFileClick();
    EXPECT_EQ(std::vector<std::string>({"Connect Error", "Connect Error"}), ops.MessageTexts());
}

TEST_F(ShellDialogs, PasswordChangeAndItsCancel) {
    CreateThroughDialog(disk, "old");
    TGlobalCtx ctx;
    TfrmTools tools(ops, ctx);
    // Cancelling the new-password dialog changes nothing.
    ops.AnswerOpenFile(disk);
    QueuePassword("old");
    // Closes the new-password dialog with Cancel.
    ops.QueueModalClose(TModalResult::Cancel);
    tools.btnChangePasswordClick();
    EXPECT_TRUE(CheckPassword(disk, "old"));
    ops.AnswerOpenFile(disk);
    QueuePassword("old");
    ops.QueueModalStep<TfrmInputNewPassword>([](TfrmInputNewPassword& d) {
        d.edtPassword1.Text = "new";
        d.edtPassword2.Text = "new";
        d.btnOkClick();
    });
    tools.btnChangePasswordClick();
    EXPECT_EQ("Change Password Ok", ops.MessageTexts().back());
    // The success message has no icon.
    EXPECT_EQ(TMsgIcon::None, ops.MessageBoxes.back().Icon);
    EXPECT_TRUE(CheckPassword(disk, "new"));
    EXPECT_FALSE(CheckPassword(disk, "old"));
    // The settings text survives the password change.
    EXPECT_EQ("Quorrel Disk\r\nD", ConfigText(disk, "new"));
}

TEST_F(ShellDialogs, RepairAndItsCancel) {
    CreateThroughDialog(disk, "pw");
    auto before = test::ReadAll(disk);
    TGlobalCtx ctx;
    TfrmTools tools(ops, ctx);
    // Cancel pressed while the repair runs: the engine stops, the file stays.
    ops.OnProcessEvents = [&] {
        for (auto* d : ops.VisibleDialogs())
            if (auto* p = dynamic_cast<TFormProgressCancel*>(d)) p->btCancelClick();
    };
    ops.AnswerOpenFile(disk);
    QueuePassword("pw");
    tools.btnRepairFileClick();
    EXPECT_EQ("Repair Error", ops.MessageTexts().back());
    // The cancelled repair left every byte of the file as it was.
    EXPECT_EQ(before, test::ReadAll(disk));
    // With the hook cleared, the second repair runs to its end.
    ops.OnProcessEvents = nullptr;
    ops.AnswerOpenFile(disk);
    QueuePassword("pw");
    tools.btnRepairFileClick();
    EXPECT_EQ("Repair Ok", ops.MessageTexts().back());
    EXPECT_EQ("Quorrel Disk\r\nD", ConfigText(disk, "pw"));
}

}  // namespace
}  // namespace qd
