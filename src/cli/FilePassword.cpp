#include "cli/FilePassword.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "cli/CliError.h"
#include "cli/PasswordSource.h"
#include "engine/KeyRecord.h"
#include "engine/SingleFileSystem.h"

namespace qd::cli {
namespace {

struct TSource {
    std::mutex Lock;
    bool HaveFile = false;
    std::string FromFile;
    bool MayPrompt = false;
    bool Refused = false;
    // The password that last opened each file (the drive opens a file again
    // for every request).
    std::map<std::string, std::string> Known;
    ~TSource() {
        WipeString(FromFile);
        for (auto& entry : Known) WipeString(entry.second);
    }
};

TSource& Source() {
    static TSource source;
    return source;
}

// One line from the terminal, echo off; false when there is no terminal or
// nothing was typed.
bool AskTerminal(const std::string& prompt, std::string& line) {
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct termios saved;
    const bool haveTermios = ::tcgetattr(fd, &saved) == 0;
    if (haveTermios) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    if (::write(fd, prompt.data(), prompt.size()) < 0) {
    }
    line.clear();
    char c;
    ssize_t n;
    while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') line += c;
    if (haveTermios) ::tcsetattr(fd, TCSAFLUSH, &saved);
    ::close(fd);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return n >= 0 && !line.empty();
}

}  // namespace

void SetFilePasswordSource(const std::string& file, bool mayPrompt) {
    TSource& s = Source();
    std::lock_guard<std::mutex> lock(s.Lock);
    s.MayPrompt = mayPrompt;
    s.HaveFile = !file.empty();
    if (!s.HaveFile) return;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw TCliError("cannot read the file password file " + file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WipeString(s.FromFile);
    s.FromFile = FirstLine(text);
    WipeString(text);
}

bool FilePasswordWasRefused() {
    TSource& s = Source();
    std::lock_guard<std::mutex> lock(s.Lock);
    return s.Refused;
}

void AttachFilePasswords(TSingleFileSystem& fs) {
    fs.OnPassword = [](TSingleFileSystem&, const std::string& fileName, std::string& password, bool& cancel) {
        TSource& s = Source();
        std::lock_guard<std::mutex> lock(s.Lock);
        cancel = false;
        // Asked with a password given before: it did not fit, so each
        // candidate is offered once per ask, in order.
        auto known = s.Known.find(fileName);
        if (known != s.Known.end() && known->second != password) {
            password = known->second;
            return;
        }
        if (s.HaveFile && password != s.FromFile) {
            password = s.FromFile;
            s.Known[fileName] = password;
            return;
        }
        std::string typed;
        if (s.MayPrompt && AskTerminal("Password of the file " + fileName + ": ", typed) && typed != password) {
            password = typed;
            s.Known[fileName] = typed;
            WipeString(typed);
            return;
        }
        WipeString(typed);
        s.Refused = true;
        cancel = true;
    };
}

}  // namespace qd::cli
