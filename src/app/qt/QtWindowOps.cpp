/*
 * Turns the window logic's requests into Qt widgets, message boxes, file dialogs and desktop
 * opens. MakeWidget picks the widget class for each logic dialog; FShown maps each dialog
 * currently on screen to its widget, and the dialog's OnChanged hook pushes its state into that
 * widget while OnDestroyed hides a non-modal one. Message boxes and file dialogs take preset
 * answers first, and every message box is recorded with its answer. The most recently constructed
 * QtWindowOps becomes gCurrentOps, so ReportError can route errors from inside widgets through it.
 */
#include "app/qt/QtWindowOps.h"

#include <chrono>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QProcess>
#include <QSpacerItem>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QUrl>

#include "app/qt/FormWidgets.h"
#include "app/qt/InputDialogs.h"
#include "platform/Exception.h"

namespace qd::qt {
namespace {

// The window operations in use, for error reports raised inside widgets.
QtWindowOps* gCurrentOps = nullptr;

// Empty pieces are kept: "a||b" gives "a", "", "b"; an empty text gives one empty piece, and a
// trailing separator gives a trailing empty piece.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// The widget for one logic dialog, chosen by its class.
BoundDialog* MakeWidget(TDialog& dialog, QWidget* parent) {
    if (auto* d = dynamic_cast<TfrmInputPassword*>(&dialog)) return new InputPasswordWidget(*d, parent);
    if (auto* d = dynamic_cast<TfrmInputDriveLetter*>(&dialog)) return new InputDriveLetterWidget(*d, parent);
    if (auto* d = dynamic_cast<TfrmInputNewPassword*>(&dialog)) return new InputNewPasswordWidget(*d, parent);
    if (auto* d = dynamic_cast<TfrmDriveInfo*>(&dialog)) return new DriveInfoWidget(*d, parent);
    if (auto* d = dynamic_cast<TfrmCreateDisk*>(&dialog)) return new CreateDiskWidget(*d, parent);
    if (auto* d = dynamic_cast<TfrmTools*>(&dialog)) return new ToolsWidget(*d, parent);
    if (auto* d = dynamic_cast<TFormProgressCancel*>(&dialog)) return new ProgressWidget(*d, parent);
    if (auto* d = dynamic_cast<TInputBox*>(&dialog)) return new InputBoxWidget(*d, parent);
    // A dialog of none of the classes above gets no widget; the first class that matches wins.
    throw Exception(std::string("No window for ") + dialog.ClassName());
}

}  // namespace

QString QtFileFilter(const std::string& filter) {
    if (filter.empty()) return QString();
    auto parts = Split(filter, '|');
    QStringList filters;
    // Parts are read in description/pattern pairs, so a last description without a pattern is
    // dropped: "A|*.a|B" yields only "A (*.a)".
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        QString description = QString::fromStdString(parts[i]).trimmed();
        const QString raw = QString::fromStdString(parts[i + 1]).trimmed();
        // The replace works on a copy, so raw keeps its semicolons for the first bracket check.
        // For example, "*.a;*.b" becomes "*.a *.b".
        const QString patterns = QString(raw).replace(';', ' ').simplified();
        // Qt reads the patterns from the brackets at the end of the text.
        if (description.endsWith("(" + raw + ")"))
            description.chop(raw.size() + 2);
        else if (description.endsWith("(" + patterns + ")"))
            description.chop(patterns.size() + 2);
        // The description is rebuilt with its patterns in brackets whether or not it had them.
        // "Disk files (*.dsk)" first loses its 7-character "(*.dsk)" and then gets " (*.dsk)"
        // back.
        filters << description.trimmed() + " (" + patterns + ")";
    }
    return filters.join(";;");
}

// Returns a box allocated with new; the callers own it through a unique_ptr and run it with exec.
QMessageBox* MakeMessageBox(const std::string& text, const std::string& title, TMsgIcon icon, TMsgButtons buttons,
                            QWidget* parent, const TMsgOptions& options) {
    QMessageBox::Icon qicon = QMessageBox::NoIcon;
    switch (icon) {
        case TMsgIcon::None: break;
        case TMsgIcon::Error: qicon = QMessageBox::Critical; break;
        case TMsgIcon::Warning: qicon = QMessageBox::Warning; break;
        case TMsgIcon::Question: qicon = QMessageBox::Question; break;
        case TMsgIcon::Information: qicon = QMessageBox::Information; break;
    }
    auto* box = new QMessageBox(qicon, QString::fromStdString(title), QString::fromStdString(text),
                                QMessageBox::NoButton, parent);
    box->setObjectName("MessageBox");
    // Plain text, so characters that look like markup in a message appear literally.
    box->setTextFormat(Qt::PlainText);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (!options.Details.empty()) box->setInformativeText(QString::fromStdString(options.Details));
    QPushButton* ok = box->addButton(QMessageBox::Ok);
    if (!options.OkCaption.empty()) ok->setText(QString::fromStdString(options.OkCaption));
    // The window manager cuts a title wider than the box: a spacer across
    // the bottom row keeps the box at least as wide as its title needs.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        // A fixed 120 pixels are added to the title's text width in the box's font.
        const int titleWidth = box->fontMetrics().horizontalAdvance(QString::fromStdString(title)) + 120;
        // The spacer sits in a new row below all existing ones and spans every column, so it
        // widens the box without shifting its contents.
        grid->addItem(new QSpacerItem(titleWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0,
                      1, grid->columnCount());
    }
    box->setDefaultButton(ok);
    if (buttons == TMsgButtons::OkCancel)
        box->setEscapeButton(box->addButton(QMessageBox::Cancel));
    else
        box->setEscapeButton(ok);
    return box;
}

// With an ops object alive, the error goes through its MessageBox, so it obeys preset answers and
// is recorded; otherwise a parentless box is shown directly.
void ReportError(QWidget*, const char* message) {
    if (gCurrentOps) {
        gCurrentOps->MessageBox(message, "Quorrel Disk", TMsgIcon::Error, TMsgButtons::Ok);
        return;
    }
    std::unique_ptr<QMessageBox> box(MakeMessageBox(message, "Quorrel Disk", TMsgIcon::Error, TMsgButtons::Ok, nullptr));
    box->exec();
}

// The newest instance becomes current; the destructor clears the pointer only if it still points
// here, so an older instance cannot clear a newer one.
QtWindowOps::QtWindowOps() { gCurrentOps = this; }

QtWindowOps::~QtWindowOps() {
    if (gCurrentOps == this) gCurrentOps = nullptr;
    for (auto& [dialog, widget] : FShown) {
        // Hooks are cleared before the widget is deleted, so a dialog that outlives these ops
        // cannot call into a deleted widget or into this object.
        const_cast<TDialog*>(dialog)->OnChanged = nullptr;
        const_cast<TDialog*>(dialog)->OnDestroyed = nullptr;
        delete widget;
    }
}

QWidget* QtWindowOps::DialogParent() const {
    // An open modal widget becomes the parent, so a box raised from inside a dialog stacks over
    // that dialog rather than over the main window.
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    return FMainView ? FMainView->Widget() : nullptr;
}

TModalResult QtWindowOps::MessageBox(const std::string& text, const std::string& title, TMsgIcon icon,
                                     TMsgButtons buttons, const TMsgOptions& options) {
    TModalResult answer;
    if (PresetMessageBoxes) {
        answer = TModalResult::Ok;
        // An OK-only box answers Ok without using the queue; only an OK/Cancel box takes a queued
        // answer.
        if (buttons == TMsgButtons::OkCancel) {
            answer = MessageAnswers.empty() ? TModalResult::Cancel : MessageAnswers.front();
            if (!MessageAnswers.empty()) MessageAnswers.pop_front();
        }
    } else {
        std::unique_ptr<QMessageBox> box(MakeMessageBox(text, title, icon, buttons, DialogParent(), options));
        box->exec();
        // An OK-only box counts as Ok however it was closed; an OK/Cancel box counts as Ok only
        // when OK was clicked, and Esc or the close box count as Cancel.
        answer = box->clickedButton() == box->button(QMessageBox::Ok) || buttons == TMsgButtons::Ok
                     ? TModalResult::Ok
                     : TModalResult::Cancel;
    }
    // Recorded for preset and shown boxes alike, with the answer that was returned.
    FShownMessages.push_back({text, title, icon, buttons, answer, options.Details, options.OkCaption});
    return answer;
}

std::optional<std::string> QtWindowOps::ChooseFileToOpen(const std::string& title, const std::string& filter) {
    // One queue serves both open and save dialogs in call order; a queued nullopt is returned as a
    // cancel.
    if (!FileAnswers.empty()) {
        auto answer = FileAnswers.front();
        FileAnswers.pop_front();
        return answer;
    }
    QString path = QFileDialog::getOpenFileName(DialogParent(), QString::fromStdString(title), QDir::homePath(),
                                                QtFileFilter(filter));
    // A cancelled dialog returns an empty path, which becomes nullopt.
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

std::optional<std::string> QtWindowOps::ChooseFileToSave(const std::string& title, const std::string& filter,
                                                         const std::string& defaultExt) {
    if (!FileAnswers.empty()) {
        auto answer = FileAnswers.front();
        FileAnswers.pop_front();
        return answer;
    }
    QFileDialog dialog(DialogParent(), QString::fromStdString(title), QDir::homePath(), QtFileFilter(filter));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QString::fromStdString(defaultExt));
    // The create flow asks itself before it replaces an existing file (and
    // refuses a connected one): no second question here.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    // Rejecting the dialog, or accepting it with no selected file, both count as cancelled.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front().toStdString();
}

TModalResult QtWindowOps::ShowModal(TDialog& dialog) {
    BoundDialog* widget = MakeWidget(dialog, DialogParent());
    // The widget is registered for the length of the run, so WidgetOf finds it while the modal
    // loop runs; no OnDestroyed hook is set because the dialog outlives this call.
    FShown[&dialog] = widget;
    dialog.OnChanged = [widget](TDialog&) { widget->Push(); };
    TModalResult result = widget->RunModal();
    dialog.OnChanged = nullptr;
    FShown.erase(&dialog);
    delete widget;
    return result;
}

void QtWindowOps::ShowNonModal(TDialog& dialog) {
    // A second call for a dialog already shown reuses its widget and only refreshes, resizes,
    // recentres and raises it.
    BoundDialog* widget = WidgetOf(dialog);
    if (!widget) {
        widget = MakeWidget(dialog, DialogParent());
        FShown[&dialog] = widget;
        dialog.OnChanged = [widget](TDialog&) { widget->Push(); };
        // When the dialog object goes away, its widget is hidden and released through Hide.
        dialog.OnDestroyed = [this](TDialog& gone) { Hide(gone); };
    }
    widget->Push();
    widget->FixSize();
    if (QScreen* screen = widget->screen()) {
        QRect area = screen->availableGeometry();
        // Centres the widget in the screen area not taken by panels.
        widget->move(area.center() - widget->rect().center());
    }
    widget->show();
    widget->raise();
    // Lets the widget reach the screen before the caller goes on.
    QApplication::processEvents();
}

void QtWindowOps::Hide(TDialog& dialog) {
    auto it = FShown.find(&dialog);
    if (it == FShown.end()) return;
    BoundDialog* widget = it->second;
    // The map entry and both hooks are removed first, so a later Hide or hook call for the same
    // dialog finds nothing.
    FShown.erase(it);
    dialog.OnChanged = nullptr;
    dialog.OnDestroyed = nullptr;
    widget->hide();
    // deleteLater defers deletion to the event loop, so a Hide reached while the widget is
    // handling an event does not delete it under itself.
    widget->deleteLater();
}

BoundDialog* QtWindowOps::WidgetOf(const TDialog& dialog) const {
    auto it = FShown.find(&dialog);
    return it == FShown.end() ? nullptr : it->second;
}

void QtWindowOps::SetButtonCaption(TButtonId button, const std::string& caption) {
    if (FMainView) FMainView->SetButtonCaption(button, QString::fromStdString(caption));
}

void QtWindowOps::SetButtonEnabled(TButtonId button, bool enabled) {
    if (FMainView) FMainView->SetButtonEnabled(button, enabled);
}

void QtWindowOps::SetTrayIconIndex(int index) {
    if (FMainView) FMainView->SetTrayIconIndex(index);
}

void QtWindowOps::SetWindowHeight(int pixels) {
    if (FMainView) FMainView->SetWindowHeight(pixels);
}

void QtWindowOps::ShellOpen(const std::string& verb, const std::string& target, std::function<void()> onFailure) {
    // ShellOpenHandler takes precedence over Opener, and either one replaces xdg-open; only they
    // receive the verb.
    if (ShellOpenHandler) {
        ShellOpenHandler(verb, target);
        return;
    }
    if (Opener) {
        if (!Opener(verb, target) && onFailure) onFailure();
        return;
    }
    // xdg-open reports whether a program took the target (exit status 0) or
    // none could (3: no program for it, 4: the program failed). It may wait
    // for that program, so its end is awaited without blocking the window;
    // a run still going when the program ends is left alone.
    auto* opener = new QProcess;
    // The shared flag makes onFailure run at most once, even when both signals below report a
    // failure.
    auto reported = std::make_shared<bool>(false);
    auto fail = [onFailure, reported] {
        if (*reported) return;
        *reported = true;
        if (onFailure) onFailure();
    };
    QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, fail](QProcess::ProcessError error) {
        // Only FailedToStart is handled here, because Qt emits no finished signal for it; a crash
        // is followed by finished with a CrashExit status, which the other handler counts as
        // failed.
        if (error != QProcess::FailedToStart) return;
        fail();
        opener->deleteLater();
    });
    QObject::connect(opener, &QProcess::finished, opener, [opener, fail](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit || code != 0) fail();
        opener->deleteLater();
    });
    // xdg-open's output goes straight to this program's own stdout and stderr.
    opener->setProcessChannelMode(QProcess::ForwardedChannels);
    // The process has no parent; one of the two handlers above deletes it.
    opener->start("xdg-open", {QString::fromStdString(target)});
}

void QtWindowOps::ShowDriveFolder(const std::string& folder) {
    if (FMainView) FMainView->ShowDriveFolder(QString::fromStdString(folder));
}

void QtWindowOps::ShowNotice(const std::string& text) {
    if (FMainView) FMainView->ShowNotice(QString::fromStdString(text));
}

void QtWindowOps::PostToWindowThread(std::function<void()> work) {
    // Queued to the application object, which lives on the window thread.
    QMetaObject::invokeMethod(
        qApp,
        [work = std::move(work)] {
            // Only std::exception is caught and reported; any other thrown type leaves the queued
            // call.
            try {
                work();
            } catch (const std::exception& e) {
                ReportError(nullptr, e.what());
            }
        },
        Qt::QueuedConnection);
}

void QtWindowOps::ProcessPendingEvents() { QApplication::processEvents(); }

uint64_t QtWindowOps::TickCount() {
    using namespace std::chrono;
    // Steady-clock milliseconds since an unspecified start, so only differences between two
    // readings mean anything; the value never goes backwards.
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace qd::qt
