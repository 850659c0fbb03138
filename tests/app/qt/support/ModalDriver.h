#pragma once
// Plays the user's part in the real dialogs of the desktop program. A test
// queues one action per modal window it expects, in order; whenever a new
// modal window becomes the active one (noticed when a window is shown, and by
// a short poll), the next action runs on it from the event loop (so an action
// may click a button that opens further modal windows). A window that shows up with no action left, or of another kind
// than the action expects, is recorded as a failure and closed, so a flow
// that goes wrong ends instead of waiting for a user.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "app/qt/QtWindowOps.h"

namespace qd::test {

class ModalDriver : public QObject {
public:
    using Action = std::function<void(QWidget*)>;

    ModalDriver();
    ~ModalDriver() override;

    // objectName: the window's object name (the logic class name of the
    // dialog, "TfrmInputPassword", say).
    void Expect(const QString& objectName, Action action);

    bool AllUsed() const { return FSteps.empty(); }
    const std::vector<std::string>& Failures() const { return FFailures; }
    // Names of the windows met, in order.
    const std::vector<std::string>& Seen() const { return FSeen; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Step {
        QString ObjectName;
        Action Run;
    };
    void Poll();

    QTimer FTimer;
    std::deque<Step> FSteps;
    // Windows already met: one comes back to the top when a window it
    // opened closes, and is not met again then.
    std::vector<QPointer<QWidget>> FMet;
    std::vector<std::string> FFailures;
    std::vector<std::string> FSeen;
};

// Adds a test failure for each window that met no action or the wrong one,
// and when queued actions were never used.
void ExpectScriptPlayed(const ModalDriver& driver);

// The texts of the message boxes shown so far, in order.
std::vector<std::string> MessageTexts(const qt::QtWindowOps& ops);

// Helpers for actions. Each fails the running test when the child is missing.
// The text of a line edit (or of an editable drop-down list) is replaced by
// typing `text` into it.
void TypeInto(QWidget* window, const char* childName, const QString& text);
QString TextOf(QWidget* window, const char* childName);
void ClickOn(QWidget* window, const char* childName);
void PressKey(QWidget* window, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

}  // namespace qd::test
