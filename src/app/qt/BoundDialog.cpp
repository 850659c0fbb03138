/*
 * Binds a Qt dialog to a TDialog logic object. Push copies logic state to the widgets and Pull
 * reads the widgets back. Run wraps each button handler in Pull, a guarded call and Push, and it
 * ends a modal showing once a ModalResult is set. FInModal is true only during RunModal's exec,
 * which decides whether closing the window or setting a result ends it. Helpers build password and
 * drive-letter fields and copy combo boxes in both directions.
 */
#include "app/qt/BoundDialog.h"

#include <exception>

#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include "engine/KeyRecord.h"

namespace qd::qt {

BoundDialog::BoundDialog(TDialog& logic, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      FLogic(logic) {
    setObjectName(logic.ClassName());
}

void BoundDialog::Push() { setWindowTitle(QString::fromStdString(FLogic.Caption)); }

void BoundDialog::Run(const std::function<void()>& handler) {
    Pull();
    RunGuarded(this, handler);
    Push();
    // done(1) for Ok and done(0) for Cancel; outside RunModal the result stays only in the logic
    // object.
    if (FInModal && FLogic.ModalResult != TModalResult::None) done(FLogic.ModalResult == TModalResult::Ok);
}

TModalResult BoundDialog::RunModal() {
    FLogic.ModalResult = TModalResult::None;
    Push();
    FixSize();
    FInModal = true;
    exec();
    FInModal = false;
    Pull();
    // exec can end with ModalResult still None; the answer is then Cancel, so callers never get
    // None.
    if (FLogic.ModalResult == TModalResult::None) FLogic.ModalResult = TModalResult::Cancel;
    return FLogic.ModalResult;
}

QPushButton* BoundDialog::AddButton(const TButtonInfo& info, const char* objectName,
                                    std::function<void()> handler) {
    auto* button = new QPushButton(QString::fromUtf8(info.Caption), this);
    button->setObjectName(objectName);
    // Only the default button reacts to Enter; others need a click or Space.
    button->setAutoDefault(false);
    button->setDefault(info.IsDefault);
    // A later cancel button replaces the handler of an earlier one.
    if (info.IsCancel) FCancelHandler = handler;
    connect(button, &QPushButton::clicked, this, [this, handler] { Run(handler); });
    return button;
}

void BoundDialog::FixSize() {
    adjustSize();
    // The larger of the size hint and the current size becomes fixed, so the user cannot resize
    // the dialog.
    setFixedSize(sizeHint().expandedTo(size()));
}

// Replaces QDialog's rejection, so Esc never closes the dialog by itself; with no cancel button it
// does nothing.
void BoundDialog::reject() {
    // Esc: the cancel button's handler, if the dialog has a cancel button.
    if (FCancelHandler) Run(FCancelHandler);
}

void BoundDialog::keyPressEvent(QKeyEvent* event) {
    // Enter presses the button that has the focus, else the default button
    // (QDialog would otherwise accept the dialog without asking the logic).
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == 0) {
        if (auto* focused = qobject_cast<QPushButton*>(focusWidget()); focused && focused->isEnabled()) {
            focused->click();
            return;
        }
        for (auto* button : findChildren<QPushButton*>())
            if (button->isDefault() && button->isEnabled() && button->isVisible()) {
                button->click();
                return;
            }
        return;
    }
    QDialog::keyPressEvent(event);
}

void BoundDialog::closeEvent(QCloseEvent* event) {
    // Outside RunModal, for a non-modal window such as the progress window, the title-bar close is
    // refused and the window stays until the logic hides it.
    if (!FInModal) {
        event->ignore();
        return;
    }
    // Closing the window ends the dialog with Cancel.
    Pull();
    FLogic.ModalResult = TModalResult::Cancel;
    event->accept();
    done(0);
}

void RunGuarded(QWidget* parent, const std::function<void()>& handler) {
    // A handler's exception becomes an error report instead of leaving through Qt's event loop;
    // exceptions that are not std::exception get a generic text.
    try {
        handler();
    } catch (const std::exception& e) {
        ReportError(parent, e.what());
    } catch (...) {
        ReportError(parent, "Unexpected error.");
    }
}

void MakePasswordField(QLineEdit* edit) {
    edit->setEchoMode(QLineEdit::Password);
    edit->setMaxLength(kMaxPasswordLength);
    edit->setStyleSheet("QLineEdit { lineedit-password-character: 42; }");
}

QComboBox* MakeLetterList(QWidget* parent) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName("cbxDriveLetter");
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert);
    if (combo->completer()) combo->completer()->setCaseSensitivity(Qt::CaseInsensitive);
    QLineEdit* edit = combo->lineEdit();
    // One character at most: the validator admits a single letter or nothing, and lowercase edits
    // are turned to uppercase at once.
    edit->setMaxLength(1);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[A-Za-z]?"), edit));
    QObject::connect(edit, &QLineEdit::textEdited, edit, [edit](const QString& text) {
        if (text != text.toUpper()) edit->setText(text.toUpper());
    });
    return combo;
}

void PushCombo(QComboBox* combo, const TComboBox& logic) {
    combo->clear();
    for (const auto& item : logic.Items) combo->addItem(QString::fromStdString(item));
    // The text is set after the items, because adding the first item to an empty combo also
    // changes its edit text.
    combo->setEditText(QString::fromStdString(logic.Text));
}

void PullCombo(const QComboBox* combo, TComboBox& logic) {
    // Uppercased again here, because text set by code does not pass through the textEdited
    // handler.
    logic.Text = combo->currentText().toUpper().toStdString();
}

}  // namespace qd::qt
