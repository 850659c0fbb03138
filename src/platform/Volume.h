#pragma once
// Volume queries: which kind of file system holds a folder (it decides the
// largest part file a container may use there) and how many bytes are free.

#include <cstdint>
#include <string>

namespace qd {

enum class TVolumeKind { Unknown, FAT32, FAT16, CDFS, UDF, Large };

// Kind of the file system holding `path` (a file or a folder; a missing file
// is looked up through its folder). Unknown when the query fails.
TVolumeKind GetVolumeKind(const std::string& path);

// Classifies a statfs magic number; for the FAT magic (shared by vfat and
// msdos) the mount's type name decides.
TVolumeKind VolumeKindFromMagic(int64_t magic, const std::string& mountType);

// Bytes available to the caller on the volume holding `path`; 0 on failure.
uint64_t GetFreeBytes(const std::string& path);

}  // namespace qd
