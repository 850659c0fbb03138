// Repair as the tools run it puts back the layout the drive needs, and says
// so: a lost settings file, a folder in its place, a lost data folder.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "container/CreateDisk.h"
#include "container/DriveSettings.h"
#include "container/RepairDisk.h"
#include "engine/SingleFileSystem.h"
#include "support/TempDir.h"

namespace qd {
namespace {

// Each row starts from a fresh container named "Work" with letter "F", damages it through one
// open, then reopens it and repairs. When the settings file is lost the expected name becomes
// kDefaultDriveName and the letter empty, since the old values are gone; when only the data folder
// is lost, "Work" and "F" survive.
TEST(RepairDisk, RestoresTheLayoutTheDriveNeedsAndLogsIt) {
    struct Row {
        const char* What;
        std::function<void(TSingleFileSystem&)> Damage;
        // Compared exactly, with every line ended by CRLF; the undamaged row expects an empty log.
        std::string Log;  // the lines the repair must log
        std::string Name, Letter;
    } rows[] = {
        {"nothing lost", [](TSingleFileSystem&) {}, "", "Work", "F"},
        {"settings file lost", [](TSingleFileSystem& fs) { ASSERT_TRUE(fs.DeleteFile(kConfigFileName)); },
         std::string(kSettingsRecreatedLog) + "\r\n", kDefaultDriveName, ""},
        {"a folder in the settings file's place",
         [](TSingleFileSystem& fs) {
             // The settings file is deleted first so that a folder can take its exact name.
             ASSERT_TRUE(fs.DeleteFile(kConfigFileName));
             ASSERT_TRUE(fs.CreateDir(kConfigFileName));
         },
         "Folder \"\\Config.ini\" renamed to \"\\Config.ini.folder\".\r\n" + std::string(kSettingsRecreatedLog) + "\r\n",
         kDefaultDriveName, ""},
        {"data folder lost", [](TSingleFileSystem& fs) { ASSERT_TRUE(fs.RemoveDir(kDataFolder)); },
         std::string(kDataRecreatedLog) + "\r\n", "Work", "F"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        test::TempDir dir;
        const std::string name = dir / "r.dsk";
        // CreateDiskFile writes the name "Work" and letter "F" that the undamaged rows expect to
        // read back.
        ASSERT_EQ(TCreateDiskOutcome::Created, CreateDiskFile(name, "pw", "Work", "F"));
        {
            // The inner block destroys this exclusive open before the repair opens the same file
            // again.
            TSingleFileSystem fs(name, kOpenExclusive, "pw");
            row.Damage(fs);
        }
        TSingleFileSystem fs(name, kOpenExclusive, "pw");
        std::string log;
        // The log is printed on failure to show how far the repair got.
        ASSERT_TRUE(RepairDisk(fs, log)) << log;
        EXPECT_EQ(row.Log, log);
        // Whatever the damage, the repaired layout must hold a settings file that is not a folder,
        // plus the data folder.
        EXPECT_TRUE(fs.FileExists(kConfigFileName));
        EXPECT_FALSE(fs.DirectoryExists(kConfigFileName));
        EXPECT_TRUE(fs.DirectoryExists(kDataFolder));
        // The settings are read back from the container itself, not from anything the repair
        // returned.
        const TDriveSettings s = ParseSettingsText(ReadConfigText(fs));
        EXPECT_EQ(row.Name, s.DriveName);
        EXPECT_EQ(row.Letter, s.DriveLetter);
    }
}

}  // namespace
}  // namespace qd
