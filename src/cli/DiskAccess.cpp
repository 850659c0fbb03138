#include "cli/DiskAccess.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <vector>

#include "app/logic/DriveSettings.h"
#include "cli/CliError.h"
#include "engine/KeyRecord.h"
#include "engine/SingleFileSystem.h"
#include "platform/Exception.h"
#include "platform/File.h"

namespace qd::cli {

std::unique_ptr<TSingleFileSystem> OpenDisk(const std::string& diskFile, const std::string& password,
                                            TAccess access) {
    struct stat st;
    if (::stat(diskFile.c_str(), &st) != 0) throw TCliError("no such disk file: " + diskFile);
    if (!S_ISREG(st.st_mode)) throw TCliError("not a disk file: " + diskFile);
    {
        TPlatformFile probe;
        if (!probe.Open(diskFile, true,
                        access == TAccess::Write ? TShareMode::Exclusive : TShareMode::Shared, false)) {
            if (errno == EWOULDBLOCK) throw TCliError("the disk file is in use by another program: " + diskFile);
            throw TCliError("cannot open " + diskFile + ": " + std::strerror(errno));
        }
    }
    bool passwordOk;
    try {
        passwordOk = CheckPassword(diskFile, password);
    } catch (const Exception&) {
        throw TCliError("not a disk file, or its header is damaged: " + diskFile);
    }
    if (!passwordOk) throw TCliError("wrong password for " + diskFile);
    try {
        // 18: read and write, exclusive; 32: read, deny write.
        return std::make_unique<TSingleFileSystem>(diskFile, access == TAccess::Write ? 18 : 32, password);
    } catch (const Exception& e) {
        throw TCliError("the disk file " + diskFile + " is damaged (" + e.what() + "); repair it");
    }
}

std::string DrivePath(const std::string& userPath) {
    std::vector<std::string> parts;
    std::string segment;
    auto flush = [&] {
        if (segment == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!segment.empty() && segment != ".") {
            parts.push_back(segment);
        }
        segment.clear();
    };
    for (char c : userPath) {
        if (c == '/' || c == '\\')
            flush();
        else
            segment += c;
    }
    flush();
    std::string path = kDataFolder;
    for (const auto& p : parts) path += "\\" + p;
    return path;
}

std::string LastSegment(const std::string& containerPath) {
    if (containerPath == kDataFolder) return {};
    size_t cut = containerPath.find_last_of('\\');
    return cut == std::string::npos ? containerPath : containerPath.substr(cut + 1);
}

std::string JoinContainerPath(const std::string& folder, const std::string& name) {
    return folder + "\\" + name;
}

bool IsStorableName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    for (unsigned char c : name) {
        if (c < 32 || c == 127) return false;
        switch (c) {
            case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
                return false;
        }
    }
    return true;
}

}  // namespace qd::cli
