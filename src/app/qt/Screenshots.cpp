// qd-screenshots OUTPUT_DIR: shows each window of the desktop program on the
// X display it is given and saves what the display shows of it as PNG files
// (scripts/screenshots.sh runs it on a virtual display). The connected main
// window is the real thing: a scratch disk file is created and connected
// (FUSE), with the password typed into the real prompt.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include "container/CreateDisk.h"
#include "app/logic/CreateDiskDialog.h"
#include "app/logic/ToolsDialog.h"
#include "app/qt/FormWidgets.h"
#include "app/qt/Icons.h"
#include "app/qt/InputDialogs.h"
#include "app/qt/MainWidget.h"
#include "platform/DriveLetters.h"

namespace {

QString gOutput;

// Lets the window reach the display, then saves the display's pixels of it.
bool Shoot(QWidget* window, const char* name) {
    window->show();
    window->raise();
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
        QThread::msleep(10);
    }
    QScreen* screen = window->screen();
    QPixmap pixels = screen->grabWindow(window->winId());
    const QString path = gOutput + "/" + name;
    if (pixels.isNull() || !pixels.save(path)) {
        std::fprintf(stderr, "qd-screenshots: could not save %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s (%dx%d)\n", qPrintable(path), pixels.width(), pixels.height());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: qd-screenshots OUTPUT_DIR\n");
        return 2;
    }
    gOutput = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(gOutput);
    QApplication::setWindowIcon(qd::qt::ProgramIcon());

    std::string scratchTemplate = (std::filesystem::temp_directory_path() / "qd-screenshots-XXXXXX").string();
    if (!::mkdtemp(scratchTemplate.data())) {
        std::perror("qd-screenshots: scratch folder");
        return 1;
    }
    const std::filesystem::path scratch = scratchTemplate;
    std::filesystem::create_directories(scratch / "mounts");
    ::setenv("QDISK_MOUNT_ROOT", (scratch / "mounts").c_str(), 1);
    const std::string disk = (scratch / "My Files.dsk").string();
    if (qd::CreateDiskFile(disk, "demo password", "My Files", "M") != qd::TCreateDiskOutcome::Created) {
        std::fprintf(stderr, "qd-screenshots: could not create %s\n", disk.c_str());
        return 1;
    }

    bool ok = true;
    qd::qt::QtWindowOps ops;
    ops.PresetMessageBoxes = true;
    ops.ShellOpenHandler = [](const std::string&, const std::string&) {};
    {
        qd::qt::MainWidget window(ops);
        window.move(40, 40);
        ok &= Shoot(&window, "main-disconnected.png");

        // The password prompt, shot while the connect flow waits for it, and
        // then answered.
        ops.FileAnswers.push_back(disk);
        QTimer typist;
        typist.setInterval(20);
        QObject::connect(&typist, &QTimer::timeout, [&] {
            QWidget* prompt = QApplication::activeModalWidget();
            if (!prompt || prompt->objectName() != "TfrmInputPassword") return;
            typist.stop();
            prompt->findChild<QLineEdit*>("edtPassword")->setText("demo password");
            ok &= Shoot(prompt, "input-password.png");
            prompt->findChild<QPushButton*>("btnOK")->click();
        });
        typist.start();
        window.findChild<QPushButton*>("btnConnect")->click();
        if (!window.Logic().Connected()) {
            std::fprintf(stderr, "qd-screenshots: the disk did not connect\n");
            ok = false;
        }
        window.findChild<QPlainTextEdit*>("Memo1")->setPlainText("Notes typed into the log area.");
        ok &= Shoot(&window, "main-connected.png");
        window.findChild<QPushButton*>("btnLog")->click();
        ok &= Shoot(&window, "main-log.png");
        window.findChild<QPushButton*>("btnConnect")->click();  // disconnect
    }
    {
        qd::TfrmCreateDisk logic(ops);
        qd::qt::CreateDiskWidget dialog(logic, nullptr);
        dialog.Push();
        dialog.FixSize();
        dialog.move(40, 40);
        ok &= Shoot(&dialog, "create-disk.png");
    }
    {
        qd::TGlobalCtx ctx;
        qd::TfrmTools logic(ops, ctx);
        qd::qt::ToolsWidget dialog(logic, nullptr);
        dialog.Push();
        dialog.FixSize();
        dialog.move(40, 40);
        ok &= Shoot(&dialog, "tools.png");
    }
    std::filesystem::remove_all(scratch);
    return ok ? 0 : 1;
}
