// The dialog widgets on their own: which key presses which button, what the
// fields show, how message boxes and file filters are built, and that a
// window the logic forgets about is taken down.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "app/logic/Dialogs.h"
#include "app/logic/ProgressCancel.h"
#include "app/qt/BoundDialog.h"
#include "app/qt/QtWindowOps.h"
#include "app/qt/support/ModalDriver.h"

namespace qd {
namespace {

using test::ClickOn;
using test::PressKey;
using test::TextOf;
using test::TypeInto;

// The input alternates descriptions and patterns separated by "|". Each pair becomes "description
// (patterns)", with ";" between patterns turned into a space, and the pairs are joined with ";;".
// A description without its own pattern list gets one appended.
TEST(QtFileFilter, TurnsDescriptionPatternPairsIntoQtFilters) {
    struct Case {
        const char* In;
        const char* Out;
    } cases[] = {
        {"", ""},
        {"Disk files (*.dsk)|*.dsk", "Disk files (*.dsk)"},
        {"Disk files|*.dsk", "Disk files (*.dsk)"},
        {"Disks (*.dsk;*.img)|*.dsk;*.img|All files|*", "Disks (*.dsk *.img);;All files (*)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.Out, qt::QtFileFilter(c.In).toStdString()) << c.In;
}

// The icon maps one-to-one onto Qt's icons, Cancel exists only for OkCancel, and OK is always the
// default button.
TEST(MessageBoxWidget, IconsAndButtonsFollowTheRequest) {
    struct Case {
        TMsgIcon Icon;
        TMsgButtons Buttons;
        QMessageBox::Icon QtIcon;
        bool HasCancel;
    } cases[] = {
        {TMsgIcon::Error, TMsgButtons::Ok, QMessageBox::Critical, false},
        {TMsgIcon::Question, TMsgButtons::OkCancel, QMessageBox::Question, true},
        {TMsgIcon::Warning, TMsgButtons::Ok, QMessageBox::Warning, false},
        {TMsgIcon::None, TMsgButtons::Ok, QMessageBox::NoIcon, false},
    };
    for (const auto& c : cases) {
        // The box has no parent, so the unique_ptr is its only owner and deletes it at the end of
        // each case.
        std::unique_ptr<QMessageBox> box(qt::MakeMessageBox("line 1\r\nline 2", "Quorrel Disk", c.Icon, c.Buttons,
                                                            nullptr));
        EXPECT_EQ("Quorrel Disk", box->windowTitle());
        // The text is passed on unchanged, "\r\n" included.
        EXPECT_EQ("line 1\r\nline 2", box->text());
        EXPECT_EQ(c.QtIcon, box->icon());
        EXPECT_EQ(c.HasCancel, box->button(QMessageBox::Cancel) != nullptr);
        EXPECT_EQ(box->button(QMessageBox::Ok), box->defaultButton());
        // Esc answers Cancel where there is one, otherwise OK.
        EXPECT_EQ(box->button(c.HasCancel ? QMessageBox::Cancel : QMessageBox::Ok), box->escapeButton());
    }
}

// The driver reacts to modal windows by class name with queued steps; TearDown checks that every
// queued step was played.
class DialogWidgets : public ::testing::Test {
protected:
    void TearDown() override {
        test::ExpectScriptPlayed(driver);
    }
    qt::QtWindowOps ops;
    test::ModalDriver driver;
};

// Esc cancels, yet the typed text is kept in the logic object and shown again at the next showing.
TEST_F(DialogWidgets, PasswordPromptMasksItsEntryAndKeepsItForTheNextShowing) {
    TfrmInputPassword dialog;
    driver.Expect("TfrmInputPassword", [](QWidget* w) {
        EXPECT_EQ("Input Password", w->windowTitle());
        auto* edit = w->findChild<QLineEdit*>("edtPassword");
        ASSERT_NE(nullptr, edit);
        EXPECT_EQ(QLineEdit::Password, edit->echoMode());
        TypeInto(w, "edtPassword", "first");
        PressKey(w, Qt::Key_Escape);
    });
    EXPECT_EQ(TModalResult::Cancel, ops.ShowModal(dialog));
    EXPECT_EQ("first", dialog.edtPassword.Text);
    driver.Expect("TfrmInputPassword", [](QWidget* w) {
        EXPECT_EQ("first", TextOf(w, "edtPassword"));
        PressKey(w, Qt::Key_Return);
    });
    EXPECT_EQ(TModalResult::Ok, ops.ShowModal(dialog));
}

TEST_F(DialogWidgets, FilePasswordPromptShowsItsCaptionPromptAndMaskedEntry) {
    // The third argument fills the entry in advance, so "last try" appears before anything is
    // typed.
    TInputBox box(FilePasswordCaption("\\Data\\a.txt"), TInputBox::kFilePasswordPrompt, "last try");
    driver.Expect("TInputBox", [](QWidget* w) {
        EXPECT_EQ("Password for \"\\Data\\a.txt\"", w->windowTitle());
        EXPECT_EQ("Enter password: ", w->findChild<QWidget*>("lblPrompt")->property("text").toString());
        auto* edit = w->findChild<QLineEdit*>("edtValue");
        ASSERT_NE(nullptr, edit);
        EXPECT_EQ(QLineEdit::Password, edit->echoMode());
        EXPECT_EQ("last try", edit->text());
        TypeInto(w, "edtValue", "typed");
        PressKey(w, Qt::Key_Return);
    });
    EXPECT_EQ(TModalResult::Ok, ops.ShowModal(box));
    EXPECT_EQ("typed", box.edtValue.Text);
}

// Neither Return nor Esc closes this dialog, but the window's close box counts as Cancel, and the
// typed fields are still copied back.
TEST_F(DialogWidgets, NewPasswordPromptIgnoresEnterAndEscButCountsTheCloseBoxAsCancel) {
    TfrmInputNewPassword dialog(ops);
    driver.Expect("TfrmInputNewPassword", [](QWidget* w) {
        TypeInto(w, "edtPassword1", "abc");
        TypeInto(w, "edtPassword2", "abc");
        // Neither button is the default or the cancel button.
        PressKey(w, Qt::Key_Return);
        PressKey(w, Qt::Key_Escape);
        EXPECT_TRUE(w->isVisible());
        w->close();
    });
    EXPECT_EQ(TModalResult::Cancel, ops.ShowModal(dialog));
    EXPECT_EQ("abc", dialog.edtPassword1.Text);
}

// The constructor fills the list with the free letters; the widget shows all of them with the
// first one selected, and the typed "m" comes back as "M".
TEST_F(DialogWidgets, DriveLetterPromptOffersTheFreeLettersAndTakesOneUpperCaseLetter) {
    TfrmInputDriveLetter dialog;
    ASSERT_FALSE(dialog.cbxDriveLetter.Items.empty());
    driver.Expect("TfrmInputDriveLetter", [&dialog](QWidget* w) {
        EXPECT_EQ("Select Drive Letter", w->windowTitle());
        auto* combo = w->findChild<QComboBox*>("cbxDriveLetter");
        ASSERT_NE(nullptr, combo);
        EXPECT_EQ(int(dialog.cbxDriveLetter.Items.size()), combo->count());
        EXPECT_EQ(QString::fromStdString(dialog.cbxDriveLetter.Items.front()), combo->currentText());
        TypeInto(w, "cbxDriveLetter", "m");
        ClickOn(w, "btnOK");
    });
    EXPECT_EQ(TModalResult::Ok, ops.ShowModal(dialog));
    EXPECT_EQ("M", dialog.cbxDriveLetter.Text);
}

// The QPointer turns null when the widget is deleted, which shows the window goes away with its
// logic object even though Hide is never called.
TEST_F(DialogWidgets, ProgressWindowFollowsTheGaugeAndGoesWithItsLogicObject) {
    QPointer<QWidget> shown;
    driver.Expect("TFormProgressCancel", [](QWidget*) {});
    {
        TFormProgressCancel progress(ops);
        progress.Prepare("Repair file", "Repairing...");
        progress.Show();
        shown = ops.WidgetOf(progress);
        ASSERT_NE(nullptr, shown.data());
        EXPECT_TRUE(shown->isVisible());
        EXPECT_EQ(Qt::ApplicationModal, shown->windowModality());
        EXPECT_FALSE(shown->windowFlags() & Qt::WindowCloseButtonHint);
        // 42.5 appears on the gauge as 42.
        progress.ProgressCallback(42.5);
        auto* gauge = shown->findChild<QWidget*>("Indicator");
        ASSERT_NE(nullptr, gauge);
        EXPECT_EQ(42, gauge->property("value").toInt());
        // Esc is the Cancel button: the request is recorded, the window stays.
        PressKey(shown, Qt::Key_Escape);
        EXPECT_TRUE(progress.Cancelled());
        EXPECT_TRUE(shown->isVisible());
        // The work ends with an error and the logic object goes without Hide.
    }
    // Once the logic object is gone, the widget is either already deleted or at least hidden.
    ASSERT_TRUE(shown.isNull() || !shown->isVisible());
    QTest::qWait(1);
    // Delivers posted deferred deletions, so a widget scheduled for deletion is destroyed now and
    // the QPointer turns null.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(shown.isNull());
}

}  // namespace
}  // namespace qd
