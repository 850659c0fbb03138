#pragma once
// The create dialog, the tools dialog and the progress window as widgets.

#include "app/logic/CreateDiskDialog.h"
#include "app/logic/ProgressCancel.h"
#include "app/logic/ToolsDialog.h"
#include "app/qt/BoundDialog.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;

namespace qd::qt {

class CreateDiskWidget : public BoundDialog {
public:
    CreateDiskWidget(TfrmCreateDisk& logic, QWidget* parent);
    void Push() override;
    void Pull() override;

private:
    TfrmCreateDisk& FForm;
    QLineEdit* edtDriveName;
    QComboBox* cbxDriveLetter;
    QLineEdit* edtPassword;
};

class ToolsWidget : public BoundDialog {
public:
    ToolsWidget(TfrmTools& logic, QWidget* parent);
};

// Shown without waiting while the work runs on the window thread; the work
// lets the window events run at each progress report, which is when a click
// on Cancel (or Esc) gets through. It has no close box.
class ProgressWidget : public BoundDialog {
public:
    ProgressWidget(TFormProgressCancel& logic, QWidget* parent);
    void Push() override;

private:
    TFormProgressCancel& FForm;
    QLabel* Label1;
    QProgressBar* Indicator;
};

}  // namespace qd::qt
