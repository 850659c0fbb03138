/*
 * Reads a disk password from a file, standard input or the terminal. Every source goes through
 * ReadLine into a fixed stack buffer that is wiped when it goes out of scope. TakePassword then
 * copies the line into a string sized in advance. ReadPassword chooses the source, refuses when
 * both a file and standard input are given, and only when asking at the terminal can ask twice to
 * confirm.
 */
#include "cli/PasswordSource.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "cli/CliError.h"
#include "engine/KeyRecord.h"

namespace qd::cli {
namespace {

// A stack buffer for what is read, wiped however the read ends.
struct TLineBuffer {
    // Holds up to kPasswordReadLimit bytes of a line; Size counts the bytes used.
    char Data[kPasswordReadLimit];
    size_t Size = 0;
    ~TLineBuffer() { explicit_bzero(Data, sizeof Data); }
};

// Newline: a line break was read. End: end of input or a read error. TooLong: the buffer filled
// before any line break.
enum class TLineEnd { Newline, End, TooLong };

// Reads from fd up to the first line break, one byte at a time so that
// nothing after the line is consumed or buffered. Never more than
// kPasswordReadLimit bytes.
TLineEnd ReadLine(int fd, TLineBuffer& line, int& error) {
    error = 0;
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            return TLineEnd::End;
        }
        if (n == 0) return TLineEnd::End;
        if (c == '\n') {
            c = 0;
            return TLineEnd::Newline;
        }
        // A line break that arrives right after a full buffer still ends with Newline; only a
        // further non-newline byte gives TooLong.
        if (line.Size == sizeof line.Data) {
            c = 0;
            return TLineEnd::TooLong;
        }
        line.Data[line.Size++] = c;
        c = 0;
    }
}

// The password of a line: without a trailing carriage return, at most
// kMaxPasswordLength bytes.
std::string TakePassword(TLineBuffer& line, TLineEnd end, const std::string& source) {
    // Removes the CR of a CRLF line, so a file saved with CRLF endings gives the same password.
    if (end != TLineEnd::TooLong && line.Size > 0 && line.Data[line.Size - 1] == '\r') --line.Size;
    if (end == TLineEnd::TooLong || line.Size > size_t(kMaxPasswordLength))
        throw TCliError(fmt::format("the first line of {} is longer than {} bytes, the most a password can be",
                                    source, kMaxPasswordLength));
    std::string password;
    // The capacity is reserved so that assign copies the line into a single allocation.
    password.reserve(size_t(kMaxPasswordLength) + 1);  // one buffer, never moved while it grows
    password.assign(line.Data, line.Size);
    return password;
}

// Reads one line from the terminal with echo switched off.
std::string AskTerminal(const char* prompt) {
    // The terminal is opened directly, so the prompt works even when standard input and output are
    // redirected.
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw TCliError("no terminal to ask for the password; use --password-file or --password-stdin");
    struct termios saved;
    bool haveTermios = ::tcgetattr(fd, &saved) == 0;
    if (haveTermios) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // Echo is off, but ECHONL still echoes the Enter key, so the cursor moves to a new line.
        // TCSAFLUSH discards input typed before the prompt.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    if (::write(fd, prompt, std::strlen(prompt)) < 0) {
    }
    TLineBuffer line;
    int error = 0;
    TLineEnd end = ReadLine(fd, line, error);
    // The terminal settings are restored before any error is raised, so echo is never left off.
    if (haveTermios) ::tcsetattr(fd, TCSAFLUSH, &saved);
    ::close(fd);
    if (error != 0) throw TCliError("cannot read the password from the terminal");
    return TakePassword(line, end, "the terminal input");
}

}  // namespace

std::string FirstLine(const std::string& text) {
    // Stops at the first CR or LF: "abc\r\ndef" gives "abc", and text with no line break is
    // returned whole.
    size_t end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

std::string ReadPasswordFile(const std::string& path) {
    // A FIFO blocks here until its writer comes, as any stream would.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw TCliError("cannot read the password file " + path + ": " + std::strerror(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) throw TCliError("cannot read the password file " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw TCliError("the password file " + path + " is a folder");
    // The warning covers only regular files and FIFOs with a group or other read bit, such as mode
    // 0644. The read still goes ahead.
    if ((S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        std::cerr << fmt::format("qdisk: warning: permissions {:04o} for the password file {} are too open: "
                                 "other users can read it (chmod 600 {})\n",
                                 st.st_mode & 07777, path, path);
    TLineBuffer line;
    int error = 0;
    TLineEnd end = ReadLine(fd, line, error);
    if (error != 0) throw TCliError("cannot read the password file " + path + ": " + std::strerror(error));
    return TakePassword(line, end, path);
}

std::string ReadPassword(const TPasswordOptions& options, bool confirm) {
    if (!options.File.empty() && options.Stdin)
        throw TCliError("give the password either with --password-file or with --password-stdin");
    if (!options.File.empty()) return ReadPasswordFile(options.File);
    if (options.Stdin) {
        TLineBuffer line;
        int error = 0;
        // Standard input is descriptor 0. Reading one byte at a time leaves anything after the
        // first line unread.
        TLineEnd end = ReadLine(0, line, error);
        if (error != 0) throw TCliError(std::string("cannot read the password from standard input: ") +
                                        std::strerror(error));
        return TakePassword(line, end, "standard input");
    }
    std::string password = AskTerminal("Disk password: ");
    // Confirmation applies only to the terminal path. Both copies are passed to WipeString before
    // a mismatch is reported.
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
