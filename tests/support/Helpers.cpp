/*
 * Shared test helpers: capturing an exception message, copying an integer array, reading a whole
 * file, running a child program with files standing in for its stdin, stdout and stderr, checking
 * that /dev/fuse opens, and closing a descriptor on scope exit. RunProgram writes the input to a
 * file first, then spawns the child with its standard streams redirected to those files, waits for
 * it and reads the captured output back.
 */
#include "support/Helpers.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "engine/IntegerArray.h"

// Handed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace qd::test {

std::string MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

std::vector<int32_t> Items(const TIntegerArray& a) {
    return std::vector<int32_t>(a.Data(), a.Data() + a.ItemCount());
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TRunResult RunProgram(const std::string& scratchFolder, std::vector<std::string> argv, const std::string& input) {
    std::string in = scratchFolder + "/.stdin", out = scratchFolder + "/.stdout", err = scratchFolder + "/.stderr";
    {
        std::ofstream f(in, std::ios::binary | std::ios::trunc);
        f << input;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    // data() on a non-const string gives the char* that spawn expects, which is why argv is taken
    // by value.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    TRunResult r;
    // If the spawn fails, Status stays -1, but Out and Err are still read from whatever files
    // exist.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status;
        waitpid(pid, &status, 0);
        // A child ended by signal 9 gives 137, the same value a shell reports.
        r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.Out = Slurp(out);
    r.Err = Slurp(err);
    return r;
}

bool FuseAvailable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

FdGuard::~FdGuard() {
    if (Fd >= 0) ::close(Fd);
}

}  // namespace qd::test
