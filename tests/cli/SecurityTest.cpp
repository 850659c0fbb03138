// The command-line tool under attack by another local user, and as a careful
// user checks it: every case runs with a scratch HOME, XDG_RUNTIME_DIR and
// mount root. Cases that need a second local user create one (as root, with
// useradd) and remove it again; without root they are skipped.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/Helpers.h"
#include "support/TempDir.h"

// Spawned processes get this environment, so they see the scratch HOME, XDG_RUNTIME_DIR and
// QDISK_MOUNT_ROOT that SetUp sets.
extern char** environ;

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using test::Slurp;
using test::TempDir;
using test::WriteAll;
using Result = test::TRunResult;

// Distinctive, so that finding it in a process's memory means a copy.
constexpr char kPassword[] = "Qd-Secret-Probe-7f3a9c21e5";
// Only this part of qdisk's refusal message is matched, with find, so the wording around it may
// vary.
constexpr char kRefused[] = "refusing to use the mount records folder";

// Converts text to the byte vector that WriteAll takes.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
// Reads the whole file and returns its bytes as a string.
std::string Text(const std::string& path) {
    auto b = ReadAll(path);
    return {b.begin(), b.end()};
}

// Uses lstat, so a link is examined itself and never its target; a missing path gives false.
bool IsLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Scans every line of mountinfo for the path with a space on both sides, so /x/mnt does not match
// a line that holds only /x/mnt2.
bool IsMountPoint(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + path + " ") != std::string::npos) return true;
    return false;
}

// Searches PATH for argv[0] and returns the child's pid, or -1 if it cannot be started; the caller
// must kill and reap the child.
pid_t Spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Alive and not a zombie.
bool Running(pid_t pid) {
    // A stat line reads "pid (comm) state ...", and comm may itself hold ')', so the last ')' is
    // used; for "123 (sleep) S" it sits at index 10 and the state 'S' at index 12.
    std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The first token after the last ')' is field 3 (state), so after the loop `field` holds field 22,
// the start time in clock ticks after boot; stoull throws if the process has gone.
unsigned long long StartTime(pid_t pid) {
    std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) in >> field;
    return std::stoull(field);
}

// A second local user, made with useradd and removed when the object ends.
class TSecondUser {
public:
    // Only root can add users; Ok stays false when useradd fails or the name cannot be looked up.
    // The name carries this process's pid so parallel runs do not clash.
    TSecondUser() {
        if (::geteuid() != 0) return;
        FName = "qdsec" + std::to_string(::getpid());
        TempDir scratch;
        if (test::RunProgram(scratch.Path().string(),
                             {"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", FName}).Status != 0)
            return;
        if (const passwd* pw = ::getpwnam(FName.c_str())) {
            Uid = pw->pw_uid;
            Gid = pw->pw_gid;
            FMade = true;
        }
    }
    // Tries userdel whenever a name was chosen, even if useradd failed, in which case userdel
    // simply fails.
    ~TSecondUser() {
        if (!FName.empty() && ::geteuid() == 0) {
            TempDir scratch;
            test::RunProgram(scratch.Path().string(), {"userdel", FName});
        }
    }
    // True only once useradd succeeded and the user's ids were read.
    bool Ok() const { return FMade; }
    // The command run as this user.
    std::vector<std::string> As(std::vector<std::string> args) const {
        // setpriv sets both real and effective ids and drops root's supplementary groups, so the
        // command has none of the test's rights.
        args.insert(args.begin(), {"setpriv", "--reuid=" + std::to_string(Uid), "--regid=" + std::to_string(Gid),
                                   "--clear-groups", "--"});
        return args;
    }
    // Uid and Gid stay 0 unless Ok is true; callers must check Ok first.
    uid_t Uid = 0;
    gid_t Gid = 0;

private:
    std::string FName;
    bool FMade = false;
};

// Each test has its own scratch folder, its own environment and a fixed umask, all restored in
// TearDown.
class SecurityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An unset variable is saved as nullopt so TearDown unsets it again instead of setting it
        // to an empty string.
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "QDISK_MOUNT_ROOT"}) {
            const char* v = std::getenv(name);
            saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        // The runtime folder is made 0700, so qdisk's records folder below it sits inside a
        // private parent.
        fs::create_directories(home);
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("QDISK_MOUNT_ROOT", (dir / "root").c_str(), 1);
        // A fixed umask makes the expected modes (0600 for a new disk, 0644 after get) independent
        // of the caller's umask.
        oldUmask = ::umask(022);
        // The disk is created under kPassword; 0600 keeps qdisk from warning about the password
        // file.
        WriteAll(pw, Bytes(std::string(kPassword) + "\n"));
        ::chmod(pw.c_str(), 0600);
        // Creating the disk in SetUp means every test starts with a valid disk at `disk`.
        Result r = Qdisk({"create", disk, "--drive-letter", "S"}, true);
        ASSERT_EQ(0, r.Status) << r.Err;
    }
    // Unmounts before the environment is restored, because qdisk finds its records through the
    // scratch XDG_RUNTIME_DIR.
    void TearDown() override {
        for (const auto& m : mounted) Qdisk({"unmount", m});
        for (const auto& [name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        ::umask(oldUmask);
    }
    // Runs in the scratch folder, feeding `input` on standard input.
    Result Run(std::vector<std::string> args, const std::string& input = "") {
        return test::RunProgram(dir.Path().string(), std::move(args), input);
    }
    // The password option goes last, after any arguments the caller already gave.
    Result Qdisk(std::vector<std::string> args, bool withPassword = false) {
        if (withPassword) {
            args.push_back("--password-file");
            args.push_back(pw);
        }
        args.insert(args.begin(), QDISK_BINARY);
        return Run(args);
    }
    // Mounts the disk at dir/name; prefix runs qdisk under another program.
    std::string Mount(const std::string& name = "mnt", std::vector<std::string> prefix = {}) {
        // The mount point lies in the scratch folder, so TearDown's unmount and the TempDir
        // cleanup cover it.
        std::string mp = dir / name;
        std::vector<std::string> args = prefix;
        // The prefix comes first, so the whole qdisk command runs under it (for example setpriv).
        for (std::string a : {std::string(QDISK_BINARY), std::string("mount"), disk, mp,
                              std::string("--password-file"), pw})
            args.push_back(a);
        Result r = Run(args);
        EXPECT_EQ(0, r.Status) << r.Err;
        // Only successful mounts are recorded, so TearDown never unmounts something that was never
        // mounted.
        if (r.Status == 0) mounted.push_back(mp);
        return mp;
    }
    // The records folder qdisk keeps below XDG_RUNTIME_DIR.
    std::string Records() const { return runtime + "/qdisk"; }
    // The serving process of the only record in the records folder.
    pid_t ServerPid() {
        // Parses the leading number of the first .mount record as a pid; returns -1 if there is
        // none, and the iterator throws if the folder is missing.
        for (const auto& e : fs::directory_iterator(Records()))
            if (e.path().extension() == ".mount") return pid_t(std::stol(Text(e.path().string())));
        return -1;
    }

    TempDir dir;
    std::string home = dir / "home";
    std::string runtime = dir / "run";
    std::string disk = dir / "t.dsk";
    std::string pw = dir / "pw";
    std::vector<std::string> mounted;
    // Each variable's name and prior value, or nullopt if it was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    // The umask in force before SetUp, put back in TearDown.
    mode_t oldUmask = 022;
};

// ------------------------------------------------------------ records folder

TEST_F(SecurityTest, RecordsFolderThatIsNotPrivateIsRefused) {
    // May not be made (no root); the case that needs it is then skipped.
    TSecondUser other;
    struct Case {
        const char* Name;
        // Plant builds the bad records folder at the given path.
        std::function<bool(const std::string& folder)> Plant;  // false: cannot be set up here
    } cases[] = {
        {"a link to a folder another user prepared",
         [&](const std::string& folder) {
             // The planted folder is private, so the only thing wrong is that the records path is
             // a link.
             fs::create_directory(dir / "planted");
             ::chmod((dir / "planted").c_str(), 0700);
             fs::create_directory_symlink(dir / "planted", folder);
             return true;
         }},
        {"a folder others can read",
         [](const std::string& folder) { return ::mkdir(folder.c_str(), 0755) == 0 && ::chmod(folder.c_str(), 0755) == 0; }},
        {"a folder others can write",
         [](const std::string& folder) { return ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), 0733) == 0; }},
        {"a folder another user created first",
         [&](const std::string& folder) {
             // Skipped without a second user; the test reports the skip once all other cases have
             // run.
             if (!other.Ok()) return false;
             return ::mkdir(folder.c_str(), 0700) == 0 && ::chown(folder.c_str(), other.Uid, other.Gid) == 0;
         }},
        {"a file", [](const std::string& folder) {
             // A plain file where the records folder should be.
             WriteAll(folder, Bytes("x"));
             return true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Both are cleared before each case, so nothing one case planted carries into the next.
        fs::remove_all(Records());
        fs::remove_all(dir / "planted");
        if (!c.Plant(Records())) continue;
        // list, unmount and mount must each refuse, and the refused mount must leave nothing
        // mounted.
        Result list = Qdisk({"list"});
        EXPECT_EQ(1, list.Status);
        EXPECT_NE(std::string::npos, list.Err.find(kRefused)) << list.Err;
        EXPECT_EQ(1, Qdisk({"unmount", dir / "mnt"}).Status);
        Result m = Qdisk({"mount", disk, dir / "mnt"}, true);
        EXPECT_EQ(1, m.Status);
        EXPECT_NE(std::string::npos, m.Err.find(kRefused)) << m.Err;
        EXPECT_FALSE(IsMountPoint(dir / "mnt"));
        // Nothing was written through the link into the folder it points to.
        if (fs::exists(dir / "planted")) {
            EXPECT_TRUE(fs::is_empty(dir / "planted"));
        }
    }
    // Reported last, so the cases that can run here have already run.
    if (!other.Ok()) GTEST_SKIP() << "the case of another user's folder needs root (useradd)";
}

TEST_F(SecurityTest, LinksPlantedInTheRecordsFolderAreNeverWrittenThrough) {
    if (!test::FuseAvailable()) GTEST_SKIP() << "no /dev/fuse here";
    // A private records folder made in advance is accepted, so qdisk goes on to write its record
    // next to the planted links.
    ASSERT_EQ(0, ::mkdir(Records().c_str(), 0700));
    const std::string mp = dir / "mnt";
    // The names an attacker can predict: the record's and the old temporary one.
    const std::string record = Records() + "/" + std::to_string(std::hash<std::string>{}(mp)) + ".mount";
    WriteAll(dir / "victim", Bytes("victim"));
    WriteAll(dir / "victim2", Bytes("victim2"));
    fs::create_symlink(dir / "victim", record);
    fs::create_symlink(dir / "victim2", record + ".tmp");
    Mount();
    // Both link targets keep their text: the mount wrote neither through its record nor through
    // the temporary name.
    EXPECT_EQ("victim", Text(dir / "victim"));
    EXPECT_EQ("victim2", Text(dir / "victim2"));
    EXPECT_FALSE(IsLink(record));  // the link was replaced by the record
    EXPECT_NE(std::string::npos, Qdisk({"list"}).Out.find(mp));
    Result u = Qdisk({"unmount", mp});
    EXPECT_EQ(0, u.Status) << u.Err;
    // Already unmounted here, so TearDown must not unmount it again.
    mounted.clear();
    EXPECT_FALSE(IsMountPoint(mp));
    EXPECT_EQ("victim", Text(dir / "victim"));
    EXPECT_EQ("victim2", Text(dir / "victim2"));
    // rfind(".new-", 0) is 0 only for a name that starts with ".new-", so each remaining entry
    // must have another name.
    for (const auto& e : fs::directory_iterator(Records()))
        EXPECT_NE(0u, e.path().filename().string().rfind(".new-", 0)) << "temporary file left: " << e.path();
}

TEST_F(SecurityTest, ForgedRecordsAreIgnoredAndNoProcessIsSignalled) {
    if (!test::FuseAvailable()) GTEST_SKIP() << "no /dev/fuse here";
    const std::string mp = Mount();
    // The real serving process, read from the only record there.
    const pid_t server = ServerPid();
    ASSERT_GT(server, 0);
    // A process of the same user that a forged record points at; it must still be running at the
    // end.
    pid_t victim = Spawn({"sleep", "120"});
    ASSERT_GT(victim, 0);
    // Each forged record sets pid, start time and mount point; the third pairs the real server's
    // pid with a start time one tick off.
    struct Forged {
        const char* Name;
        pid_t Pid;
        unsigned long long Start;
        std::string MountPoint;
    } forged[] = {
        {"another process of the user, at a folder that is not mounted", victim, StartTime(victim), dir / "nowhere"},
        {"another process of the user, at the real mount point", victim, StartTime(victim), mp},
        {"the real server, started at another time", server, StartTime(server) + 1, dir / "elsewhere"},
    };
    // Numbers the forged record names forged0, forged1 and forged2.
    int n = 0;
    for (const auto& f : forged) {
        // Written in the line layout this test uses for records (pid, start time, mount point,
        // then three more lines), and made 0600 like a real one.
        std::string path = Records() + "/forged" + std::to_string(n++) + ".mount";
        WriteAll(path, Bytes(std::to_string(f.Pid) + "\n" + std::to_string(f.Start) + "\n" + f.MountPoint +
                             "\nF\nForged\n/forged.dsk\n"));
        ::chmod(path.c_str(), 0600);
    }
    // list must drop every forged record (the label "Forged" never appears) and still show the
    // real mount.
    Result list = Qdisk({"list"});
    EXPECT_EQ(0, list.Status) << list.Err;
    EXPECT_EQ(std::string::npos, list.Out.find("Forged"));
    EXPECT_NE(std::string::npos, list.Out.find(mp));
    for (const auto& f : forged) {
        SCOPED_TRACE(f.Name);
        // Unmounting the real mount point would succeed through the real record, so that case is
        // checked only by list.
        if (f.MountPoint == mp) continue;
        // A refused unmount must signal neither the unrelated process nor the server.
        Result r = Qdisk({"unmount", f.MountPoint});
        EXPECT_EQ(1, r.Status);
        EXPECT_TRUE(Running(victim));
        EXPECT_TRUE(Running(server));
    }
    // The real record still leads to the real server, and only to it.
    Result u = Qdisk({"unmount", mp});
    // Unmounting through the real record still works with the forged ones lying beside it.
    EXPECT_EQ(0, u.Status) << u.Err;
    mounted.clear();
    EXPECT_FALSE(IsMountPoint(mp));
    // The victim survived everything; it is then killed and reaped so no process outlives the
    // test.
    EXPECT_TRUE(Running(victim));
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
}

// ------------------------------------------------------------ disk files

TEST_F(SecurityTest, NewDiskFilesArePrivateAndRebuiltOnesKeepModeAndOwner) {
    // SetUp created the disk under umask 022, which alone would allow 0644.
    struct stat st;
    ASSERT_EQ(0, ::stat(disk.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777) << "new disk file under umask 022";

    const bool root = ::geteuid() == 0;
    // Only root can give the file other ids, so 4242 and 4343 are used then; otherwise the test's
    // own ids are expected.
    const uid_t owner = root ? 4242 : ::getuid();
    const gid_t group = root ? 4343 : ::getgid();
    // A mode other than the default shows whether a rebuilt disk keeps the mode it had.
    ASSERT_EQ(0, ::chmod(disk.c_str(), 0640));
    if (root) {
        ASSERT_EQ(0, ::chown(disk.c_str(), owner, group));
    }
    // The password passwd switches the disk to.
    WriteAll(dir / "new", Bytes("another-passphrase\n"));
    ::chmod((dir / "new").c_str(), 0600);
    // Order matters: the third case opens the disk with the password the second one set.
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        std::string PasswordFile;
    } cases[] = {
        {"repair", {"repair", disk}, pw},
        {"passwd", {"passwd", disk, "--new-password-file", dir / "new"}, pw},
        {"repair under the new password", {"repair", disk}, dir / "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args = c.Args;
        args.insert(args.end(), {"--password-file", c.PasswordFile});
        Result r = Qdisk(args);
        ASSERT_EQ(0, r.Status) << r.Err;
        ASSERT_EQ(0, ::stat(disk.c_str(), &st));
        // Mode, owner and group must all survive each rewrite of the disk file.
        EXPECT_EQ(0640u, st.st_mode & 07777);
        EXPECT_EQ(owner, st.st_uid);
        EXPECT_EQ(group, st.st_gid);
    }
    // The disk still opens with the new password after the last repair.
    EXPECT_EQ(0, Qdisk({"ls", disk, "--password-file", dir / "new"}).Status);
    // Skipped only after all checks ran, to say the owner checks were trivial here.
    if (!root) GTEST_SKIP() << "owner and group of a rebuilt disk are checked as root only";
}

TEST_F(SecurityTest, DiskFilesTheUserMayNotUseArePermissionDenied) {
    TSecondUser other;
    if (!other.Ok()) GTEST_SKIP() << "needs root to create a second user";
    ::chmod(dir.Path().c_str(), 0755);
    // The built binary may live where the second user cannot reach it; the test is skipped then.
    if (Run(other.As({QDISK_BINARY, "--help"})).Status != 0)
        GTEST_SKIP() << "the second user cannot run " << QDISK_BINARY << " from where it was built";
    // Owned by the second user with mode 0600, so they can read it and draw no warning.
    std::string theirPw = dir / "their-pw";
    WriteAll(theirPw, Bytes(std::string(kPassword) + "\n"));
    ::chmod(theirPw.c_str(), 0600);
    ASSERT_EQ(0, ::chown(theirPw.c_str(), other.Uid, other.Gid));
    // 0644 lets them read but not write, so put and repair fail; 0600 keeps them from even
    // reading, so ls fails.
    struct Case {
        const char* Name;
        mode_t Mode;
        std::vector<std::string> Args;
    } cases[] = {
        {"read-only to them, put", 0644, {"put", disk, theirPw, "/x"}},
        {"read-only to them, repair", 0644, {"repair", disk}},
        {"not readable by them, ls", 0600, {"ls", disk}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(0, ::chmod(disk.c_str(), c.Mode));
        std::vector<std::string> args = c.Args;
        args.insert(args.begin(), QDISK_BINARY);
        args.insert(args.end(), {"--password-file", theirPw});
        // Runs as the second user, who must get exactly the permission-denied message.
        Result r = Run(other.As(args));
        EXPECT_EQ(1, r.Status);
        EXPECT_EQ("qdisk: permission denied: " + disk + "\n", r.Err);
    }
}

// ------------------------------------------------------------ get and put

TEST_F(SecurityTest, GetReplacesPlantedLinksInsteadOfWritingThroughThem) {
    fs::create_directories(dir / "src/sub");
    WriteAll(dir / "src/a.txt", Bytes("new"));
    WriteAll(dir / "src/sub/x", Bytes("x"));
    // The fixed mtime must come back through put and then get.
    struct timespec times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, (dir / "src/a.txt").c_str(), times, 0));
    // Puts a file and a folder at the disk's root.
    ASSERT_EQ(0, Qdisk({"put", disk, dir / "src/a.txt", dir / "src/sub", "/"}, true).Status);

    fs::create_directories(dir / "out");
    fs::create_directories(dir / "victimdir");
    WriteAll(dir / "victim", Bytes("victim"));
    // Links placed where get will write a file and a folder.
    struct Planted {
        std::string Link, Target;
    } planted[] = {{dir / "out/a.txt", dir / "victim"}, {dir / "out/sub", dir / "victimdir"}};
    for (const auto& p : planted) fs::create_symlink(p.Target, p.Link);

    Result r = Qdisk({"get", disk, "/a.txt", "/sub", dir / "out"}, true);
    ASSERT_EQ(0, r.Status) << r.Err;
    // Neither target may be changed: the file keeps its text and the folder stays empty.
    EXPECT_EQ("victim", Text(dir / "victim"));
    EXPECT_TRUE(fs::is_empty(dir / "victimdir"));
    for (const auto& p : planted) EXPECT_FALSE(IsLink(p.Link)) << p.Link;
    EXPECT_EQ("new", Text(dir / "out/a.txt"));
    EXPECT_EQ("x", Text(dir / "out/sub/x"));
    struct stat st;
    ASSERT_EQ(0, ::stat((dir / "out/a.txt").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777) << "0666 less the umask";
    // get sets the file's mtime from the disk.
    EXPECT_EQ(978307200, st.st_mtim.tv_sec);
    // A single file to a named destination that is a planted link.
    fs::create_symlink(dir / "victim", dir / "single");
    // get to a named destination that is itself a link.
    ASSERT_EQ(0, Qdisk({"get", disk, "/a.txt", dir / "single"}, true).Status);
    EXPECT_EQ("victim", Text(dir / "victim"));
    EXPECT_FALSE(IsLink(dir / "single"));
    EXPECT_EQ("new", Text(dir / "single"));
}

TEST_F(SecurityTest, PutSkipsLinksAndSpecialFilesUnlessAskedToFollowLinks) {
    fs::create_directories(dir / "outside");
    WriteAll(dir / "outside/secret", Bytes("s"));
    const std::string tree = dir / "tree";
    fs::create_directories(tree);
    WriteAll(tree + "/file", Bytes("f"));
    // A link pointing out of the tree, a link back to the tree itself, a link to a file outside,
    // and a FIFO.
    fs::create_directory_symlink(dir / "outside", tree + "/out");
    fs::create_directory_symlink(".", tree + "/loop");
    fs::create_symlink(dir / "outside/secret", tree + "/flink");
    ASSERT_EQ(0, ::mkfifo((tree + "/fifo").c_str(), 0600));
    // Listing is the expected `ls -R` output; each Notices entry must appear in stderr.
    struct Case {
        const char* Name;
        std::vector<std::string> Flags;
        std::string Listing;
        std::vector<std::string> Notices;
    } cases[] = {
        {"links skipped",
         {},
         "/:\ntree\n\n/tree:\nfile\n",
         {"skipping " + tree + "/out: a symbolic link", "skipping " + tree + "/loop: a symbolic link",
          "skipping " + tree + "/flink: a symbolic link", "skipping " + tree + "/fifo: not a regular file"}},
        {"links followed with -L",
         {"-L"},
         "/:\ntree\n\n/tree:\nfile\nflink\nout\n\n/tree/out:\nsecret\n",
         {"skipping " + tree + "/loop: a link back to a folder being copied",
          "skipping " + tree + "/fifo: not a regular file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Clears the previous case's tree; the status is ignored because the first time /tree does
        // not exist.
        Qdisk({"rm", disk, "/tree", "-r"}, true);
        std::vector<std::string> args = {"put", disk, tree, "/"};
        args.insert(args.end(), c.Flags.begin(), c.Flags.end());
        Result r = Qdisk(args, true);
        ASSERT_EQ(0, r.Status) << r.Err;
        for (const auto& n : c.Notices) EXPECT_NE(std::string::npos, r.Err.find(n)) << n << "\n" << r.Err;
        // With -L the links out of the tree are copied, while the loop and the FIFO are still
        // skipped.
        EXPECT_EQ(c.Listing, Qdisk({"ls", disk, "-R"}, true).Out);
    }
}

// Makes folders below root (names of up to 200 characters) until the path
// is exactly `length` bytes long, working relative to descriptors; returns
// the path.
std::string DeepFolder(const std::string& root, size_t length) {
    // Each step adds "/" and a name of min(200, length - size - 1) characters; with a 20-byte root
    // and length 420 the names are 200 then 198, giving exactly 420.
    std::string path = root;
    // The descriptor follows each new folder down, so each call only ever takes a short name.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    // Runs while at least a one-character name still fits.
    while (path.size() + 1 < length) {
        const std::string name(std::min<size_t>(200, length - path.size() - 1), 'd');
        ::mkdirat(fd, name.c_str(), 0755);
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        path += "/" + name;
    }
    ::close(fd);
    return path;
}

// Removes a tree whose paths may be too long for one system call.
void RemoveDeep(int parent, const std::string& name) {
    // O_NOFOLLOW and O_DIRECTORY make links and files fail here, so they are unlinked instead of
    // being followed.
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        ::unlinkat(parent, name.c_str(), 0);
        return;
    }
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so a duplicate is passed and fd stays open for
    // the recursion.
    if (DIR* d = ::fdopendir(::dup(fd))) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
        ::closedir(d);
    }
    // Children first: AT_REMOVEDIR removes only an empty folder.
    for (const auto& n : names) RemoveDeep(fd, n);
    ::close(fd);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

TEST_F(SecurityTest, LongLocalPathsFailBeforeAnythingIsCopied) {
    fs::create_directories(dir / "deep");
    // Files right below `deep` have paths that fit; one a folder further
    // down, with a long name, does not.
    const std::string deep = DeepFolder(dir / "deep", PATH_MAX - 60);
    ASSERT_EQ(size_t(PATH_MAX - 60), deep.size());
    // 255 characters is the longest single name most Linux filesystems allow.
    const std::string longName(255, 'n');
    // put: a tree whose last file's path is longer than PATH_MAX.
    {
        // a-first comes first in name order, so copying file by file without a check first would
        // have stored it before reaching the long name.
        int fd = ::open((deep).c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        int f = ::openat(fd, "a-first", O_WRONLY | O_CREAT, 0644);
        ::close(f);
        ::mkdirat(fd, "z", 0755);
        int sub = ::openat(fd, "z", O_RDONLY | O_DIRECTORY);
        f = ::openat(sub, longName.c_str(), O_WRONLY | O_CREAT, 0644);
        ::close(f);
        ::close(sub);
        ::close(fd);
    }
    // put must fail and leave the disk empty, which ls confirms.
    Result put = Qdisk({"put", disk, dir / "deep", "/"}, true);
    EXPECT_EQ(1, put.Status);
    EXPECT_NE(std::string::npos, put.Err.find("nothing was copied")) << put.Err;
    EXPECT_EQ("", Qdisk({"ls", disk}, true).Out);

    // get: a drive folder whose file would land at a path that is too long.
    ASSERT_EQ(0, Qdisk({"mkdir", disk, "/g/z", "-p"}, true).Status);
    WriteAll(dir / "one", Bytes("1"));
    ASSERT_EQ(0, Qdisk({"put", disk, dir / "one", "/g/a-first"}, true).Status);
    ASSERT_EQ(0, Qdisk({"put", disk, dir / "one", "/g/z/" + longName}, true).Status);
    // deep/g/z/<longName> is too long, so get must fail before it makes even deep/g.
    Result get = Qdisk({"get", disk, "/g", deep}, true);
    EXPECT_EQ(1, get.Status);
    EXPECT_NE(std::string::npos, get.Err.find("nothing was copied")) << get.Err;
    int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    struct stat st;
    EXPECT_NE(0, ::fstatat(fd, "g", &st, AT_SYMLINK_NOFOLLOW)) << "get made the folder before failing";
    ::close(fd);
    // Removed through descriptors, since the tree's paths exceed PATH_MAX.
    int root = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
    RemoveDeep(root, "deep");
    ::close(root);
}

// ------------------------------------------------------------ password files

TEST_F(SecurityTest, PasswordFilesAreReadBoundedAndCheckedForOthers) {
    // Each case runs `ls` with the given password file and checks the exit status and a part of
    // stderr.
    struct Case {
        const char* Name;
        std::string Path;
        std::string Content;  // written unless empty
        mode_t Mode;
        int Status;
        // /dev/zero writes no content, so its Mode is unused; it is a stream that never ends, so
        // the read has to be bounded.
        std::string ErrorPart;  // empty: nothing on stderr
    } cases[] = {
        {"a huge one-line file", dir / "huge", std::string(4 << 20, 'x'), 0600, 1, "longer than 32 bytes"},
        {"/dev/zero", "/dev/zero", "", 0, 1, "longer than 32 bytes"},
        {"readable by others", dir / "open", std::string(kPassword) + "\n", 0644, 0,
         "warning: permissions 0644 for the password file"},
        {"readable by the group", dir / "group", std::string(kPassword) + "\n", 0640, 0,
         "warning: permissions 0640 for the password file"},
        {"private, with more lines", dir / "private", std::string(kPassword) + "\r\nmore\n", 0600, 0, ""},
    };
    // The 0644 and 0640 files still work (status 0) but warn; the last succeeds only if reading
    // stops at the "\r\n" after the first line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Content.empty()) {
            WriteAll(c.Path, Bytes(c.Content));
            ::chmod(c.Path.c_str(), c.Mode);
        }
        Result r = Qdisk({"ls", disk, "--password-file", c.Path});
        EXPECT_EQ(c.Status, r.Status) << r.Err;
        if (c.ErrorPart.empty()) {
            EXPECT_EQ("", r.Err);
        } else {
            EXPECT_NE(std::string::npos, r.Err.find(c.ErrorPart)) << r.Err;
        }
    }
}

TEST_F(SecurityTest, APasswordFifoIsReadAsAStreamUpToItsFirstLine) {
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // Pipe through which the main thread tells the writer that qdisk has finished.
    int done[2];
    ASSERT_EQ(0, ::pipe(done));
    // The writer keeps the FIFO open until qdisk has finished: waiting for
    // the end of the stream would never return.
    std::thread writer([&] {
        // Opening a FIFO for writing blocks until qdisk opens it for reading.
        int fd = ::open(fifo.c_str(), O_WRONLY);
        std::string line = std::string(kPassword) + "\nsecond line\n";
        // The empty bodies only consume the results; the test judges by qdisk's status.
        if (::write(fd, line.data(), line.size()) < 0) {
        }
        char c;
        if (::read(done[0], &c, 1) < 0) {
        }
        ::close(fd);
    });
    // Succeeds only if qdisk stops at the first line instead of waiting for the end of the stream.
    Result r = Qdisk({"ls", disk, "--password-file", fifo});
    // Releases the writer, which then closes the FIFO and returns.
    char c = 1;
    if (::write(done[1], &c, 1) < 0) {
    }
    writer.join();
    ::close(done[0]);
    ::close(done[1]);
    EXPECT_EQ(0, r.Status) << r.Err;
}

// ------------------------------------------------------------ serving process

// Offsets where `needle` occurs in the readable memory of a process.
size_t CountInMemory(pid_t pid, const std::string& needle) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    // Returns the largest size_t when the memory cannot be opened, so expecting zero hits then
    // fails instead of passing.
    if (mem < 0) return size_t(-1);
    size_t hits = 0;
    std::string line;
    std::vector<char> buffer;
    while (std::getline(maps, line)) {
        unsigned long start, end;
        char perms[5] = {};
        // Only mappings that are readable are searched.
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
        if (line.find("[vvar]") != std::string::npos) continue;
        // Regions of a gigabyte and more are address-space reservations
        // (a sanitizer build's shadow memory), never where a program keeps
        // data; the rest is read in overlapping chunks.
        if (end - start >= (1ul << 30)) continue;
        // Read 4 MiB at a time to bound the buffer.
        constexpr size_t kChunk = 4u << 20;
        // A needle of n bytes gets n - 1 bytes of overlap, so a match across a chunk boundary is
        // still found; kPassword has 26 characters, so each read covers 4 MiB plus 25 bytes.
        const size_t overlap = needle.size() > 0 ? needle.size() - 1 : 0;
        buffer.resize(kChunk + overlap);
        for (unsigned long at = start; at < end; at += kChunk) {
            // Clamped at the end of the mapping.
            const size_t want = size_t(std::min<unsigned long>(end - at, kChunk + overlap));
            ssize_t got = ::pread(mem, buffer.data(), want, off_t(at));
            // A failed or empty read ends this mapping; the search goes on with the next.
            if (got <= 0) break;
            std::string_view region(buffer.data(), size_t(got));
            // A hit that starts in the overlap is counted by the next chunk.
            const size_t limit = std::min<size_t>(region.size(), kChunk);
            // Each found start below limit counts once, as does each overlapping match, since the
            // search resumes at pos + 1.
            for (size_t pos = region.find(needle); pos != std::string_view::npos && pos < limit;
                 pos = region.find(needle, pos + 1))
                ++hits;
        }
    }
    ::close(mem);
    return hits;
}

// Pairs each ASCII byte with a zero byte, the UTF-16 little-endian form: "ab" becomes 'a', 0, 'b',
// 0.
std::string Utf16(const std::string& ascii) {
    std::string out;
    for (char ch : ascii) out += {ch, '\0'};
    return out;
}

TEST_F(SecurityTest, TheServingProcessIsNotDumpableAndHoldsNoPassword) {
    if (!test::FuseAvailable()) GTEST_SKIP() << "no /dev/fuse here";
    // Reading /proc/<pid>/mem of the server needs root here.
    if (::geteuid() != 0) GTEST_SKIP() << "reading another process's memory needs root";
    // Without CAP_SYS_PTRACE on either side, only the process's dumpable flag
    // decides whether another process of the same user may look into it.
    const std::vector<std::string> noPtrace = {"setpriv", "--bounding-set=-sys_ptrace", "--inh-caps=-sys_ptrace"};
    // The server runs without CAP_SYS_PTRACE, so only its dumpable flag governs access.
    const std::string mp = Mount("mnt", noPtrace);
    const pid_t server = ServerPid();
    ASSERT_GT(server, 0);
    const std::string proc = "/proc/" + std::to_string(server);

    // readlink of /proc/<pid>/exe needs the same access as looking into the process; the result is
    // its exit status.
    auto peek = [&](pid_t pid) {
        std::vector<std::string> args = noPtrace;
        args.insert(args.end(), {"readlink", "/proc/" + std::to_string(pid) + "/exe"});
        return Run(args).Status;
    };
    // A plain sleep with the same capability drop, as the case that must be readable.
    pid_t control = Spawn({"setpriv", "--bounding-set=-sys_ptrace", "--inh-caps=-sys_ptrace", "sleep", "60"});
    ASSERT_GT(control, 0);
    ::usleep(200000);
    // The pause gives setpriv time to start sleep before it is peeked at.
    EXPECT_EQ(0, peek(control)) << "a dumpable process can be looked into";
    ::kill(control, SIGKILL);
    ::waitpid(control, nullptr, 0);
    // Readable control, unreadable server: the difference comes from the server's dumpable flag.
    EXPECT_NE(0, peek(server)) << "the serving process is dumpable";

    // The server's working folder is "/", so it holds no folder busy.
    EXPECT_EQ("/", fs::read_symlink(proc + "/cwd").string());

    // The search finds the password where it is (this process holds it), and
    // the serving process holds no copy, in either encoding.
    const std::string password = kPassword;
    // This process holds kPassword, so finding it here proves the search works before zero is
    // expected in the server.
    ASSERT_GE(CountInMemory(::getpid(), password), 1u);
    EXPECT_EQ(0u, CountInMemory(server, password));
    EXPECT_EQ(0u, CountInMemory(server, Utf16(password)));

    // The key lies in memory that is locked and left out of core dumps. A
    // build with AddressSanitizer makes mlock a no-op, so there only the
    // left-out part can be seen.
#if defined(__SANITIZE_ADDRESS__)
    const bool lockVisible = false;
#else
    // VmFlags "lo" marks locked memory and "dd" memory left out of core dumps; one mapping must
    // show both, or only "dd" under AddressSanitizer.
    const bool lockVisible = true;
#endif
    std::string smaps = Slurp(proc + "/smaps");
    bool lockedAndUndumped = false;
    std::istringstream lines(smaps);
    // Any single mapping that meets the condition is enough.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("VmFlags:", 0) == 0 && (!lockVisible || line.find(" lo") != std::string::npos) &&
            line.find(" dd") != std::string::npos)
            lockedAndUndumped = true;
    EXPECT_TRUE(lockedAndUndumped);

    // Unmounts here and clears the list, so TearDown has nothing left to unmount.
    Result u = Qdisk({"unmount", mp});
    EXPECT_EQ(0, u.Status) << u.Err;
    mounted.clear();
}

}  // namespace
}  // namespace qd
