/*
 * Test helpers that open a disk file read-only with its password through `TSingleFileSystem`, then
 * read back either its configuration text or the contents of one file inside it.
 */
#include "app/support/AppHelpers.h"

#include "container/DriveSettings.h"
#include "engine/SingleFileSystem.h"

namespace qd::test {

std::string ConfigText(const std::string& disk, const std::string& password) {
    TSingleFileSystem fs(disk, kOpenRead, password);
    return ReadConfigText(fs);
}

std::optional<std::string> FileText(const std::string& disk, const std::string& password,
                                    const std::string& path) {
    TSingleFileSystem fs(disk, kOpenRead, password);
    int32_t handle = fs.FileOpen(path, kOpenRead);
    // A negative handle means the file could not be opened; that gives `nullopt` instead of text.
    if (handle < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    // Reads in 4096-byte chunks until a read gives zero or less; a 5000-byte file reads as 4096,
    // then 904, then 0.
    for (int32_t n; (n = fs.FileRead(handle, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    fs.FileClose(handle);
    return text;
}

}  // namespace qd::test
