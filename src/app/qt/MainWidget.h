#pragma once
// The main window on Qt: the buttons, labels and log area around TfrmMain,
// the tray icon (minimise to tray, restore on a click) and a timer that lets
// the logic notice a drive unmounted from outside the program. While a drive
// is connected its folder (selectable) and an "Open folder" button take the
// place of the feature list; a notice line there says what went wrong.
// Every button has its own Alt accelerator and Enter presses the focused
// one; the log area's widgets leave the Tab order while it is collapsed.

#include <QWidget>

#include "app/logic/MainWindow.h"
#include "app/qt/QtWindowOps.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class QTimer;

namespace qd::qt {

class MainWidget : public QWidget, public IMainView {
public:
    static constexpr int kWidth = 560;
    // How often the window checks whether the drive is still mounted.
    static constexpr int kDriveCheckMs = 500;

    explicit MainWidget(QtWindowOps& ops, QWidget* parent = nullptr);
    ~MainWidget() override;

    TfrmMain& Logic() { return FLogic; }
    QSystemTrayIcon* Tray() { return FTray; }

    // Ends the program without asking (a stop signal, the session ending):
    // the drive is disconnected and its settings written back first.
    void ShutDown();
    // Brings the window back from the tray or from being minimised.
    void Restore();

    // IMainView
    void SetButtonCaption(TButtonId button, const QString& caption) override;
    void SetButtonEnabled(TButtonId button, bool enabled) override;
    void SetTrayIconIndex(int index) override;
    void SetWindowHeight(int pixels) override;
    void ShowDriveFolder(const QString& folder) override;
    void ShowNotice(const QString& text) override;
    QWidget* Widget() override { return this; }

    // Called once, when the window is first painted (start-up measurement).
    std::function<void()> OnFirstPaint;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Runs a logic handler; an error it raises is reported, never thrown
    // through the toolkit.
    void Guard(const std::function<void()>& handler);
    QPushButton* Button(TButtonId button) const;
    void BuildWindow();
    // Feature list, or drive folder and notice, whichever applies.
    void UpdateInfoArea();
    void UpdateTrayToolTip();

    QtWindowOps& FOps;
    TfrmMain FLogic;
    QPushButton* btnConnect = nullptr;
    QPushButton* btnCreate = nullptr;
    QPushButton* btnTools = nullptr;
    QPushButton* btnHelp = nullptr;
    QPushButton* btnLog = nullptr;
    QPushButton* btnClearLog = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QLabel* Label4 = nullptr;
    QWidget* pnlFeatures = nullptr;
    QWidget* pnlDrive = nullptr;
    QLineEdit* edtDriveFolder = nullptr;
    QPushButton* btnOpenFolder = nullptr;
    QLabel* lblNotice = nullptr;
    QSystemTrayIcon* FTray = nullptr;
    QTimer* FDriveCheck = nullptr;
    bool FDestroyed = false;
    bool FPainted = false;
};

}  // namespace qd::qt
