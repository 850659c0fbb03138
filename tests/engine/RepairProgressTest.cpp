// Progress of a rebuild (repair, password change) counts pages: a large file
// after many small ones takes the share of the bar its pages are, instead of
// the last 1/N of it.

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/SingleFileSystem.h"
#include "support/TempDir.h"

namespace qd {
namespace {

constexpr int32_t kPageData = 4064;
constexpr int32_t kSmallFiles = 20;
constexpr int64_t kBigPages = 4096;  // four reports of 1024 pages inside it

void Write(TSingleFileSystem& fs, const std::string& path, size_t size) {
    int32_t h = fs.FileOpen(path, kModeCreate);
    ASSERT_GE(h, 0);
    std::vector<uint8_t> data(size, 0x5a);
    if (size > 0) {
        ASSERT_EQ(int32_t(size), fs.FileWrite(h, data.data(), int32_t(size)));
    }
    fs.FileClose(h);
}

TEST(RepairProgress, CountsPagesSoALargeLastFileTakesItsShare) {
    test::TempDir dir;
    const std::string name = dir / "p.dsk";
    {
        TSingleFileSystem fs(name, kModeCreate, "pw");
        for (int i = 0; i < kSmallFiles; ++i) Write(fs, "\\s" + std::to_string(i), 10);
        Write(fs, "\\big", size_t(kBigPages * kPageData));
    }
    for (bool changePassword : {false, true}) {
        TSingleFileSystem fs(name, kOpenExclusive, "pw");  // the repair keeps the password
        std::vector<double> progress;
        fs.OnProgressCancel = [&](TSingleFileSystem&, bool&, double p) { progress.push_back(p); };
        std::string log;
        ASSERT_TRUE(changePassword ? fs.ChangePassword("pw2", "", "") : fs.Repair(log, true)) << log;
        // ... the report as the big (last) file starts, three inside it, the final 100.
        ASSERT_GE(progress.size(), 5u);
        ASSERT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        const size_t n = progress.size();
        EXPECT_EQ(100, progress[n - 1]);
        // All the small files together are about 1% of the pages.
        EXPECT_LT(progress[n - 5], 2.0) << "the small files took " << progress[n - 5] << "% of the bar";
        EXPECT_NEAR(25.0, progress[n - 4], 3.0);
        EXPECT_NEAR(50.0, progress[n - 3], 3.0);
        EXPECT_NEAR(75.0, progress[n - 2], 3.0);
    }
}

}  // namespace
}  // namespace qd
