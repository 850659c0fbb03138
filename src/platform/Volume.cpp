#include "platform/Volume.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <climits>
#include <cstdlib>

#include "platform/File.h"
#include "platform/MountInfo.h"

namespace qd {
namespace {

// The folder that holds `path`, or `path` itself when it is a folder.
std::string QueryPath(const std::string& path) {
    struct stat st;
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
    std::string dir = ExtractFilePath(path);
    return dir.empty() ? std::string(".") : dir;
}

// File-system type name of the mount that holds `dir` (longest mount point
// that is a prefix of its real path).
std::string MountType(const std::string& dir) {
    char real[PATH_MAX];
    if (!::realpath(dir.c_str(), real)) return {};
    std::string target = real;
    std::string best, bestType;
    for (const auto& m : ReadMountInfo()) {
        const std::string& mountPoint = m.MountPoint;
        bool prefix = target == mountPoint || mountPoint == "/" ||
                      (target.compare(0, mountPoint.size(), mountPoint) == 0 &&
                       target.size() > mountPoint.size() && target[mountPoint.size()] == '/');
        if (prefix && mountPoint.size() >= best.size()) {
            best = mountPoint;
            bestType = m.Type;
        }
    }
    return bestType;
}

}  // namespace

TVolumeKind VolumeKindFromMagic(int64_t magic, const std::string& mountType) {
    switch (magic) {
        case 0x4d44:  // vfat and msdos share this magic
            return mountType == "msdos" ? TVolumeKind::FAT16 : TVolumeKind::FAT32;
        case 0x9660:
            return TVolumeKind::CDFS;
        case 0x15013346:
            return TVolumeKind::UDF;
        case 0xEF53:        // ext2, ext3, ext4
        case 0x58465342:    // xfs
        case 0x9123683E:    // btrfs
        case 0x01021994:    // tmpfs
        case 0x794c7630:    // overlay
        case 0x2fc12fc1:    // zfs
        case 0xF2F52010:    // f2fs
        case 0x7366746e:    // ntfs3
        case 0x65735546:    // fuse-backed volumes
            return TVolumeKind::Large;
        default:
            return TVolumeKind::Unknown;
    }
}

TVolumeKind GetVolumeKind(const std::string& path) {
    std::string dir = QueryPath(path);
    struct statfs sf;
    if (::statfs(dir.c_str(), &sf) != 0) return TVolumeKind::Unknown;
    int64_t magic = int64_t(uint32_t(sf.f_type));
    return VolumeKindFromMagic(magic, magic == 0x4d44 ? MountType(dir) : std::string());
}

uint64_t GetFreeBytes(const std::string& path) {
    struct statvfs sv;
    if (::statvfs(QueryPath(path).c_str(), &sv) != 0) return 0;
    return uint64_t(sv.f_bavail) * uint64_t(sv.f_frsize);
}

}  // namespace qd
