// The desktop program from the keyboard and what its windows tell: a table
// of window x key -> action (every action has its own accelerator), Enter on
// the focused button, the Tab order without hidden widgets, Esc in Tools;
// the drive's folder and failed openers in the window; the question while a
// file is open on the drive (both answers); the replace question of Create;
// message boxes with their reasons. Message boxes and file dialogs answer
// from pre-set values; every other window is operated by keys and clicks.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include "app/logic/Dialogs.h"
#include "app/qt/InputDialogs.h"
#include "app/qt/MainWidget.h"
#include "app/qt/QtWindowOps.h"
#include "app/qt/support/ModalDriver.h"
#include "app/support/AppHelpers.h"
#include "container/CreateDisk.h"
#include "support/Helpers.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::ClickOn;
using test::PressKey;
using test::TypeInto;

// Each test gets a fresh main window built over `ops`. Every opener call is recorded in `opened`
// as "verb target", and it reports `openerWorks`, so a test can make opening the help page, the
// web site or the drive folder fail.
class KeyboardAndNotices : public ::testing::Test {
protected:
    // The mount root is set before the window is built, so a connected drive lands under the temp
    // dir. The window has to be active before any test sends Alt keys.
    void SetUp() override {
        ::setenv("QDISK_MOUNT_ROOT", (dir / "mounts").c_str(), 1);
        ops.PresetMessageBoxes = true;
        // The verb is kept in the record, so tests can tell the help page ("Open " + path) from
        // the web site and the folder ("open " + target).
        ops.Opener = [this](const std::string& verb, const std::string& target) {
            opened.push_back(verb + " " + target);
            return openerWorks;
        };
        window = std::make_unique<qt::MainWidget>(ops);
        window->Logic().HelpFile = dir / "help.html";
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    // The window goes first, so anything it still has up is gone before the driver's failures and
    // unused steps are checked.
    void TearDown() override {
        window.reset();
        test::ExpectScriptPlayed(driver);
    }
    // Searches by object name anywhere under the main window and gives null when there is no such
    // child.
    template <class T = QWidget>
    T* Child(const char* name) {
        return window->findChild<T*>(name);
    }
    // Creates a disk with password "pw", name "Quorrel Disk" and letter "K", and queues its path
    // as the file dialog's answer. The password prompt is scripted to type "pw" and press Enter.
    // The click returns only after that modal flow has ended, so `Connected()` can be asserted
    // right after it.
    void Connect() {
        ASSERT_EQ(TCreateDiskOutcome::Created, CreateDiskFile(disk, "pw", "Quorrel Disk", "K"));
        ops.FileAnswers.push_back(disk);
        driver.Expect("TfrmInputPassword", [](QWidget* w) {
            TypeInto(w, "edtPassword", "pw");
            PressKey(w, Qt::Key_Return);
        });
        QTest::mouseClick(Child<QPushButton>("btnConnect"), Qt::LeftButton);
        ASSERT_TRUE(window->Logic().Connected());
    }
    // With letter "K" this gives "<temp>/mounts/K".
    std::string MountPoint() const { return (dir / "mounts") + "/K"; }
    // Alt+key on the main window, made the active window first (a closed
    // dialog leaves no active window on the headless platform, and window
    // shortcuts only reach the active one).
    void AltKey(Qt::Key key) {
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        QTest::keyClick(window.get(), key, Qt::AltModifier);
    }
    // Gives an empty string while the label is hidden, so an empty result means "no notice shown"
    // whether the label is blank or out of sight.
    QString Notice() { return Child<QLabel>("lblNotice")->isVisibleTo(window.get()) ? Child<QLabel>("lblNotice")->text() : QString(); }

    test::TempDir dir;
    std::string disk = dir / "keys.dsk";
    qt::QtWindowOps ops;
    test::ModalDriver driver;
    std::unique_ptr<qt::MainWidget> window;
    std::vector<std::string> opened;
    bool openerWorks = true;
};

// The letter after "&" in a caption, upper-cased; 0 when there is none.
QChar Accelerator(const QString& caption) {
    // "&Connect" gives 'C' and "Clear&Log" gives 'L'. A caption ending in "&" gives the null
    // QChar, because no letter follows it.
    const int at = caption.indexOf('&');
    return at >= 0 && at + 1 < caption.size() ? caption[at + 1].toUpper() : QChar();
}

// The rows run in order on one window. Each `Arrange` queues what its action will consume, and
// `Done` is polled for up to 3 s. Connect takes a cancelled file choice and counts as done once
// that answer has been used. Create and Tools each meet a scripted Escape.
TEST_F(KeyboardAndNotices, EveryMainWindowKeyRunsItsAction) {
    struct KeyCase {
        const char* Action;
        Qt::Key Key;
        std::function<void()> Arrange;
        std::function<bool()> Done;
    };
    // Copied before the table, so the help row compares against a fixed string.
    const std::string help = window->Logic().HelpFile;
    const KeyCase cases[] = {
        {"connect", Qt::Key_C, [&] { ops.FileAnswers.push_back(std::nullopt); },
         [&] { return ops.FileAnswers.empty(); }},
        {"create", Qt::Key_R,
         [&] { driver.Expect("TfrmCreateDisk", [](QWidget* w) { PressKey(w, Qt::Key_Escape); }); },
         [&] { return driver.AllUsed() && !QApplication::activeModalWidget(); }},
        {"tools, Esc closes them", Qt::Key_T,
         [&] { driver.Expect("TfrmTools", [](QWidget* w) { PressKey(w, Qt::Key_Escape); }); },
         [&] { return driver.AllUsed() && !QApplication::activeModalWidget(); }},
        {"help", Qt::Key_H, [] {}, [&] { return !opened.empty() && opened.back() == "Open " + help; }},
        {"web site", Qt::Key_W, [] {},
         [&] { return !opened.empty() && opened.back() == std::string("open ") + TfrmMain::kWebAddress; }},
        {"log area", Qt::Key_L, [] {}, [&] { return window->height() == TfrmMain::kExpandedHeight; }},
        {"clear log", Qt::Key_E, [&] { window->Logic().Log = "x"; Child<QPlainTextEdit>("Memo1")->setPlainText("x"); },
         [&] { return Child<QPlainTextEdit>("Memo1")->toPlainText().isEmpty(); }},
    };
    for (const auto& c : cases) {
        c.Arrange();
        AltKey(c.Key);
        // The letter keys' codes equal their upper-case ASCII letters, so `char(c.Key)` prints
        // "C", "R" and so on in the message.
        EXPECT_TRUE(QTest::qWaitFor(c.Done, 3000)) << "Alt+" << char(c.Key) << ": " << c.Action;
    }
}

TEST_F(KeyboardAndNotices, AcceleratorsAreDistinctAndCaptionsKeepTheirTexts) {
    // These three are seeded because their keys belong to controls outside the list below: the web
    // link and the captions used while connected. A later `insert` that returns `second == false`
    // means two controls share one Alt key.
    std::set<QChar> keys = {'W', 'D', 'O'};  // web link, Disconnect, Open folder
    EXPECT_EQ('D', Accelerator(TfrmMain::kDisconnectCaption));
    EXPECT_EQ('O', Accelerator(TfrmMain::kOpenFolderCaption));
    struct Expected {
        const char* Name;
        const char* Text;  // the caption without "&"
    };
    for (const Expected e : {Expected{"btnConnect", "Connect"}, Expected{"btnCreate", "Create"},
                             Expected{"btnTools", "Tools"}, Expected{"btnHelp", "Help"},
                             Expected{"btnLog", "Log"}, Expected{"btnClearLog", "ClearLog"}}) {
        const QString caption = Child<QPushButton>(e.Name)->text();
        // `remove` works on a copy, so `caption` still carries its "&" for `Accelerator`.
        EXPECT_EQ(e.Text, QString(caption).remove('&')) << e.Name;
        const QChar key = Accelerator(caption);
        EXPECT_FALSE(key.isNull()) << e.Name << " has no accelerator";
        EXPECT_TRUE(keys.insert(key).second) << e.Name << " shares Alt+" << key.toLatin1();
    }
    // Create cannot use C, because Connect already has it.
    EXPECT_EQ('R', Accelerator(Child<QPushButton>("btnCreate")->text())) << "Create moved off C (Connect)";
}

TEST_F(KeyboardAndNotices, EnterPressesTheFocusedButtonAndTabSkipsTheHiddenLogArea) {
    auto* helpButton = Child<QPushButton>("btnHelp");
    helpButton->setFocus();
    QTest::keyClick(helpButton, Qt::Key_Return);
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ("Open " + window->Logic().HelpFile, opened.back());

    // Starts at Connect and presses Tab 20 times, collecting the object names of the widgets that
    // get focus. It uses a set, so a widget reached again after the focus wraps is counted once.
    auto walk = [&] {
        std::set<std::string> reached;
        Child<QPushButton>("btnConnect")->setFocus();
        for (int i = 0; i < 20; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            // Nothing may have focus after a key press; that press then adds no name.
            if (QWidget* w = QApplication::focusWidget()) reached.insert(w->objectName().toStdString());
        }
        return reached;
    };
    // While disconnected and with the log area collapsed, the log widgets and the folder widgets
    // are all out of sight.
    std::set<std::string> collapsed = walk();
    for (const char* hidden : {"btnLog", "btnClearLog", "Memo1", "btnOpenFolder", "edtDriveFolder"})
        EXPECT_EQ(0u, collapsed.count(hidden)) << hidden << " is reached by Tab while out of sight";
    for (const char* shown : {"btnConnect", "btnCreate", "btnTools", "btnHelp"})
        EXPECT_EQ(1u, collapsed.count(shown)) << shown;
    // With the log area shown its widgets are in the Tab order again.
    AltKey(Qt::Key_L);
    // The height is polled, because the window need not reach its expanded size within the key
    // press.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->height() == TfrmMain::kExpandedHeight; }, 3000));
    std::set<std::string> expanded = walk();
    for (const char* shown : {"btnLog", "btnClearLog", "Memo1"}) EXPECT_EQ(1u, expanded.count(shown)) << shown;
}

// Each tool first asks for a disk file, and that choice is cancelled here. The file answer being
// used up proves that Alt+key reached the button, and Escape then closes the Tools window.
TEST_F(KeyboardAndNotices, ToolsButtonsHaveTheirOwnKeys) {
    struct KeyCase {
        const char* Button;
        Qt::Key Key;
    };
    for (const KeyCase c : {KeyCase{"btnChangeDriveInfo", Qt::Key_S}, KeyCase{"btnChangePassword", Qt::Key_P},
                            KeyCase{"btnRepairFile", Qt::Key_R}}) {
        // Each tool starts by choosing a disk file: cancelled here.
        ops.FileAnswers.push_back(std::nullopt);
        driver.Expect("TfrmTools", [this, c](QWidget* w) {
            // For letters a Qt::Key value equals the upper-case code point (Key_S is 'S'), so the
            // button's accelerator can be compared with the key directly.
            EXPECT_EQ(c.Key, Accelerator(w->findChild<QPushButton*>(c.Button)->text()).unicode());
            QTest::keyClick(w, c.Key, Qt::AltModifier);
            EXPECT_TRUE(QTest::qWaitFor([&] { return ops.FileAnswers.empty(); }, 3000)) << c.Button;
            PressKey(w, Qt::Key_Escape);
        });
        // The click returns only after the Tools window has closed, so the check below sees the
        // finished round.
        QTest::mouseClick(Child<QPushButton>("btnTools"), Qt::LeftButton);
        EXPECT_TRUE(ops.FileAnswers.empty()) << c.Button;
    }
}

TEST_F(KeyboardAndNotices, AFailingOpenerShowsThePathOrAddressInTheWindow) {
    openerWorks = false;
    EXPECT_TRUE(Notice().isEmpty());
    QTest::mouseClick(Child<QPushButton>("btnHelp"), Qt::LeftButton);
    // The notice names the path that failed, so the user still learns where the help page is.
    EXPECT_EQ(QString::fromStdString("The help page could not be opened: " + window->Logic().HelpFile), Notice());
    EXPECT_FALSE(Child("pnlFeatures")->isVisible()) << "the notice takes the feature list's place";
    // "Label4" acts as the web-site link: clicking it calls the opener with the web address.
    QTest::mouseClick(Child("Label4"), Qt::LeftButton);
    EXPECT_EQ(QString("The web site could not be opened: ") + TfrmMain::kWebAddress, Notice());
    // The text can be selected with the mouse, so the path or address in the notice can be copied.
    EXPECT_TRUE(Child<QLabel>("lblNotice")->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST_F(KeyboardAndNotices, TheConnectedWindowShowsTheFolderAndAFailedOpenSaysWhere) {
    // Mounting the drive needs FUSE, so the test is skipped where the device is missing.
    if (!test::FuseAvailable()) GTEST_SKIP() << "no /dev/fuse here";
    // The opener fails before `Connect`, so the folder opening that follows connecting fails, and
    // the test checks that the notice for it names the mount point.
    openerWorks = false;
    Connect();
    auto* folder = Child<QLineEdit>("edtDriveFolder");
    ASSERT_NE(nullptr, folder);
    EXPECT_TRUE(folder->isVisible());
    EXPECT_TRUE(folder->isReadOnly());
    EXPECT_EQ(QString::fromStdString(MountPoint()), folder->text());
    EXPECT_EQ(QString::fromStdString("The folder could not be opened; the drive is at " + MountPoint()), Notice());
    EXPECT_TRUE(Child<QPushButton>("btnOpenFolder")->isVisible());
    // The tray names the program once.
    EXPECT_EQ(1, window->Tray()->toolTip().count("Quorrel Disk")) << window->Tray()->toolTip().toStdString();
    EXPECT_TRUE(window->Tray()->toolTip().contains(QString::fromStdString(MountPoint())));

    openerWorks = true;
    // With the opener working again, Alt+O opens the mount point with the verb "open".
    AltKey(Qt::Key_O);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !opened.empty() && opened.back() == "open " + MountPoint(); }, 3000));
    AltKey(Qt::Key_D);  // disconnect
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->Logic().Connected(); }, 3000));
    // After disconnecting, every connected-only display is back to its plain state: the folder
    // field, the notice, the feature list and the tray text.
    EXPECT_FALSE(folder->isVisible());
    EXPECT_TRUE(Notice().isEmpty());
    EXPECT_TRUE(Child("pnlFeatures")->isVisible());
    EXPECT_EQ("Quorrel Disk", window->Tray()->toolTip());
}

TEST_F(KeyboardAndNotices, DisconnectWithAnOpenFileAsksAndBothAnswersDoWhatTheySay) {
    if (!test::FuseAvailable()) GTEST_SKIP() << "no /dev/fuse here";
    Connect();
    // The test holds this descriptor inside the drive, which makes one file open when the
    // disconnect is asked for. `FdGuard` closes it at the end of the scope.
    const int fd = ::open((MountPoint() + "/busy.txt").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    test::FdGuard fdGuard{fd};
    ASSERT_GE(fd, 0);
    // Cancel: the drive stays and the file keeps working.
    ops.MessageAnswers = {TModalResult::Cancel};
    // While connected, the Connect button disconnects; after disconnecting, its caption reads
    // "&Connect" again.
    QTest::mouseClick(Child<QPushButton>("btnConnect"), Qt::LeftButton);
    ASSERT_FALSE(ops.ShownMessages().empty());
    const auto& question = ops.ShownMessages().back();
    EXPECT_EQ("1 file is open on the drive at " + MountPoint() + ".", question.Text);
    EXPECT_EQ("Disconnect anyway", question.OkCaption);
    EXPECT_EQ(TMsgButtons::OkCancel, question.Buttons);
    EXPECT_TRUE(window->Logic().Connected());
    // Writing 4 bytes proves that the file still works after Cancel.
    EXPECT_EQ(4, ::write(fd, "kept", 4));
    // Disconnect anyway: the drive goes.
    ops.MessageAnswers = {TModalResult::Ok};
    // The file is still open, so this second click asks again. Ok then goes ahead, which makes two
    // questions in all.
    QTest::mouseClick(Child<QPushButton>("btnConnect"), Qt::LeftButton);
    EXPECT_FALSE(window->Logic().Connected());
    EXPECT_EQ("&Connect", Child<QPushButton>("btnConnect")->text());
    EXPECT_EQ(2u, ops.ShownMessages().size());
}

TEST_F(KeyboardAndNotices, CreateAsksBeforeReplacingAnExistingFile) {
    // A 300-byte file of value 5 stands where the new disk will go; after Cancel it must still
    // read back byte for byte.
    test::WriteAll(disk, std::vector<uint8_t>(300, 5));
    // Queues the disk path, one answer for the replace question and the Create dialog's steps.
    // Only an Ok answer leads on to the password confirmation, so only then is that prompt
    // scripted. Each call waits up to 5 s until every step has been used and no modal window is
    // left.
    auto create = [&](TModalResult answer) {
        ops.FileAnswers.push_back(disk);
        ops.MessageAnswers = {answer};
        driver.Expect("TfrmCreateDisk", [](QWidget* w) {
            // The letter is typed in lower case; the config text below shows it stored as "M".
            TypeInto(w, "cbxDriveLetter", "m");
            TypeInto(w, "edtPassword", "pw");
            ClickOn(w, "btnOK");
        });
        if (answer == TModalResult::Ok)
            driver.Expect("TfrmInputPassword", [](QWidget* w) {
                EXPECT_EQ(TfrmInputPassword::kConfirmLabel, w->findChild<QLabel*>("lblPassword")->text());
                TypeInto(w, "edtPassword", "pw");
                PressKey(w, Qt::Key_Return);
            });
        AltKey(Qt::Key_R);
        EXPECT_TRUE(QTest::qWaitFor([&] { return driver.AllUsed() && !QApplication::activeModalWidget(); }, 5000));
    };
    create(TModalResult::Cancel);
    ASSERT_EQ(1u, ops.ShownMessages().size());
    // The question's lines are joined by "\r\n".
    EXPECT_EQ(disk + " already exists.\r\nDo you want to replace it?", ops.ShownMessages()[0].Text);
    EXPECT_EQ("Replace", ops.ShownMessages()[0].OkCaption);
    EXPECT_EQ(std::vector<uint8_t>(300, 5), test::ReadAll(disk));
    create(TModalResult::Ok);
    EXPECT_EQ("Create ok.", ops.ShownMessages().back().Text);
    EXPECT_EQ("Quorrel Disk\r\nM", test::ConfigText(disk, "pw"));
}

TEST_F(KeyboardAndNotices, MessageBoxesShowTheReasonTheWholeTitleAndTheirButtonCaption) {
    const std::string title = "Quorrel Disk - a title long enough to be cut by a narrow box";
    // The last argument supplies the reason, which goes to the informative text, and the caption
    // for the Ok button.
    std::unique_ptr<QMessageBox> box(qt::MakeMessageBox("Connect Error", title, TMsgIcon::Error,
                                                        TMsgButtons::OkCancel, nullptr,
                                                        {"The password is wrong.", "Disconnect anyway"}));
    EXPECT_EQ("The password is wrong.", box->informativeText());
    EXPECT_EQ("Disconnect anyway", box->button(QMessageBox::Ok)->text());
    // The box must be at least as wide as the title's rendered width, so the long title is not cut
    // off.
    EXPECT_GE(box->sizeHint().width(), box->fontMetrics().horizontalAdvance(QString::fromStdString(title)));
}

TEST_F(KeyboardAndNotices, PasswordFieldsTakeAtMost32Characters) {
    TfrmInputPassword logic;
    driver.Expect("TfrmInputPassword", [](QWidget* w) {
        // Typing sends one key event per character, so the field's own length limit decides what
        // is kept: 40 typed, 32 stored.
        TypeInto(w, "edtPassword", QString(40, 'x'));
        PressKey(w, Qt::Key_Return);
    });
    // The password dialog is shown on its own through `ops`, without the main window, and the
    // driver still plays it.
    ops.ShowModal(logic);
    EXPECT_EQ(std::string(32, 'x'), logic.edtPassword.Text);
}

}  // namespace
}  // namespace qd
