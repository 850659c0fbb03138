#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/File.h"
#include "support/TempDir.h"

namespace qd {
namespace {

// A replaced container is deleted while still open; its descriptor goes to a
// thread of its own so that freeing the space does not hold the caller up.
TEST(PlatformFile, CloseInBackgroundLetsGoOfTheDescriptor) {
    test::TempDir dir;
    const std::string name = dir / "deleted.dsk";
    TPlatformFile file;
    ASSERT_TRUE(file.Open(name, false, TShareMode::Exclusive, true));
    ASSERT_EQ(3, file.Write("abc", 3));
    const int fd = file.Fd();
    ASSERT_EQ(0, ::unlink(name.c_str()));

    file.CloseInBackground();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(-1, file.Write("x", 1)) << "the object no longer writes";
    bool closed = false;
    for (int i = 0; i < 400 && !closed; ++i) {
        closed = ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
        if (!closed) ::usleep(5000);
    }
    EXPECT_TRUE(closed);
    file.CloseInBackground();  // nothing left to close
    file.Close();
}

}  // namespace
}  // namespace qd
