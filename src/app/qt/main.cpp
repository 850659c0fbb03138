// quorrel-disk: the desktop program. Every start shows the main window
// disconnected with the log area collapsed; there are no command-line options.
//
// SIGINT, SIGTERM and SIGHUP end the program the way a confirmed close does:
// the drive is disconnected and the settings written back first.
//
// With QDISK_STARTUP_PROBE set, the program prints the wall-clock time of the
// window's first paint (nanoseconds since the epoch) and, on a second line,
// the help page it found, and quits: the start-up benchmark compares the time
// with the moment it launched the program, the install check the page.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include "app/qt/Icons.h"
#include "app/qt/MainWidget.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void OnStopSignal(int) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

// The help page beside the program, or where the installation puts it.
QString FindHelpPage() {
    const QString dir = QCoreApplication::applicationDirPath();
    const QString candidates[] = {dir + "/help.html", dir + "/../share/quorrel-disk/help.html"};
    for (const QString& path : candidates)
        if (QFileInfo::exists(path)) return QFileInfo(path).canonicalFilePath();
    return candidates[0];
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quorrel Disk");
    QGuiApplication::setDesktopFileName("quorrel-disk");
    QApplication::setWindowIcon(qd::qt::ProgramIcon());

    qd::qt::QtWindowOps ops;
    qd::qt::MainWidget window(ops);
    window.Logic().HelpFile = FindHelpPage().toStdString();

    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &window);
        QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, notifier] {
            char buffer[16];
            while (::read(gSignalPipe[0], buffer, sizeof buffer) > 0) {
            }
            notifier->setEnabled(false);
            window.ShutDown();
        });
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
    }

    if (std::getenv("QDISK_STARTUP_PROBE")) {
        window.OnFirstPaint = [&window] {
            auto now = std::chrono::system_clock::now().time_since_epoch();
            std::printf("%lld\n%s\n", static_cast<long long>(std::chrono::nanoseconds(now).count()),
                        window.Logic().HelpFile.c_str());
            std::fflush(stdout);
            QApplication::quit();
        };
    }

    window.show();
    return app.exec();
}
