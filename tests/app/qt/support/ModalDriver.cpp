/*
 * Drives modal dialogs for tests. A 5 ms timer and an application-wide event filter on window Show
 * events both call `Poll`. `Poll` takes the active modal widget, ignores windows it has already
 * met, and checks the window's object name against the front queued step. On a match it runs the
 * step's action from a zero-delay timer, so the action runs from the event loop rather than inside
 * `Poll`. A mismatch is recorded and the window closed. The helpers at the end find children by
 * name and add a non-fatal test failure when a child is missing or of the wrong kind.
 */
#include "app/qt/support/ModalDriver.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QTest>

namespace qd::test {

ModalDriver::ModalDriver() {
    // The timer runs for as long as the driver lives and catches modal windows whose Show event
    // came before the filter could act.
    FTimer.setInterval(5);
    connect(&FTimer, &QTimer::timeout, this, [this] { Poll(); });
    FTimer.start();
    // Filtering on qApp lets the driver see events for every object in the application.
    qApp->installEventFilter(this);
}

// Removed here, so the application never calls into a destroyed driver.
ModalDriver::~ModalDriver() { qApp->removeEventFilter(this); }

bool ModalDriver::eventFilter(QObject* watched, QEvent* event) {
    // A window being shown is looked at as soon as the event loop runs
    // again, so that even a window that is up only briefly (a progress
    // window) is met.
    if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
        QTimer::singleShot(0, this, [this] { Poll(); });
    // Returning false lets every event through unchanged; the driver only watches.
    return false;
}

void ModalDriver::Expect(const QString& objectName, Action action) {
    FSteps.push_back({objectName, std::move(action)});
}

void ModalDriver::Poll() {
    QWidget* window = QApplication::activeModalWidget();
    // Only modal windows are driven; with none up, or one not yet visible, the poll does nothing.
    if (!window || !window->isVisible()) return;
    for (const auto& met : FMet)
        if (met == window) return;
    FMet.emplace_back(window);
    FSeen.push_back(window->objectName().toStdString());
    if (FSteps.empty() || FSteps.front().ObjectName != window->objectName()) {
        FFailures.push_back("unexpected window " + window->objectName().toStdString() + " \"" +
                            window->windowTitle().toStdString() + "\"" +
                            (FSteps.empty() ? std::string() : ", expected " + FSteps.front().ObjectName.toStdString()));
        // The close is queued with the window as context, so it does not run if the window is
        // deleted first.
        QTimer::singleShot(0, window, [window] { window->close(); });
        return;
    }
    // The step leaves the queue before its action runs, so a window the action opens meets the
    // following step.
    Action action = std::move(FSteps.front().Run);
    FSteps.pop_front();
    // The action is skipped if the window has been deleted before the queued call runs.
    QPointer<QWidget> target(window);
    QTimer::singleShot(0, window, [target, action] {
        if (target) action(target);
    });
}

void ExpectScriptPlayed(const ModalDriver& driver) {
    // Both checks are made, so a single run reports wrong windows and unused steps together.
    EXPECT_TRUE(driver.Failures().empty()) << ::testing::PrintToString(driver.Failures());
    EXPECT_TRUE(driver.AllUsed()) << "windows seen: " << ::testing::PrintToString(driver.Seen());
}

std::vector<std::string> MessageTexts(const qt::QtWindowOps& ops) {
    std::vector<std::string> texts;
    for (const auto& m : ops.ShownMessages()) texts.push_back(m.Text);
    return texts;
}

namespace {

QWidget* Child(QWidget* window, const char* childName) {
    auto* child = window->findChild<QWidget*>(childName);
    // ADD_FAILURE does not stop the test; callers get null and have to check for it.
    if (!child) ADD_FAILURE() << "no " << childName << " in " << window->objectName().toStdString();
    return child;
}

QLineEdit* EditOf(QWidget* window, const char* childName) {
    QWidget* child = Child(window, childName);
    // For a drop-down list the text lives in its line edit, which is null when the list is not
    // editable.
    if (auto* combo = qobject_cast<QComboBox*>(child)) return combo->lineEdit();
    auto* edit = qobject_cast<QLineEdit*>(child);
    if (child && !edit) ADD_FAILURE() << childName << " takes no text";
    return edit;
}

}  // namespace

void TypeInto(QWidget* window, const char* childName, const QString& text) {
    if (QLineEdit* edit = EditOf(window, childName)) {
        // Clearing with select-all and Delete, then typing key by key, puts the text through the
        // same validators and length limits as a user's typing.
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }
}

QString TextOf(QWidget* window, const char* childName) {
    QLineEdit* edit = EditOf(window, childName);
    return edit ? edit->text() : QString();
}

void ClickOn(QWidget* window, const char* childName) {
    auto* button = qobject_cast<QAbstractButton*>(Child(window, childName));
    if (!button) {
        ADD_FAILURE() << childName << " is not a button";
        return;
    }
    QTest::mouseClick(button, Qt::LeftButton);
}

void PressKey(QWidget* window, int key, Qt::KeyboardModifiers modifiers) {
    // Keys go to the focused child, so Return presses whatever button has focus; with no focus
    // they go to the window itself.
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    QTest::keyClick(target, Qt::Key(key), modifiers);
}

}  // namespace qd::test
