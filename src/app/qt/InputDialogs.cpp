/*
 * Builds the small prompt dialogs (password, drive letter, new password typed twice, drive name
 * and letter, and a one-line input box) as BoundDialog subclasses. Each constructor puts the
 * fields in a form layout, with the buttons below in a row aligned to the right through ButtonRow.
 * The OK and Cancel buttons call the logic's own click handlers. Push runs the base Push, then
 * copies the logic's captions and texts into the widgets. Pull copies the entries back. Every
 * password-like entry, including the input box's value, goes through MakePasswordField, and every
 * letter list goes through MakeLetterList, PushCombo and PullCombo.
 */
#include "app/qt/InputDialogs.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/qt/Icons.h"

namespace qd::qt {
namespace {

// Fields above, the buttons in a row at the bottom right.
QHBoxLayout* ButtonRow(QVBoxLayout* outer) {
    // The stretch comes first so the buttons the caller adds afterwards end up at the right.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    // The row is placed in the outer layout while still empty; callers append buttons to the
    // returned row.
    outer->addLayout(row);
    return row;
}

// A named line edit at least 200 px wide; callers may widen it further, as the input box does to
// 280.
QLineEdit* NewField(QWidget* parent, const char* name) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setMinimumWidth(200);
    return edit;
}

}  // namespace

InputPasswordWidget::InputPasswordWidget(TfrmInputPassword& logic, QWidget* parent)
    : BoundDialog(logic, parent), FForm(logic) {
    auto* outer = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* image = new QLabel(this);
    image->setObjectName("Image1");
    // The program icon scaled to 48×48 sits at the top left, beside the password form.
    image->setPixmap(ProgramIcon().pixmap(48, 48));
    top->addWidget(image, 0, Qt::AlignTop);
    auto* form = new QFormLayout;
    edtPassword = NewField(this, "edtPassword");
    MakePasswordField(edtPassword);
    // The label is kept as a member because Push replaces its text with the logic's caption each
    // time.
    lblPassword = new QLabel(TfrmInputPassword::kPasswordLabel, this);
    lblPassword->setObjectName("lblPassword");
    form->addRow(lblPassword, edtPassword);
    top->addLayout(form);
    outer->addLayout(top);
    auto* row = ButtonRow(outer);
    row->addWidget(AddButton(TfrmInputPassword::kOKButton, "btnOK", [this] { FForm.btnOKClick(); }));
    row->addWidget(AddButton(TfrmInputPassword::kCancelButton, "btnCancel", [this] { FForm.btnCancelClick(); }));
}

void InputPasswordWidget::Push() {
    BoundDialog::Push();
    lblPassword->setText(QString::fromStdString(FForm.lblPassword.Caption));
    edtPassword->setText(QString::fromStdString(FForm.edtPassword.Text));
    // With the pushed text selected, the first key typed replaces whatever password the logic left
    // in the entry.
    edtPassword->selectAll();
}

void InputPasswordWidget::Pull() { FForm.edtPassword.Text = edtPassword->text().toStdString(); }

// The only field is the letter list; OK and Cancel go to the logic.
InputDriveLetterWidget::InputDriveLetterWidget(TfrmInputDriveLetter& logic, QWidget* parent)
    : BoundDialog(logic, parent), FForm(logic) {
    auto* outer = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    cbxDriveLetter = MakeLetterList(this);
    form->addRow(TfrmInputDriveLetter::kDriveLetterLabel, cbxDriveLetter);
    outer->addLayout(form);
    auto* row = ButtonRow(outer);
    row->addWidget(AddButton(TfrmInputDriveLetter::kOKButton, "btnOK", [this] { FForm.btnOKClick(); }));
    row->addWidget(
        AddButton(TfrmInputDriveLetter::kCancelButton, "btnCancel", [this] { FForm.btnCancelClick(); }));
}

void InputDriveLetterWidget::Push() {
    BoundDialog::Push();
    PushCombo(cbxDriveLetter, FForm.cbxDriveLetter);
}

void InputDriveLetterWidget::Pull() { PullCombo(cbxDriveLetter, FForm.cbxDriveLetter); }

InputNewPasswordWidget::InputNewPasswordWidget(TfrmInputNewPassword& logic, QWidget* parent)
    : BoundDialog(logic, parent), FForm(logic) {
    auto* outer = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    edtPassword1 = NewField(this, "edtPassword1");
    edtPassword2 = NewField(this, "edtPassword2");
    MakePasswordField(edtPassword1);
    // Both entries are masked and capped like every other password field.
    MakePasswordField(edtPassword2);
    form->addRow(TfrmInputNewPassword::kPassword1Label, edtPassword1);
    form->addRow(TfrmInputNewPassword::kPassword2Label, edtPassword2);
    outer->addLayout(form);
    auto* row = ButtonRow(outer);
    row->addWidget(AddButton(TfrmInputNewPassword::kOkButton, "btnOk", [this] { FForm.btnOkClick(); }));
    row->addWidget(
        AddButton(TfrmInputNewPassword::kCancelButton, "btnCancel", [this] { FForm.btnCancelClick(); }));
}

void InputNewPasswordWidget::Push() {
    BoundDialog::Push();
    edtPassword1->setText(QString::fromStdString(FForm.edtPassword1.Text));
    edtPassword2->setText(QString::fromStdString(FForm.edtPassword2.Text));
    // After a mismatch both entries are empty: typing starts again at the first.
    if (FForm.edtPassword1.Text.empty() && FForm.edtPassword2.Text.empty()) edtPassword1->setFocus();
}

// Both entries go back to the logic on every Pull, so its handler sees the two texts exactly as
// typed.
void InputNewPasswordWidget::Pull() {
    FForm.edtPassword1.Text = edtPassword1->text().toStdString();
    FForm.edtPassword2.Text = edtPassword2->text().toStdString();
}

// Edits the drive's name and letter together; the name entry uses the common 200 px minimum.
DriveInfoWidget::DriveInfoWidget(TfrmDriveInfo& logic, QWidget* parent) : BoundDialog(logic, parent), FForm(logic) {
    auto* outer = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    edtDriveName = NewField(this, "edtDriveName");
    cbxDriveLetter = MakeLetterList(this);
    form->addRow(TfrmDriveInfo::kDriveNameLabel, edtDriveName);
    form->addRow(TfrmDriveInfo::kDriveLetterLabel, cbxDriveLetter);
    outer->addLayout(form);
    auto* row = ButtonRow(outer);
    row->addWidget(AddButton(TfrmDriveInfo::kOkButton, "btnOk", [this] { FForm.btnOkClick(); }));
    row->addWidget(AddButton(TfrmDriveInfo::kCancelButton, "btnCancel", [this] { FForm.btnCancelClick(); }));
}

void DriveInfoWidget::Push() {
    BoundDialog::Push();
    edtDriveName->setText(QString::fromStdString(FForm.edtDriveName.Text));
    PushCombo(cbxDriveLetter, FForm.cbxDriveLetter);
}

void DriveInfoWidget::Pull() {
    FForm.edtDriveName.Text = edtDriveName->text().toStdString();
    PullCombo(cbxDriveLetter, FForm.cbxDriveLetter);
}

// A one-line prompt whose caption and value both come from the logic.
InputBoxWidget::InputBoxWidget(TInputBox& logic, QWidget* parent) : BoundDialog(logic, parent), FForm(logic) {
    auto* outer = new QVBoxLayout(this);
    lblPrompt = new QLabel(this);
    lblPrompt->setObjectName("lblPrompt");
    edtValue = NewField(this, "edtValue");
    edtValue->setMinimumWidth(280);
    // The value entry is a password field, so what is typed shows as "*" and is capped at 32
    // characters.
    MakePasswordField(edtValue);
    outer->addWidget(lblPrompt);
    outer->addWidget(edtValue);
    auto* row = ButtonRow(outer);
    row->addWidget(AddButton(TInputBox::kOKButton, "btnOK", [this] { FForm.btnOKClick(); }));
    row->addWidget(AddButton(TInputBox::kCancelButton, "btnCancel", [this] { FForm.btnCancelClick(); }));
}

void InputBoxWidget::Push() {
    BoundDialog::Push();
    // The prompt has no text until the first Push, because its caption lives only in the logic.
    lblPrompt->setText(QString::fromStdString(FForm.lblPrompt.Caption));
    edtValue->setText(QString::fromStdString(FForm.edtValue.Text));
}

void InputBoxWidget::Pull() { FForm.edtValue.Text = edtValue->text().toStdString(); }

}  // namespace qd::qt
