/*
 * Builds the create-disk dialog, the tools dialog and the progress window as BoundDialog
 * subclasses, each laid out in its constructor with buttons from AddButton that call the matching
 * logic handler. Push first runs the base Push, then copies the logic's texts, letter list or
 * progress values into the widgets. Pull copies what was typed back into the logic. The tools
 * dialog has no fields and no Push or Pull of its own: its buttons go straight to the logic, and
 * Esc leaves it with a Cancel result. The progress window only pushes, since it has nothing the
 * user can edit.
 */
#include "app/qt/FormWidgets.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace qd::qt {

// FForm is the same logic object the base keeps as a TDialog, held with its own type so the
// handlers and Push/Pull reach its fields and click methods without a cast.
CreateDiskWidget::CreateDiskWidget(TfrmCreateDisk& logic, QWidget* parent)
    : BoundDialog(logic, parent), FForm(logic) {
    auto* outer = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    edtDriveName = new QLineEdit(this);
    edtDriveName->setObjectName("edtDriveName");
    edtDriveName->setMinimumWidth(220);
    // The letter list gets its object name inside MakeLetterList, unlike the line edits, which are
    // named here.
    cbxDriveLetter = MakeLetterList(this);
    edtPassword = new QLineEdit(this);
    edtPassword->setObjectName("edtPassword");
    MakePasswordField(edtPassword);
    form->addRow(TfrmCreateDisk::kDriveNameLabel, edtDriveName);
    form->addRow(TfrmCreateDisk::kDriveLetterLabel, cbxDriveLetter);
    form->addRow(TfrmCreateDisk::kPasswordLabel, edtPassword);
    outer->addLayout(form);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    // The OK and Cancel constants carry the Enter and Esc roles, so those keys reach btnOKClick
    // and btnCancelClick like a click does.
    row->addWidget(AddButton(TfrmCreateDisk::kOKButton, "btnOK", [this] { FForm.btnOKClick(); }));
    row->addWidget(AddButton(TfrmCreateDisk::kCancelButton, "btnCancel", [this] { FForm.btnCancelClick(); }));
    outer->addLayout(row);
}

void CreateDiskWidget::Push() {
    BoundDialog::Push();
    edtDriveName->setText(QString::fromStdString(FForm.edtDriveName.Text));
    // PushCombo sets both the list and the typed entry from the logic's combo; PullCombo in Pull
    // hands the entry back in upper case.
    PushCombo(cbxDriveLetter, FForm.cbxDriveLetter);
    edtPassword->setText(QString::fromStdString(FForm.edtPassword.Text));
}

void CreateDiskWidget::Pull() {
    FForm.edtDriveName.Text = edtDriveName->text().toStdString();
    PullCombo(cbxDriveLetter, FForm.cbxDriveLetter);
    FForm.edtPassword.Text = edtPassword->text().toStdString();
}

ToolsWidget::ToolsWidget(TfrmTools& logic, QWidget* parent) : BoundDialog(logic, parent) {
    auto* grid = new QGridLayout(this);
    auto addRow = [&](int rowIndex, const char* caption, const char* name, std::function<void()> handler,
                      const char* labelName) {
        // No button here takes the Enter or Esc role, so Esc falls to the cancel handler set at
        // the end of the constructor.
        auto* button = AddButton(TButtonInfo{caption, false, false}, name, std::move(handler));
        button->setMinimumWidth(180);
        grid->addWidget(button, rowIndex, 0);
        // A null label name means no label: the change-drive-info row has none, while the password
        // and repair rows get the long-time note named Label1 and Label2.
        if (labelName) {
            auto* label = new QLabel(TfrmTools::kLongTimeLabel, this);
            label->setObjectName(labelName);
            grid->addWidget(label, rowIndex, 1);
        }
    };
    addRow(0, TfrmTools::kChangeDriveInfoCaption, "btnChangeDriveInfo", [&logic] { logic.btnChangeDriveInfoClick(); },
           nullptr);
    addRow(1, TfrmTools::kChangePasswordCaption, "btnChangePassword", [&logic] { logic.btnChangePasswordClick(); },
           "Label1");
    addRow(2, TfrmTools::kRepairFileCaption, "btnRepairFile", [&logic] { logic.btnRepairFileClick(); }, "Label2");
    // Keeps the label column at least 180 px wide, even though row 0 leaves it empty.
    grid->setColumnMinimumWidth(1, 180);
    // Esc (and the close box) leave the tools.
    SetCancelHandler([&logic] { logic.ModalResult = TModalResult::Cancel; });
}

ProgressWidget::ProgressWidget(TFormProgressCancel& logic, QWidget* parent)
    : BoundDialog(logic, parent), FForm(logic) {
    // A caption but no caption buttons; above every other window of the
    // program, which stays blocked while the work runs.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowModality(Qt::ApplicationModal);
    auto* outer = new QVBoxLayout(this);
    Label1 = new QLabel(this);
    Label1->setObjectName("Label1");
    Label1->setAlignment(Qt::AlignCenter);
    Indicator = new QProgressBar(this);
    Indicator->setObjectName("Indicator");
    Indicator->setTextVisible(true);
    // Shows the value as a percentage of the range, e.g. MinValue 0, MaxValue 200 and Progress 50
    // show "25%".
    Indicator->setFormat("%p%");
    Indicator->setAlignment(Qt::AlignCenter);
    Indicator->setMinimumWidth(280);
    Indicator->setStyleSheet(
        "QProgressBar { background: white; border: 1px solid #7a7a7a; color: black; }"
        "QProgressBar::chunk { background: #1c5bd6; }");
    outer->addWidget(Label1);
    outer->addWidget(Indicator);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    // The stretches on both sides centre the single Cancel button under the bar.
    row->addWidget(AddButton(TFormProgressCancel::kCancelButton, "btCancel", [this] { FForm.btCancelClick(); }));
    row->addStretch(1);
    outer->addLayout(row);
}

void ProgressWidget::Push() {
    BoundDialog::Push();
    Label1->setText(QString::fromStdString(FForm.Label1.Caption));
    // The range goes in before the value because QProgressBar ignores a value outside its current
    // range, e.g. Progress 150 against an old maximum of 100 would be dropped.
    Indicator->setRange(FForm.Indicator.MinValue, FForm.Indicator.MaxValue);
    Indicator->setValue(FForm.Indicator.Progress);
}

}  // namespace qd::qt
