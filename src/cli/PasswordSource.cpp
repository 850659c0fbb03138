#include "cli/PasswordSource.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "cli/CliError.h"
#include "engine/KeyRecord.h"

namespace qd::cli {
namespace {

// Reads one line from the terminal with echo switched off.
std::string AskTerminal(const char* prompt) {
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw TCliError("no terminal to ask for the password; use --password-file or --password-stdin");
    struct termios saved;
    bool haveTermios = ::tcgetattr(fd, &saved) == 0;
    if (haveTermios) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    if (::write(fd, prompt, std::strlen(prompt)) < 0) {
    }
    std::string line;
    char c;
    ssize_t n;
    while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') line += c;
    if (haveTermios) ::tcsetattr(fd, TCSAFLUSH, &saved);
    ::close(fd);
    if (n < 0) throw TCliError("cannot read the password from the terminal");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::string FirstLine(const std::string& text) {
    size_t end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

std::string ReadPassword(const TPasswordOptions& options, bool confirm) {
    if (!options.File.empty() && options.Stdin)
        throw TCliError("give the password either with --password-file or with --password-stdin");
    if (!options.File.empty()) {
        std::ifstream in(options.File, std::ios::binary);
        if (!in) throw TCliError("cannot read the password file " + options.File);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string password = FirstLine(text);
        WipeString(text);
        return password;
    }
    if (options.Stdin) {
        std::string line;
        std::getline(std::cin, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    std::string password = AskTerminal("Disk password: ");
    if (confirm) {
        std::string again = AskTerminal("Repeat the password: ");
        bool same = again == password;
        WipeString(again);
        if (!same) {
            WipeString(password);
            throw TCliError("the two passwords differ");
        }
    }
    return password;
}

}  // namespace qd::cli
