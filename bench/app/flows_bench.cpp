// How long each flow of the desktop program keeps its window from answering.
// The real widgets run on the offscreen platform; an answering machine types
// into each dialog as it appears; a 1 ms heartbeat timer records the longest
// stretch in which the event loop did not run (the window could not repaint
// or take a click). Counters: blocked_ms (that longest stretch, the worst over
// the iterations) and the flow's wall time as the benchmark's time.
//
// Connect and disconnect mount a real drive (FUSE); repair and password
// change work on a disk file holding 256 MiB (one 192 MiB file and 1,000
// files of 64 KiB).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "container/CreateDisk.h"
#include "app/qt/MainWidget.h"
#include "app/qt/QtWindowOps.h"
#include "engine/PageFileManager.h"
#include "engine/SingleFileSystem.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every modal window of the program the way a user would, from the
// event loop (a click may open further modal windows).
class AnsweringMachine {
public:
    AnsweringMachine() {
        FTimer.setInterval(1);
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
        FTimer.start();
    }
    std::string Password = "bench";
    std::string NewPassword = "bench";
    const char* ToolButton = "btnRepairFile";

private:
    static void Type(QWidget* w, const char* name, const std::string& text) {
        if (auto* edit = w->findChild<QLineEdit*>(name)) edit->setText(QString::fromStdString(text));
    }
    static void Click(QWidget* w, const char* name) {
        if (auto* button = w->findChild<QPushButton*>(name)) button->click();
    }
    void Poll() {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible()) return;
        for (const auto& met : FMet)
            if (met == w) return;
        FMet.emplace_back(w);
        QPointer<QWidget> target(w);
        QTimer::singleShot(0, [this, target] {
            if (!target) return;
            QWidget* w = target;
            const QString name = w->objectName();
            if (name == "TfrmInputPassword") {
                Type(w, "edtPassword", Password);
                Click(w, "btnOK");
            } else if (name == "TfrmCreateDisk") {
                Type(w, "edtPassword", Password);
                Click(w, "btnOK");
            } else if (name == "TfrmTools") {
                Click(w, ToolButton);
                w->close();
            } else if (name == "TfrmDriveInfo") {
                Click(w, "btnOk");
            } else if (name == "TfrmInputNewPassword") {
                Type(w, "edtPassword1", NewPassword);
                Type(w, "edtPassword2", NewPassword);
                Click(w, "btnOk");
            }
        });
    }
    QTimer FTimer;
    std::vector<QPointer<QWidget>> FMet;
};

// The longest stretch without a turn of the event loop while `flow` runs.
double BlockedMs(const std::function<void()>& flow, double& wallSeconds) {
    Clock::time_point last = Clock::now();
    double worst = 0;
    QTimer heartbeat;
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        auto now = Clock::now();
        worst = std::max(worst, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    });
    heartbeat.start();
    const auto start = Clock::now();
    last = start;
    flow();
    const auto end = Clock::now();
    worst = std::max(worst, std::chrono::duration<double, std::milli>(end - last).count());
    wallSeconds = std::chrono::duration<double>(end - start).count();
    return worst;
}

struct Scratch {
    Scratch() {
        char templ[] = "/tmp/qdflows-XXXXXX";
        dir = ::mkdtemp(templ);
        ::setenv("QDISK_MOUNT_ROOT", (dir + "/mounts").c_str(), 1);
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    std::string dir;
};

struct Program {
    Program() {
        ops.PresetMessageBoxes = true;
        ops.ShellOpenHandler = [](const std::string&, const std::string&) {};
        window = std::make_unique<qd::qt::MainWidget>(ops);
        window->show();
        QApplication::processEvents();
    }
    void Click(const char* name) { window->findChild<QPushButton*>(name)->click(); }
    qd::qt::QtWindowOps ops;
    std::unique_ptr<qd::qt::MainWidget> window;
    AnsweringMachine answers;
};

bool HaveFuse() {
    int fd = ::open("/dev/fuse", O_RDWR);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The flow's wall time is the iteration's time; blocked_ms is the worst
// stretch seen over all iterations.
void Report(benchmark::State& state, double worst, double wall) {
    state.SetIterationTime(wall);
    double& max = state.counters["blocked_ms"].value;
    if (worst > max) max = worst;
}

void BM_ConnectAndDisconnect(benchmark::State& state) {
    if (!HaveFuse()) return state.SkipWithError("no /dev/fuse");
    Scratch scratch;
    const std::string disk = scratch.dir + "/c.dsk";
    qd::CreateDiskFile(disk, "bench", "Bench", "K");
    Program program;
    const bool connect = state.range(0) == 0;
    for (auto _ : state) {
        double wall = 0, worst = 0;
        if (connect) {
            program.ops.FileAnswers.push_back(disk);
            worst = BlockedMs([&] { program.Click("btnConnect"); }, wall);
            if (!program.window->Logic().Connected()) return state.SkipWithError("did not connect");
            program.Click("btnConnect");
        } else {
            program.ops.FileAnswers.push_back(disk);
            program.Click("btnConnect");
            if (!program.window->Logic().Connected()) return state.SkipWithError("did not connect");
            worst = BlockedMs([&] { program.Click("btnConnect"); }, wall);
            if (program.window->Logic().Connected()) return state.SkipWithError("did not disconnect");
        }
        Report(state, worst, wall);
    }
}
BENCHMARK(BM_ConnectAndDisconnect)->Arg(0)->Arg(1)->ArgNames({"disconnect"})->UseManualTime()->Iterations(10)
    ->Unit(benchmark::kMillisecond);

void BM_CreateDisk(benchmark::State& state) {
    Scratch scratch;
    Program program;
    int n = 0;
    for (auto _ : state) {
        program.ops.FileAnswers.push_back(scratch.dir + "/new" + std::to_string(n++) + ".dsk");
        double wall = 0;
        double worst = BlockedMs([&] { program.Click("btnCreate"); }, wall);
        Report(state, worst, wall);
    }
}
BENCHMARK(BM_CreateDisk)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// A disk file with 256 MiB: one large file and many small ones.
std::string FilledDisk(const std::string& dir) {
    const std::string disk = dir + "/t.dsk";
    qd::CreateDiskFile(disk, "bench", "Bench", "K");
    qd::TSingleFileSystem fs(disk, qd::kOpenReadWrite, "bench");
    std::vector<uint8_t> data(192 << 20, 0x3C);
    int32_t h = fs.FileOpen("\\Data\\large.bin", qd::kModeCreate);
    fs.FileWrite(h, data.data(), int32_t(data.size()));
    fs.FileClose(h);
    data.resize(64 << 10);
    for (int i = 0; i < 1000; ++i) {
        h = fs.FileOpen("\\Data\\small" + std::to_string(i), qd::kModeCreate);
        fs.FileWrite(h, data.data(), int32_t(data.size()));
        fs.FileClose(h);
    }
    return disk;
}

void BM_Tool(benchmark::State& state) {
    Scratch scratch;
    const std::string disk = FilledDisk(scratch.dir);
    Program program;
    const char* buttons[] = {"btnChangeDriveInfo", "btnRepairFile", "btnChangePassword"};
    program.answers.ToolButton = buttons[state.range(0)];
    int n = 0;
    for (auto _ : state) {
        // A password change alternates between two passwords.
        if (state.range(0) == 2) {
            program.answers.Password = n % 2 == 0 ? "bench" : "other";
            program.answers.NewPassword = n % 2 == 0 ? "other" : "bench";
        }
        ++n;
        program.ops.FileAnswers.push_back(disk);
        double wall = 0;
        double worst = BlockedMs([&] { program.Click("btnTools"); }, wall);
        Report(state, worst, wall);
    }
    const auto& shown = program.ops.ShownMessages();
    if (!shown.empty()) state.SetLabel(shown.back().Text);
}
BENCHMARK(BM_Tool)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"setting_repair_password"})->UseManualTime()->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
