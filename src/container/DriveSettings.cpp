/*
 * Converts between the settings text and TDriveSettings, and moves that text in and out of
 * "\Config.ini" through file handles of the container's file system.
 */
#include "container/DriveSettings.h"

#include <vector>

#include "engine/SingleFileSystem.h"

namespace qd {

std::string BuildSettingsText(const std::string& driveName, const std::string& driveLetter,
                              bool finalLineBreak) {
    // For example, "Disk", "E" and no final break give "Disk\r\nE".
    return driveName + "\r\n" + driveLetter + (finalLineBreak ? "\r\n" : "");
}

TDriveSettings ParseSettingsText(const std::string& text) {
    std::vector<std::string> lines(1);
    // The loop stops once a third line has begun, so anything after the letter line is ignored.
    // For example, "Disk\r\nE\r\nrest" yields the name "Disk" and the letter "E".
    for (size_t i = 0; i < text.size() && lines.size() <= 2; ++i) {
        char c = text[i];
        if (c == '\0') break;
        if (c == '\r' || c == '\n') {
            // CR LF counts as one break, while CR CR or LF LF starts an empty line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.emplace_back();
        } else {
            lines.back() += c;
        }
    }
    TDriveSettings s;
    s.DriveName = lines[0];
    if (lines.size() > 1) s.DriveLetter = lines[1];
    return s;
}

std::string ReadConfigText(TSingleFileSystem& fs) {
    int32_t h = fs.FileOpen(kConfigFileName, kOpenRead);
    if (h < 0) return {};
    // The buffer is trimmed to the bytes actually read. A failed seek or a read error leaves n at
    // 0, so the result is empty.
    std::string text(size_t(kConfigReadLimit), '\0');
    int32_t n = 0;
    if (fs.FileSeek(h, 0, soBeginning) == 0) {
        n = fs.FileRead(h, text.data(), kConfigReadLimit);
        // A read stops early at the end of the file without an error; an
        // error means a page could not be read or did not check out.
        if (fs.LastError() != TEngineError::Ok) n = 0;
    }
    fs.FileClose(h);
    text.resize(size_t(n > 0 ? n : 0));
    return text;
}

bool WriteConfigText(TSingleFileSystem& fs, const std::string& text) {
    int32_t h = fs.FileOpen(kConfigFileName, kOpenReadWrite);
    if (h < 0) return false;
    // Writes from offset 0 and leaves any longer old tail in place. ParseSettingsText ignores that
    // tail only when it comes after the letter line.
    bool ok = fs.FileSeek(h, 0, soBeginning) == 0;
    if (ok) ok = fs.FileWrite(h, text.data(), int32_t(text.size())) == int32_t(text.size());
    fs.FileClose(h);
    return ok;
}

}  // namespace qd
