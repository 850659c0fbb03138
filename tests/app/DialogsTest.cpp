// The small dialogs, the drive-letter rule and the progress window, driven
// through the scripted window operations.

#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "app/logic/Dialogs.h"
#include "app/logic/ProgressCancel.h"
#include "app/support/FakeWindowOps.h"
#include "engine/PageFileManager.h"
#include "engine/SingleFileSystem.h"
#include "platform/DriveLetters.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::FakeWindowOps;
using test::TempDir;

// Builds one-character strings for every char from first to last inclusive, dropping any char
// found in skip; for example, Letters('D', 'F', "E") gives {"D", "F"}.
std::vector<std::string> Letters(char first, char last, const std::string& skip = "") {
    std::vector<std::string> out;
    for (char c = first; c <= last; ++c)
        if (skip.find(c) == std::string::npos) out.emplace_back(1, c);
    return out;
}

// Points the mount root at a fresh empty folder, so that no drive letter is
// in use whatever the machine has mounted.
class MountRootTest : public ::testing::Test {
protected:
    // Remembers any earlier QDISK_MOUNT_ROOT so that TearDown can put it back, then points the
    // variable at FRoot; a failed setenv stops the test before its body runs.
    void SetUp() override {
        if (const char* old = std::getenv("QDISK_MOUNT_ROOT")) FOldRoot = old;
        ASSERT_EQ(::setenv("QDISK_MOUNT_ROOT", FRoot.Path().c_str(), 1), 0);
    }
    // Restores the variable as it was, or removes it if it was unset, so later tests see the
    // environment unchanged.
    void TearDown() override {
        if (FOldRoot) ::setenv("QDISK_MOUNT_ROOT", FOldRoot->c_str(), 1);
        else ::unsetenv("QDISK_MOUNT_ROOT");
    }
    // Letter folders created under this directory serve as the mount points that the free-letter
    // lookup inspects.
    TempDir FRoot;

private:
    // Empty when QDISK_MOUNT_ROOT was not set before the test.
    std::optional<std::string> FOldRoot;
};

// ---------------------------------------------------------------- letters

struct LetterCase {
    // The string handed to IsDriveLetterUsed; it is copied per case because the call rewrites it.
    std::string In;
    // The expected answer: true means the letter may not be taken.
    bool Used;
    // What the string holds after the call, since it is upper-cased in place.
    std::string Out;
};

// With an explicit free list, a letter counts as free only when its upper-cased text equals one
// entry exactly. For example, "e" becomes "E", matches, and is free; "e:" becomes "E:", matches
// nothing, and is used. The empty string is used too, and bytes outside a-z keep their value.
TEST(IsDriveLetterUsed, UpperCasesInPlaceAndNeedsAnExactFreeEntry) {
    // Leaving F out of D..Z plays the part of a mounted drive.
    const std::vector<std::string> free = Letters('D', 'Z', "F");  // F in use
    const LetterCase cases[] = {
        {"e", false, "E"},  {"E", false, "E"},   {"z", false, "Z"},  {"f", true, "F"},
        {"F", true, "F"},   {"c", true, "C"},    {"a", true, "A"},   {"", true, ""},
        {"de", true, "DE"}, {"DE", true, "DE"},  {"e:", true, "E:"}, {" e", true, " E"},
        {"\xe9", true, "\xe9"}, {"{", true, "{"},  // outside a-z: left alone
    };
    // Each case starts from a fresh copy of In, so the in-place change of one case cannot leak
    // into the next.
    for (const auto& c : cases) {
        std::string letter = c.In;
        EXPECT_EQ(IsDriveLetterUsed(letter, free), c.Used) << "letter \"" << c.In << "\"";
        EXPECT_EQ(letter, c.Out) << "letter \"" << c.In << "\"";
    }
}

// With an empty mount root, D through Z are free and A, B, C are never offered. The one-argument
// overload checks against that list. The letter prompt preselects the first free letter, while the
// drive-info editor leaves its letter empty.
TEST_F(MountRootTest, NothingMountedOffersDToZ) {
    ASSERT_EQ(GetFreeDriveLetters(), Letters('D', 'Z'));
    const LetterCase cases[] = {
        {"d", false, "D"}, {"z", false, "Z"}, {"C", true, "C"},
        {"b", true, "B"},  {"", true, ""},    {"DE", true, "DE"},
    };
    for (const auto& c : cases) {
        std::string letter = c.In;
        EXPECT_EQ(IsDriveLetterUsed(letter), c.Used) << "letter \"" << c.In << "\"";
        EXPECT_EQ(letter, c.Out);
    }

    TfrmInputDriveLetter pick;
    EXPECT_EQ(pick.cbxDriveLetter.Items, Letters('D', 'Z'));
    EXPECT_EQ(pick.cbxDriveLetter.Text, "D");
    TfrmDriveInfo info;
    EXPECT_EQ(info.cbxDriveLetter.Items, Letters('D', 'Z'));
    EXPECT_EQ(info.cbxDriveLetter.Text, "");
}

// Runs `body` in a child process that has a mount namespace of its own, so
// that it can mount file systems on the letters' mount points without
// touching the machine. The child's complaints come back as text; nullopt
// when the system does not allow such a namespace.
std::optional<std::string> RunInOwnMountNamespace(const std::function<std::string()>& body) {
    // The child writes its complaints into this pipe and the parent reads them back.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    // Child branch: it only ever leaves through _exit, so the copied test framework state in this
    // process never runs its own teardown.
    if (pid == 0) {
        ::close(pipeFds[0]);
        // Writes the whole text to an existing file and reports true only when every byte went
        // out.
        auto writeFile = [](const char* path, const std::string& text) {
            int fd = ::open(path, O_WRONLY);
            bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
            if (fd >= 0) ::close(fd);
            return ok;
        };
        // The ids are taken before unshare because the maps written below must name the outer user
        // and group.
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        // A plain mount namespace works when the process may already mount. Otherwise a new user
        // namespace maps the caller to root inside it. setgroups must be denied before an
        // unprivileged process may write gid_map.
        bool ready = ::unshare(CLONE_NEWNS) == 0;
        if (!ready && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
            writeFile("/proc/self/setgroups", "deny");
            ready = writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                    writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        // Private propagation keeps every mount below inside this process.
        if (!ready || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        // body may itself _exit(77) to report that mounting is not possible, which the parent also
        // turns into nullopt.
        std::string complaints = body();
        // Exit status 0 only when the full complaint text reached the pipe; a short write shows up
        // as a child failure.
        ssize_t written = ::write(pipeFds[1], complaints.data(), complaints.size());
        ::_exit(written == ssize_t(complaints.size()) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[512];
    // The read ends at end of file, which comes only once the child has exited. That depends on
    // the parent closing its own write end first.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Status 77 is the child's signal that no namespace or mount was possible.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    // A crash or a non-zero status other than 77 carries whatever text arrived.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child process failed; " + text;
    return text;
}

// D and F get folders under the mount root, and inside the child tmpfs is mounted on both. Mounted
// letters must drop out of the free list and out of dialogs created afterwards.
TEST_F(MountRootTest, MountedLettersAreUsedAndLeaveTheLists) {
    for (const char* letter : {"D", "F"}) std::filesystem::create_directory(FRoot / letter);
    auto complaints = RunInOwnMountNamespace([&]() -> std::string {
        std::string out;
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) out += what + "\n";
        };
        // Created before the mounts, to show that a dialog's list is fixed when the dialog is
        // built and is not refreshed later.
        TfrmInputDriveLetter before;  // lists are filled once, at creation
        for (const char* letter : {"D", "F"}) {
            // canonical resolves any symbolic links in the temporary path, so the mount lands on
            // the real folder.
            std::string point = std::filesystem::canonical(FRoot / letter).string();
            // A refused tmpfs mount is treated like a missing namespace, so the parent skips
            // instead of failing.
            if (::mount("qdtest", point.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(77);
        }
        // D and F are mounted, so the expected list is E, G through Z.
        const auto expected = Letters('D', 'Z', "DF");
        check(GetFreeDriveLetters() == expected, "free list is not E, G..Z");
        std::string d = "d", f = "F", e = "e";
        check(IsDriveLetterUsed(d) && d == "D", "mounted d is not used or not upper-cased");
        check(IsDriveLetterUsed(f), "mounted F is not used");
        check(!IsDriveLetterUsed(e) && e == "E", "free e is used or not upper-cased");
        TfrmInputDriveLetter pick;
        check(pick.cbxDriveLetter.Items == expected, "drive-letter prompt lists a mounted letter");
        check(pick.cbxDriveLetter.Text == "E", "drive-letter prompt does not preselect E");
        TfrmDriveInfo info;
        check(info.cbxDriveLetter.Items == expected, "drive-info editor lists a mounted letter");
        check(info.cbxDriveLetter.Text.empty(), "drive-info editor presets a letter");
        // The prompt made before mounting still offers D through Z.
        check(before.cbxDriveLetter.Items == Letters('D', 'Z'), "an existing prompt's list changed");

        // Unmounting D must free it on the very next query, so the free list is worked out afresh
        // on each call.
        std::string point = std::filesystem::canonical(FRoot / "D").string();
        check(::umount2(point.c_str(), 0) == 0, "umount failed");
        d = "D";
        check(!IsDriveLetterUsed(d), "D still used after unmounting");
        return out;
    });
    // nullopt means the system gave no private namespace or mount, so the check cannot run here.
    if (!complaints) GTEST_SKIP() << "no private mount namespace available here";
    EXPECT_EQ(*complaints, "");
}

// ---------------------------------------------------------------- prompts

TEST(InputPassword, KeepsItsTextFromOneShowingToTheNext) {
    FakeWindowOps ops;
    // This dialog takes no window operations, and one object is shown three times to see what
    // survives between showings.
    TfrmInputPassword dlg;
    std::vector<std::string> seen;
    // ops.ShowModal runs the queued steps in order; each of these three steps ends one showing by
    // clicking a button.
    ops.QueueModalStep<TfrmInputPassword>([&](TfrmInputPassword& d) {
        seen.push_back(d.edtPassword.Text);
        d.edtPassword.Text = "first try";
        d.btnOKClick();
    });
    ops.QueueModalStep<TfrmInputPassword>([&](TfrmInputPassword& d) {
        seen.push_back(d.edtPassword.Text);
        // Text typed before Cancel is kept as well, which the third showing then sees.
        d.edtPassword.Text += "!";
        d.btnCancelClick();
    });
    ops.QueueModalStep<TfrmInputPassword>([&](TfrmInputPassword& d) {
        seen.push_back(d.edtPassword.Text);
        d.btnOKClick();
    });

    EXPECT_EQ(ops.ShowModal(dlg), TModalResult::Ok);
    EXPECT_EQ(dlg.edtPassword.Text, "first try");
    EXPECT_EQ(ops.ShowModal(dlg), TModalResult::Cancel);
    // The Cancel result of the second showing does not carry over; the new click decides the
    // result.
    EXPECT_EQ(ops.ShowModal(dlg), TModalResult::Ok);  // a result left from before does not count
    EXPECT_EQ(seen, (std::vector<std::string>{"", "first try", "first try!"}));
    EXPECT_EQ(dlg.edtPassword.Text, "first try!");
    EXPECT_TRUE(ops.MessageBoxes.empty());
}

// Mismatched pairs, including a case difference, a trailing space and one empty side, must show
// one error box, empty both fields and keep the dialog open.
TEST(InputNewPassword, DifferentEntriesAreRefusedAndBothEmptied) {
    const std::pair<std::string, std::string> pairs[] = {
        {"abc", "abd"}, {"Secret", "secret"}, {"abc", "abc "}, {"", "x"}, {"x", ""},
    };
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE("\"" + first + "\" / \"" + second + "\"");
        FakeWindowOps ops;
        // The dialog gets ops so that it can show its error box through them.
        TfrmInputNewPassword dlg(ops);
        std::vector<std::string> notified;
        // Records both fields every time the dialog reports a change, joined by a bar.
        dlg.OnChanged = [&](TDialog&) {
            notified.push_back(dlg.edtPassword1.Text + "|" + dlg.edtPassword2.Text);
        };
        bool stillOpen = false;
        // After this OK click the dialog stays up, so the next queued step runs within the same
        // showing.
        ops.QueueModalStep<TfrmInputNewPassword>([&](TfrmInputNewPassword& d) {
            d.edtPassword1.Text = first;
            d.edtPassword2.Text = second;
            d.btnOkClick();
        });
        ops.QueueModalStep<TfrmInputNewPassword>([&](TfrmInputNewPassword& d) {
            stillOpen = ops.IsVisible(d);
            EXPECT_EQ(d.edtPassword1.Text, "");
            EXPECT_EQ(d.edtPassword2.Text, "");
            d.btnCancelClick();
        });

        EXPECT_EQ(ops.ShowModal(dlg), TModalResult::Cancel);
        EXPECT_TRUE(stillOpen);
        EXPECT_TRUE(ops.ScriptUsedUp()) << ops.UnusedScript();
        ASSERT_EQ(ops.MessageBoxes.size(), 1u);
        EXPECT_EQ(ops.MessageBoxes[0].Text, "The passwords are not the same,input again.");
        EXPECT_EQ(ops.MessageBoxes[0].Title, "Error");
        EXPECT_EQ(ops.MessageBoxes[0].Icon, TMsgIcon::Error);
        EXPECT_EQ(ops.MessageBoxes[0].Buttons, TMsgButtons::Ok);
        EXPECT_EQ(notified, std::vector<std::string>{"|"});  // the binding learns of the emptied fields
    }
}

TEST(InputNewPassword, EqualEntriesCloseWithOk) {
    // Equal entries are accepted even when both are empty.
    for (const std::string password : {"abc", "", "Mixed Case 123"}) {
        FakeWindowOps ops;
        TfrmInputNewPassword dlg(ops);
        ops.QueueModalStep<TfrmInputNewPassword>([&](TfrmInputNewPassword& d) {
            d.edtPassword1.Text = password;
            d.edtPassword2.Text = password;
            d.btnOkClick();
        });
        EXPECT_EQ(ops.ShowModal(dlg), TModalResult::Ok) << password;
        EXPECT_EQ(dlg.edtPassword1.Text, password);
        EXPECT_TRUE(ops.MessageBoxes.empty());
    }
}

TEST(InputNewPassword, SecondAttemptAfterAMismatchIsAccepted) {
    FakeWindowOps ops;
    TfrmInputNewPassword dlg(ops);
    auto enter = [&](const std::string& a, const std::string& b) {
        ops.QueueModalStep<TfrmInputNewPassword>([a, b](TfrmInputNewPassword& d) {
            d.edtPassword1.Text = a;
            d.edtPassword2.Text = b;
            d.btnOkClick();
        });
    };
    enter("one", "two");
    enter("new pass", "new pass");
    EXPECT_EQ(ops.ShowModal(dlg), TModalResult::Ok);
    // Both steps belong to the single showing: the mismatch kept it open for the second attempt.
    EXPECT_EQ(ops.Modals.at(0).Steps, 2);
    EXPECT_EQ(ops.MessageBoxes.size(), 1u);
    EXPECT_EQ(dlg.edtPassword1.Text, "new pass");
}

// Neither letter dialog checks its text on OK. An empty name, the two-character letter "qq" and
// the unlisted "b" all come back as typed.
TEST_F(MountRootTest, LetterDialogsHandBackWhatWasTypedUnchecked) {
    FakeWindowOps ops;
    TfrmDriveInfo info;
    info.edtDriveName.Text = "Old Name";
    // "c" is not among the offered letters, yet the dialog shows it unchanged.
    info.cbxDriveLetter.Text = "c";  // the stored letter, even when not offered
    std::string shownLetter;
    ops.QueueModalStep<TfrmDriveInfo>([&](TfrmDriveInfo& d) {
        shownLetter = d.cbxDriveLetter.Text;
        d.edtDriveName.Text = "";
        d.cbxDriveLetter.Text = "qq";
        d.btnOkClick();
    });
    EXPECT_EQ(ops.ShowModal(info), TModalResult::Ok);
    EXPECT_EQ(shownLetter, "c");
    EXPECT_EQ(info.edtDriveName.Text, "");
    EXPECT_EQ(info.cbxDriveLetter.Text, "qq");

    TfrmInputDriveLetter pick;
    ops.QueueModalStep<TfrmInputDriveLetter>([](TfrmInputDriveLetter& d) {
        d.cbxDriveLetter.Text = "b";
        d.btnOKClick();
    });
    EXPECT_EQ(ops.ShowModal(pick), TModalResult::Ok);
    EXPECT_EQ(pick.cbxDriveLetter.Text, "b");

    ops.QueueModalStep<TfrmInputDriveLetter>([](TfrmInputDriveLetter& d) { d.btnCancelClick(); });
    EXPECT_EQ(ops.ShowModal(pick), TModalResult::Cancel);
    ops.QueueModalStep<TfrmDriveInfo>([](TfrmDriveInfo& d) { d.btnCancelClick(); });
    EXPECT_EQ(ops.ShowModal(info), TModalResult::Cancel);
}

// ---------------------------------------------------------------- progress

class ProgressCancelTest : public ::testing::Test {
protected:
    // Declared before FForm, so it is built first and destroyed last, and it outlives the form
    // that holds it.
    FakeWindowOps FOps;
    TFormProgressCancel FForm{FOps};
};

// The gauge rounds halves to the even neighbour: 42.5 gives 42, 43.5 gives 44. Values are clamped
// to 0..100, and NaN shows 0. Every report returns false while no cancel is pending and runs
// exactly one event round.
TEST_F(ProgressCancelTest, GaugeRoundsHalvesToEven) {
    const std::pair<double, int> cases[] = {
        {42.5, 42}, {43.5, 44}, {0.5, 0},   {99.5, 100}, {1.5, 2},      {2.5, 2},
        {0, 0},     {100, 100}, {33.3, 33}, {66.7, 67},  {42.4999, 42}, {42.5001, 43},
        {-3, 0},    {150, 100}, {std::nan(""), 0},
    };
    FForm.Prepare("Repair file", "Repairing...");
    for (const auto& [percent, shown] : cases) {
        const int roundsBefore = FOps.EventRounds;
        EXPECT_FALSE(FForm.ProgressCallback(percent));
        EXPECT_EQ(FForm.Indicator.Progress, shown) << percent;
        EXPECT_EQ(FOps.EventRounds, roundsBefore + 1) << "events must run on every report";
    }
}

TEST_F(ProgressCancelTest, RoundingDoesNotFollowTheFloatingPointMode) {
    const int modes[] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
    // The caller's rounding mode is kept so that each loop turn can restore it.
    const int saved = std::fegetround();
    for (int mode : modes) {
        ASSERT_EQ(std::fesetround(mode), 0);
        const int low = ProgressPosition(42.5), high = ProgressPosition(43.5),
                  up = ProgressPosition(42.6), down = ProgressPosition(42.4);
        // Restored right after the four calls, so the checks and the next mode change run under
        // the usual mode.
        std::fesetround(saved);
        EXPECT_EQ(low, 42) << mode;
        EXPECT_EQ(high, 44) << mode;
        EXPECT_EQ(up, 43) << mode;
        EXPECT_EQ(down, 42) << mode;
    }
}

// Cancel leaves the window visible. Reports still move the gauge but return true until Prepare
// resets captions, gauge and the request.
TEST_F(ProgressCancelTest, CancelKeepsTheWindowAndIsReportedUntilPrepare) {
    FForm.Prepare("Change Password", "Changing...");
    FForm.Show();
    EXPECT_FALSE(FForm.ProgressCallback(10));
    FForm.btCancelClick();
    EXPECT_TRUE(FOps.IsVisible(FForm));
    EXPECT_TRUE(FForm.ProgressCallback(20));
    EXPECT_EQ(FForm.Indicator.Progress, 20);
    EXPECT_TRUE(FForm.ProgressCallback(30));  // the request stays set
    EXPECT_TRUE(FOps.IsVisible(FForm));

    FForm.Prepare("Repair file", "Repairing...");
    EXPECT_EQ(FForm.Caption, "Repair file");
    EXPECT_EQ(FForm.Label1.Caption, "Repairing...");
    EXPECT_EQ(FForm.Indicator.Progress, 0);
    EXPECT_FALSE(FForm.Cancelled());
    EXPECT_FALSE(FForm.ProgressCallback(40));
}

TEST_F(ProgressCancelTest, ClickDuringAReportIsReturnedByThatReport) {
    FForm.Prepare("Repair file", "Repairing...");
    // The click happens inside the event round of the 50 % report. The gauge already reads 50
    // there, so it is set before events run.
    FOps.OnProcessEvents = [&] {
        if (FForm.Indicator.Progress == 50) FForm.btCancelClick();
    };
    EXPECT_FALSE(FForm.ProgressCallback(49));
    // The same report returns true, so the request is read after its event round.
    EXPECT_TRUE(FForm.ProgressCallback(50));
}

// Prepare runs one event round with the gauge at 0 and only then clears the request. A click
// queued from before is therefore dropped.
TEST_F(ProgressCancelTest, PrepareClearsTheRequestAfterItsEventsRan) {
    FForm.btCancelClick();
    int gaugeDuringEvents = -1;
    FOps.OnProcessEvents = [&] {
        gaugeDuringEvents = FForm.Indicator.Progress;
        FForm.btCancelClick();  // a stale click still waiting in the queue
    };
    // This report's own round sets gaugeDuringEvents to 70 first; the value 0 checked below is
    // Prepare's round.
    FForm.ProgressCallback(70);
    FForm.Prepare("Change Password", "Changing...");
    EXPECT_EQ(gaugeDuringEvents, 0);  // the reset gauge is what gets painted
    EXPECT_FALSE(FForm.Cancelled());
}

// Each gauge change is announced through OnChanged before its event round, so a painting binding
// sees the new value: 0 from Prepare, then 12.5 as 12 and 87.5 as 88.
TEST_F(ProgressCancelTest, BindingLearnsOfEachGaugeChangeBeforeEventsRun) {
    std::vector<int> notified;
    FForm.OnChanged = [&](TDialog& d) {
        notified.push_back(static_cast<TFormProgressCancel&>(d).Indicator.Progress);
    };
    std::vector<int> paintedDuringEvents;
    FOps.OnProcessEvents = [&] { paintedDuringEvents.push_back(notified.empty() ? -1 : notified.back()); };
    FForm.Prepare("Repair file", "Repairing...");
    FForm.ProgressCallback(12.5);
    FForm.ProgressCallback(87.5);
    EXPECT_EQ(paintedDuringEvents, (std::vector<int>{0, 12, 88}));
}

// FormClose sets the gauge to 100 and keeps running event rounds while the window stays visible,
// until at least 500 ticks have passed; then it hides. For example, a step of 10 takes 50 rounds,
// 300 or 499 take 2, and 500 or more take 1. A start of 123456 shows that elapsed time counts, not
// the absolute reading.
TEST_F(ProgressCancelTest, CloseShowsFullGaugeForHalfASecondThenHides) {
    struct Case {
        uint64_t Start, Step;
        int Rounds;
    };
    const Case cases[] = {{0, 10, 50}, {123456, 10, 50}, {0, 300, 2}, {7, 499, 2}, {0, 500, 1}, {0, 1000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.Start) + ", step " + std::to_string(c.Step));
        FakeWindowOps ops;
        TFormProgressCancel form(ops);
        form.Prepare("Repair file", "Repairing...");
        form.Show();
        // A gauge left at 37 shows that closing raises it to 100 before the first round.
        form.ProgressCallback(37);
        ops.Ticks = c.Start;
        ops.TickStep = c.Step;
        const int roundsBefore = ops.EventRounds;
        std::vector<int> gauge;
        bool visibleThroughout = true;
        ops.OnProcessEvents = [&] {
            gauge.push_back(form.Indicator.Progress);
            visibleThroughout = visibleThroughout && ops.IsVisible(form);
        };
        form.FormClose();
        EXPECT_EQ(ops.EventRounds - roundsBefore, c.Rounds);
        EXPECT_EQ(gauge, std::vector<int>(size_t(c.Rounds), 100));
        EXPECT_TRUE(visibleThroughout);
        EXPECT_FALSE(ops.IsVisible(form));
        EXPECT_GE(ops.Ticks - c.Start, 500u);
        ASSERT_GE(ops.Calls.size(), 2u);
        // Hiding comes last, straight after the final event round.
        EXPECT_EQ(ops.Calls.back(), "Hide TFormProgressCancel");
        EXPECT_EQ(ops.Calls[ops.Calls.size() - 2], "ProcessPendingEvents");
    }
}

TEST_F(ProgressCancelTest, CloseWaitsOnTheClockNotOnEventRounds) {
    // The clock moves only now and then, as a real one does between quick
    // event rounds.
    FForm.Show();
    int rounds = 0;
    FOps.OnProcessEvents = [&] {
        // Every hundredth round moves the clock 60 ms, so after 800 rounds only 480 ms have passed
        // and after 900 the total is 540.
        if (++rounds % 100 == 0) FOps.AdvanceTicks(60);
    };
    FForm.FormClose();
    EXPECT_EQ(rounds, 900);  // 9 x 60 ms is the first reading past 500 ms
    EXPECT_FALSE(FOps.IsVisible(FForm));
}

// A container with five files and a folder is repaired twice: once untouched, and once with Cancel
// clicked in every event round. Repair returns false when cancelled. The cancelled run sees only
// the first report at 0 %. The reopened container must still hold its files.
TEST(ProgressCancelEngine, RepairStopsWhenCancelIsPressed) {
    TempDir dir;
    const std::string fileName = dir / "disk.dsk";
    {
        TSingleFileSystem fs(fileName, kModeCreate, "pw");
        for (int i = 0; i < 5; ++i) ASSERT_GE(fs.FileCreate("\\file" + std::to_string(i) + ".txt"), 0);
        ASSERT_TRUE(fs.CreateDir("\\Data"));
    }
    for (bool pressCancel : {false, true}) {
        SCOPED_TRACE(pressCancel ? "cancelled" : "not cancelled");
        FakeWindowOps ops;
        TFormProgressCancel form(ops);
        TSingleFileSystem fs(fileName, kOpenReadWrite, "pw");
        // Prepare runs before OnProcessEvents is hooked, so every recorded gauge value comes from
        // the repair's own reports.
        form.Prepare("Repair file", "Repairing...");
        fs.OnProgressCancel = form.ProgressCancelEvent();
        std::vector<int> gauge;
        ops.OnProcessEvents = [&] {
            gauge.push_back(form.Indicator.Progress);
            if (pressCancel) form.btCancelClick();
        };
        std::string log;
        EXPECT_EQ(fs.Repair(log, true), !pressCancel);
        ASSERT_FALSE(gauge.empty());
        EXPECT_EQ(gauge.front(), 0);
        if (pressCancel) {
            EXPECT_EQ(gauge.size(), 1u) << "repair went on after the cancel request";
        } else {
            EXPECT_EQ(gauge.back(), 100);
        }
    }
    TSingleFileSystem reopened(fileName, kOpenReadWrite, "pw");
    EXPECT_TRUE(reopened.FileExists("\\file4.txt"));
}

// The handler sets the incoming flag to the form's request in both directions: a true passed in
// becomes false while no click is pending.
TEST(ProgressCancelEngine, HandlerOverwritesTheIncomingRequest) {
    TempDir dir;
    TSingleFileSystem fs(dir / "disk.dsk", kModeCreate, "");
    FakeWindowOps ops;
    TFormProgressCancel form(ops);
    form.Prepare("Repair file", "Repairing...");
    auto handler = form.ProgressCancelEvent();
    bool cancel = true;
    handler(fs, cancel, 42.5);
    EXPECT_FALSE(cancel);
    EXPECT_EQ(form.Indicator.Progress, 42);
    form.btCancelClick();
    handler(fs, cancel, 43.5);
    EXPECT_TRUE(cancel);
    EXPECT_EQ(form.Indicator.Progress, 44);
}

// ---------------------------------------------------------------- the fake

TEST(FakeWindowOps, UnscriptedAnswersFailTheTest) {
    FakeWindowOps ops;
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW(ops.MessageBox("Go on?", "Quorrel Disk", TMsgIcon::Question,
                                                        TMsgButtons::OkCancel),
                                         FakeWindowOps::TScriptError),
                            "unscripted");
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW(ops.ChooseFileToOpen("Connect Quorrel Disk", ""),
                                         FakeWindowOps::TScriptError),
                            "unscripted");
    TfrmInputPassword dlg;
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW(ops.ShowModal(dlg), FakeWindowOps::TScriptError), "no step");
    // A failed showing does not leave the dialog marked visible.
    EXPECT_FALSE(ops.IsVisible(dlg));

    // A step queued for another dialog class fails with both class names instead of running on the
    // wrong dialog.
    ops.QueueModalStep<TfrmDriveInfo>([](TfrmDriveInfo& d) { d.btnOkClick(); });
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW(ops.ShowModal(dlg), FakeWindowOps::TScriptError),
                            "TfrmDriveInfo met the dialog TfrmInputPassword");
}

// A box with only an OK button answers Ok by itself and leaves the queued Cancel for the next box
// that asks a question.
TEST(FakeWindowOps, OkOnlyBoxesLeaveTheQueuedAnswersAlone) {
    FakeWindowOps ops;
    ops.AnswerMessageBox(TModalResult::Cancel);
    EXPECT_EQ(ops.MessageBox("Connect Error", "Quorrel Disk", TMsgIcon::Error, TMsgButtons::Ok),
              TModalResult::Ok);
    EXPECT_EQ(ops.MessageBox("Quit?", "Quorrel Disk", TMsgIcon::Question, TMsgButtons::OkCancel),
              TModalResult::Cancel);
    EXPECT_TRUE(ops.ScriptUsedUp());
    EXPECT_EQ(ops.MessageTexts(), (std::vector<std::string>{"Connect Error", "Quit?"}));
}

// The inner ShowModal, called from the outer step, takes the next queued step. Calls shows the
// inner dialog ending before the outer one.
TEST(FakeWindowOps, NestedDialogsTakeTheirStepsInOrder) {
    // A step of the outer dialog shows an inner one, as a dialog's OK
    // handler that asks for a confirmation does.
    FakeWindowOps ops;
    TfrmDriveInfo outer;
    TfrmInputPassword inner;
    ops.QueueModalStep<TfrmDriveInfo>([&](TfrmDriveInfo& d) {
        if (ops.ShowModal(inner) == TModalResult::Ok) d.btnOkClick();
    });
    ops.QueueModalStep<TfrmInputPassword>([](TfrmInputPassword& d) {
        d.edtPassword.Text = "pw";
        d.btnOKClick();
    });
    EXPECT_EQ(ops.ShowModal(outer), TModalResult::Ok);
    ASSERT_EQ(ops.Modals.size(), 2u);
    EXPECT_EQ(ops.Modals[0].ClassName, "TfrmDriveInfo");
    EXPECT_EQ(ops.Modals[0].Result, TModalResult::Ok);
    EXPECT_EQ(ops.Modals[1].Caption, "Input Password");
    EXPECT_EQ(ops.Modals[1].Result, TModalResult::Ok);
    EXPECT_EQ(ops.Calls, (std::vector<std::string>{"ShowModal TfrmDriveInfo", "ShowModal TfrmInputPassword",
                                                   "EndModal TfrmInputPassword Ok",
                                                   "EndModal TfrmDriveInfo Ok"}));
}

}  // namespace
}  // namespace qd
