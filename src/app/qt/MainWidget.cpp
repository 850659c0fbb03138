/*
 * Builds the main window around TfrmMain and implements IMainView, so the logic can change button
 * captions and states, the tray picture, the window height, the drive folder and the notice.
 * Widgets sit at fixed pixel positions derived from the font's line height. Every click, shortcut
 * and timer tick runs through Guard, so a raised error becomes a message box instead of leaving
 * the toolkit. FDestroyed makes FormDestroy run once, whichever of closeEvent, ShutDown or the
 * destructor comes first. The logic's create and tools hooks build their dialog object on the
 * stack and show it through the window operations.
 */
#include "app/qt/MainWidget.h"

#include <exception>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/logic/CreateDiskDialog.h"
#include "app/logic/ToolsDialog.h"
#include "app/qt/BoundDialog.h"
#include "app/qt/Icons.h"

namespace qd::qt {
namespace {

// A label that runs an action when it is clicked (the web-site link).
class LinkLabel : public QLabel {
public:
    // The click action is stored as given; an empty one makes a click do nothing.
    LinkLabel(const QString& text, QWidget* parent, std::function<void()> onClick)
        : QLabel(text, parent), FOnClick(std::move(onClick)) {}

protected:
    // Fires on the press of any mouse button, without waiting for the release.
    void mousePressEvent(QMouseEvent*) override {
        if (FOnClick) FOnClick();
    }

private:
    std::function<void()> FOnClick;
};

}  // namespace

// CustomizeWindowHint turns off the default decorations, so the window gets only the listed ones:
// a title, system menu, minimise and close, but no maximise button.
MainWidget::MainWidget(QtWindowOps& ops, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      FOps(ops),
      FLogic(ops) {
    setObjectName("frmMain");
    setWindowTitle(TfrmMain::kCaption);
    setWindowIcon(ProgramIcon());
    BuildWindow();

    // Starts with picture 0, the disconnected one; SetTrayIconIndex switches it later.
    FTray = new QSystemTrayIcon(TrayIcon(0), this);
    UpdateTrayToolTip();
    // Any activation reason (click, double click, context request) brings the window back.
    connect(FTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason) { Restore(); });
    // Without a system tray the icon stays hidden, and changeEvent then leaves minimising alone,
    // because it checks FTray->isVisible().
    if (QSystemTrayIcon::isSystemTrayAvailable()) FTray->show();

    // The view is registered before FormCreate runs and cleared in the destructor.
    FOps.SetMainView(this);
    Guard([this] { FLogic.FormCreate(); });

    // Every kDriveCheckMs (500 ms) the logic checks whether the drive ended.
    FDriveCheck = new QTimer(this);
    connect(FDriveCheck, &QTimer::timeout, this, [this] { Guard([this] { FLogic.CheckDriveEnded(); }); });
    FDriveCheck->start(kDriveCheckMs);
}

MainWidget::~MainWidget() {
    // Skipped when closeEvent or ShutDown already ran FormDestroy.
    if (!FDestroyed) {
        FDestroyed = true;
        Guard([this] { FLogic.FormDestroy(); });
    }
    FOps.SetMainView(nullptr);
}

void MainWidget::BuildWindow() {
    // Every vertical position below derives from this line height, so the layout follows the font
    // size.
    const int line = fontMetrics().height();
    QFont bold = font();
    bold.setBold(true);

    auto* picture = new QLabel(this);
    picture->setObjectName("Image1");
    picture->setPixmap(ProgramIcon().pixmap(96, 96));
    picture->setGeometry(12, 14, 96, 96);

    auto* title = new QLabel(QString("Quorrel Disk Version ") + QD_VERSION, this);
    title->setObjectName("Label1");
    title->setFont(bold);
    title->setGeometry(124, 10, 290, line + 4);

    struct Feature {
        const char* Heading;
        const char* Text;
    };
    const Feature features[] = {{"Security", "Transparent encryption and decryption."},
                                {"Usability", "Simply create an encrypted file, no formatting"},
                                {"Specificity", "Only allocate space when needed"}};
    // The info area starts just below the title line.
    const int infoTop = 16 + line;
    pnlFeatures = new QWidget(this);
    pnlFeatures->setObjectName("pnlFeatures");
    int y = 0;
    for (const auto& feature : features) {
        auto* bullet = new QLabel(pnlFeatures);
        bullet->setPixmap(BulletIcon().pixmap(14, 14));
        bullet->setGeometry(0, y + 2, 14, 14);
        auto* heading = new QLabel(feature.Heading, pnlFeatures);
        heading->setFont(bold);
        heading->setGeometry(20, y, 270, line + 2);
        auto* text = new QLabel(feature.Text, pnlFeatures);
        text->setGeometry(20, y + line, 290, line + 2);
        // Each feature takes two lines plus 4 px, e.g. a 16 px line gives 36 px per feature and y
        // = 108 after all three.
        y += 2 * line + 4;
    }
    pnlFeatures->setGeometry(124, infoTop, 312, y);
    // From here on y is the absolute bottom of the info area (infoTop plus the feature height);
    // the link row sits right below it.
    y += infoTop;

    // In the feature list's place while connected (or while a notice shows):
    // where the drive is, as text that can be selected and copied.
    pnlDrive = new QWidget(this);
    pnlDrive->setObjectName("pnlDrive");
    // Same rectangle as the feature panel, so UpdateInfoArea can swap the two in place.
    pnlDrive->setGeometry(124, infoTop, 312, y - infoTop);
    auto* folderCaption = new QLabel("The drive is the folder:", pnlDrive);
    folderCaption->setGeometry(0, 0, 300, line + 2);
    edtDriveFolder = new QLineEdit(pnlDrive);
    edtDriveFolder->setObjectName("edtDriveFolder");
    edtDriveFolder->setReadOnly(true);
    edtDriveFolder->setGeometry(0, line + 4, 312, line + 10);
    btnOpenFolder = new QPushButton(TfrmMain::kOpenFolderCaption, pnlDrive);
    btnOpenFolder->setObjectName("btnOpenFolder");
    btnOpenFolder->setAutoDefault(true);
    btnOpenFolder->setGeometry(0, 2 * line + 18, 110, 28);
    connect(btnOpenFolder, &QPushButton::clicked, this, [this] { Guard([this] { FLogic.btnOpenFolderClick(); }); });
    lblNotice = new QLabel(pnlDrive);
    lblNotice->setObjectName("lblNotice");
    lblNotice->setWordWrap(true);
    // Plain text, so a notice containing markup characters is shown literally.
    lblNotice->setTextFormat(Qt::PlainText);
    lblNotice->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    lblNotice->setStyleSheet("color: #8b0000;");
    lblNotice->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Initially the notice fills the panel below the Open folder button; UpdateInfoArea moves and
    // resizes it later.
    lblNotice->setGeometry(0, 2 * line + 50, 312, y - infoTop - (2 * line + 50));
    pnlDrive->hide();
    auto* scheme = new QLabel(TfrmMain::kWebScheme, this);
    // The scheme label is measured so the host link can start right after it.
    scheme->setGeometry(124, y + 2, fontMetrics().horizontalAdvance(TfrmMain::kWebScheme) + 2, line + 2);
    Label4 = new LinkLabel(TfrmMain::kWebHost, this, [this] { Guard([this] { FLogic.Label4Click(); }); });
    Label4->setObjectName("Label4");
    QFont link = font();
    link.setUnderline(true);
    Label4->setFont(link);
    Label4->setStyleSheet("color: #00008b;");
    Label4->setCursor(Qt::PointingHandCursor);
    // geometry().right() is left + width − 1, so +1 puts the link on the first pixel past the
    // scheme.
    Label4->setGeometry(scheme->geometry().right() + 1, y + 2, 260, line + 2);
    // The link from the keyboard: Alt+W.
    Label4->setToolTip("Alt+W");
    auto* webKey = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_W), this);
    connect(webKey, &QShortcut::activated, this, [this] { Guard([this] { FLogic.Label4Click(); }); });

    auto makeButton = [this](const char* text, const char* name, int top, std::function<void()> handler) {
        auto* button = new QPushButton(text, this);
        button->setObjectName(name);
        // Right edge column: x = kWidth − 112 with width 100 leaves a 12 px margin (560 − 112 +
        // 100 = 548).
        button->setGeometry(kWidth - 112, top, 100, 30);
        // Enter presses the button that has the focus.
        button->setAutoDefault(true);
        // The handler is copied into the connection, so each button keeps its own.
        connect(button, &QPushButton::clicked, this, [this, handler] { Guard(handler); });
        return button;
    };
    btnConnect = makeButton(TfrmMain::kConnectCaption, "btnConnect", 12, [this] { FLogic.btnConnectClick(); });
    // Alt+C connects, Alt+D disconnects, Alt+R creates (C belongs to Connect).
    btnCreate = makeButton("C&reate", "btnCreate", 48, [this] { FLogic.btnCreateClick(); });
    btnTools = makeButton("&Tools", "btnTools", 84, [this] { FLogic.btnToolsClick(); });
    btnHelp = makeButton("&Help", "btnHelp", 120, [this] { FLogic.btnHelpClick(); });

    // Below the collapsed height: reached through Alt+L or keyboard focus.
    btnLog = new QPushButton("&Log", this);
    btnLog->setObjectName("btnLog");
    // Placed below the collapsed height, so it is cut off whenever the window is collapsed to
    // kCollapsedHeight.
    btnLog->setGeometry(12, TfrmMain::kCollapsedHeight + 8, 90, 28);
    btnLog->setAutoDefault(true);
    connect(btnLog, &QPushButton::clicked, this, [this] { Guard([this] { FLogic.btnLogClick(); }); });
    btnClearLog = new QPushButton("Cl&earLog", this);
    btnClearLog->setAutoDefault(true);
    btnClearLog->setObjectName("btnClearLog");
    btnClearLog->setGeometry(110, TfrmMain::kCollapsedHeight + 8, 90, 28);
    // After the logic clears its Log, the memo is refilled from it. That refill fires textChanged,
    // which writes the same text back into FLogic.Log.
    connect(btnClearLog, &QPushButton::clicked, this, [this] {
        Guard([this] { FLogic.btnClearLogClick(); });
        Memo1->setPlainText(QString::fromStdString(FLogic.Log));
    });
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName("Memo1");
    Memo1->setFont(bold);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    const int memoTop = TfrmMain::kCollapsedHeight + 44;
    // The memo runs from just under the log buttons to 12 px above the expanded height.
    Memo1->setGeometry(12, memoTop, kWidth - 24, TfrmMain::kExpandedHeight - memoTop - 12);
    // Every edit copies the whole text into FLogic.Log, keeping the log and the memo equal.
    connect(Memo1, &QPlainTextEdit::textChanged, this, [this] { FLogic.Log = Memo1->toPlainText().toStdString(); });

    // The dialog object lives only while FOps.ShowModal runs.
    FLogic.ShowCreateDialog = [this](TGlobalCtx&) {
        TfrmCreateDisk dialog(FOps);
        FOps.ShowModal(dialog);
    };
    FLogic.ShowToolsDialog = [this](TGlobalCtx& ctx) {
        TfrmTools dialog(FOps, ctx);
        FOps.ShowModal(dialog);
    };
}

void MainWidget::Guard(const std::function<void()>& handler) { RunGuarded(this, handler); }

// Maps the logic's button ids to the three buttons it may change.
QPushButton* MainWidget::Button(TButtonId button) const {
    switch (button) {
        case TButtonId::Connect: return btnConnect;
        case TButtonId::Create: return btnCreate;
        case TButtonId::Tools: return btnTools;
    }
    return nullptr;
}

void MainWidget::SetButtonCaption(TButtonId button, const QString& caption) { Button(button)->setText(caption); }

void MainWidget::SetButtonEnabled(TButtonId button, bool enabled) { Button(button)->setEnabled(enabled); }

// The tooltip is refreshed as well, since its text depends on the connection.
void MainWidget::SetTrayIconIndex(int index) {
    FTray->setIcon(TrayIcon(index));
    UpdateTrayToolTip();
}

// For example, while connected with DriveName "Work" and a folder shown, the tip reads kCaption +
// ": Work at <folder>". With an empty folder it reads kCaption + ": connected".
void MainWidget::UpdateTrayToolTip() {
    // The program's name once; while connected, the drive's name (unless it
    // is the program's name too) and where the drive is.
    QString tip = TfrmMain::kCaption;
    if (FLogic.Connected()) {
        const QString name = QString::fromStdString(FLogic.Ctx().DriveName);
        tip += ": ";
        if (!name.isEmpty() && name != TfrmMain::kCaption) tip += name + " at ";
        tip += edtDriveFolder->text().isEmpty() ? QString("connected") : edtDriveFolder->text();
    }
    FTray->setToolTip(tip);
}

void MainWidget::SetWindowHeight(int pixels) {
    setFixedSize(kWidth, pixels);
    // A collapsed log area is out of sight: its widgets leave the Tab order
    // (the log button stays reachable through Alt+L).
    const bool expanded = pixels > TfrmMain::kCollapsedHeight;
    // The log button stays in place but cut off; NoFocus drops it from the Tab order while its
    // Alt+L mnemonic still works.
    btnLog->setFocusPolicy(expanded ? Qt::StrongFocus : Qt::NoFocus);
    btnClearLog->setVisible(expanded);
    Memo1->setVisible(expanded);
}

void MainWidget::ShowDriveFolder(const QString& folder) {
    edtDriveFolder->setText(folder);
    UpdateInfoArea();
    UpdateTrayToolTip();
}

void MainWidget::ShowNotice(const QString& text) {
    lblNotice->setText(text);
    UpdateInfoArea();
}

void MainWidget::UpdateInfoArea() {
    // An empty folder means disconnected, so ShowDriveFolder("") brings the feature list back
    // unless a notice shows.
    const bool connected = !edtDriveFolder->text().isEmpty();
    const bool notice = !lblNotice->text().isEmpty();
    // The direct children are the folder caption, folder entry, Open folder button and the notice;
    // all but the notice follow the connection state.
    for (QWidget* w : pnlDrive->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (w != lblNotice) w->setVisible(connected);
    lblNotice->setVisible(notice);
    // Without a drive the notice takes the panel's top.
    lblNotice->move(0, connected ? btnOpenFolder->geometry().bottom() + 6 : 0);
    // The notice takes whatever height remains below its new top.
    lblNotice->resize(pnlDrive->width(), pnlDrive->height() - lblNotice->y());
    pnlDrive->setVisible(connected || notice);
    // isVisibleTo(this) is used rather than isVisible so the choice stays right while the main
    // window itself is hidden in the tray or not yet shown.
    pnlFeatures->setVisible(!pnlDrive->isVisibleTo(this));
}

void MainWidget::Restore() {
    // The minimised flag is cleared before showNormal so a window hidden while minimised comes
    // back at its normal state.
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    showNormal();
    raise();
    activateWindow();
}

void MainWidget::ShutDown() {
    // FormDestroy runs first, so the close() below reaches closeEvent with FDestroyed set and
    // closes without the close query.
    if (!FDestroyed) {
        FDestroyed = true;
        Guard([this] { FLogic.FormDestroy(); });
    }
    close();
    QApplication::quit();
}

void MainWidget::closeEvent(QCloseEvent* event) {
    if (FDestroyed) {
        event->accept();
        return;
    }
    bool allowed = true;
    // If FormCloseQuery raises, allowed keeps its initial true and the window closes.
    Guard([&] { allowed = FLogic.FormCloseQuery(); });
    if (!allowed) {
        event->ignore();
        return;
    }
    // Set before FormDestroy so neither the destructor nor a later closeEvent repeats it.
    FDestroyed = true;
    Guard([this] { FLogic.FormDestroy(); });
    event->accept();
    // The tray icon is not a window: leave explicitly.
    QApplication::quit();
}

void MainWidget::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Minimise to tray: the window (and its taskbar entry) goes, the tray
    // icon stays. Without a tray the window minimises as usual.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && FTray->isVisible())
        QTimer::singleShot(0, this, [this] { hide(); });
}

void MainWidget::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    // FPainted is set even when OnFirstPaint is empty, so a hook assigned after the first paint
    // never fires; the hook is posted to run after this paint finishes.
    if (!FPainted) {
        FPainted = true;
        if (OnFirstPaint) QTimer::singleShot(0, this, OnFirstPaint);
    }
}

}  // namespace qd::qt
