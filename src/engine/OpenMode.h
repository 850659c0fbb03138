#pragma once
// The open mode of a container or of a file inside it: the 16-bit file-mode
// word the engine has always taken. 0xFFFF creates; otherwise the low two
// bits are the access (0 read, 1 write, 2 read and write) and 0x10 asks for
// exclusive sharing, 0x20 for deny-write, 0x40 for deny-none. A mode is its
// own type, built from the named parts below, so a plain number, or an
// offset put where a mode belongs, does not compile.

#include <cstdint>

namespace qd {

class TOpenMode {
public:
    constexpr explicit TOpenMode(uint16_t word) : FWord(word) {}
    constexpr uint16_t Word() const { return FWord; }
    constexpr bool IsCreate() const { return FWord == 0xFFFF; }
    // 0 read, 1 write, 2 read and write (meaningless for the create mode).
    constexpr int Access() const { return FWord & 3; }
    constexpr bool IsReadOnly() const { return !IsCreate() && Access() == 0; }
    constexpr bool IsExclusive() const { return (FWord & 0x10) != 0; }
    // The same sharing with read and write access.
    constexpr TOpenMode WithReadWrite() const { return TOpenMode(uint16_t((FWord & ~3u) | 2u)); }
    constexpr friend bool operator==(TOpenMode a, TOpenMode b) { return a.FWord == b.FWord; }
    constexpr friend TOpenMode operator|(TOpenMode a, TOpenMode b) { return TOpenMode(uint16_t(a.FWord | b.FWord)); }

private:
    uint16_t FWord;
};

inline constexpr TOpenMode kOpenRead{0};
inline constexpr TOpenMode kOpenWrite{1};
inline constexpr TOpenMode kOpenReadWrite{2};
inline constexpr TOpenMode kShareExclusive{0x10};
inline constexpr TOpenMode kShareDenyWrite{0x20};
inline constexpr TOpenMode kShareDenyNone{0x40};
inline constexpr TOpenMode kModeCreate{0xFFFF};
// Read and write, exclusive: how the drive and the tools that change a
// container open it (18).
inline constexpr TOpenMode kOpenExclusive = kOpenReadWrite | kShareExclusive;
// Read, deny write: how the tools that only read a container open it (32).
inline constexpr TOpenMode kOpenReadShared = kOpenRead | kShareDenyWrite;

// Why a container is opened. Salvage is for repair only: a directory page
// that does not check out loses only its own items (read as free slots) and
// the rest of the directory is kept, so repair can save what is readable.
enum class TOpenPurpose { Use, Salvage };

}  // namespace qd
