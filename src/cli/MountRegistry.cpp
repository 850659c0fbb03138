#include "cli/MountRegistry.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace qd::cli {
namespace {

std::string RecordFile(const std::string& mountPoint) {
    return RegistryFolder() + "/" + std::to_string(std::hash<std::string>{}(mountPoint)) + ".mount";
}

}  // namespace

std::string RegistryFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime && *runtime ? std::string(runtime) + "/qdisk"
                                             : "/tmp/qdisk-" + std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

void WriteMountRecord(const TMountRecord& r) {
    std::string file = RecordFile(r.MountPoint);
    std::string temp = file + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << r.Pid << "\n" << r.MountPoint << "\n" << r.Letter << "\n" << r.DriveName << "\n" << r.DiskFile << "\n";
    }
    std::rename(temp.c_str(), file.c_str());
}

void RemoveMountRecord(const std::string& mountPoint) { ::unlink(RecordFile(mountPoint).c_str()); }

std::vector<TMountRecord> ReadMountRecords() {
    std::vector<TMountRecord> records;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(RegistryFolder(), ec)) {
        if (entry.path().extension() != ".mount") continue;
        std::ifstream in(entry.path());
        TMountRecord r;
        std::string pid;
        if (!std::getline(in, pid) || !std::getline(in, r.MountPoint) || !std::getline(in, r.Letter) ||
            !std::getline(in, r.DriveName) || !std::getline(in, r.DiskFile))
            continue;
        r.Pid = pid_t(std::atol(pid.c_str()));
        if (r.Pid <= 0 || (::kill(r.Pid, 0) != 0 && errno == ESRCH)) {
            std::filesystem::remove(entry.path(), ec);
            continue;
        }
        records.push_back(r);
    }
    return records;
}

}  // namespace qd::cli
