#include "cli/FilePassword.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "cli/CliError.h"
#include "cli/PasswordSource.h"
#include "engine/KeyRecord.h"
#include "engine/SingleFileSystem.h"
#include "platform/SecureMemory.h"

namespace qd::cli {
namespace {

struct TSource {
    std::mutex Lock;
    bool HaveFile = false;
    TSecureString FromFile;  // passwords are kept in secure memory only
    bool MayPrompt = false;
    bool Refused = false;
    // The password that last opened each file (the drive opens a file again
    // for every request).
    std::map<std::string, TSecureString> Known;
    ~TSource() {
        WipeSecureString(FromFile);
        for (auto& entry : Known) WipeSecureString(entry.second);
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
    // One buffer, reserved up front and bounded, so no copy of the typed
    // text is left behind by a reallocation.
    line.clear();
    line.reserve(kPasswordReadLimit);
    char c;
    ssize_t n;
    while ((n = ::read(fd, &c, 1)) == 1 && c != '\n' && line.size() < kPasswordReadLimit) line += c;
    c = 0;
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
    // Bounded, and warned about when others can read it, as --password-file.
    std::string password = ReadPasswordFile(file);
    WipeSecureString(s.FromFile);
    s.FromFile = MakeSecureString(password);
    WipeString(password);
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
        if (known != s.Known.end() && std::string_view(known->second) != password) {
            password.assign(known->second.data(), known->second.size());
            return;
        }
        if (s.HaveFile && password != std::string_view(s.FromFile)) {
            password.assign(s.FromFile.data(), s.FromFile.size());
            s.Known[fileName] = MakeSecureString(password);
            return;
        }
        std::string typed;
        if (s.MayPrompt && AskTerminal("Password of the file " + fileName + ": ", typed) && typed != password) {
            password = typed;
            s.Known[fileName] = MakeSecureString(typed);
            WipeString(typed);
            return;
        }
        WipeString(typed);
        s.Refused = true;
        cancel = true;
    };
}

}  // namespace qd::cli
