#pragma once
// The engine's result codes. Operations that fail in an expected way keep
// one of these in their object's LastError() (0 is success); the numbers are
// those the engine has always used and callers may have stored or logged, so
// they never change. Operations that answer an item number, a handle or a
// size return the negated code through EngineCode().

#include <cstdint>

namespace qd {

enum class TEngineError : int32_t {
    Ok = 0,
    OpenFailed = -1,          // open or create failed: no such path, a folder, a cancelled prompt, no slot
    NoHandle = -6,            // no open handle with that number
    ShortHeaderRead = -7,     // page store: the page header could not be read whole
    ShortHeaderWrite = -8,    // page store: the page header could not be written whole
    ShortDataRead = -9,       // page store: the page data could not be read whole
    ShortDataWrite = -10,     // page store: the page data could not be written whole
    ChecksumMismatch = -11,   // page store: the stored checksum does not match
    DecryptionFailed = -12,   // page store: the page could not be decrypted
    EncryptionFailed = -13,   // page store: the page could not be encrypted
    RepairNoBuffer = -14,     // repair could not allocate its page buffer
    RepairRenameFailed = -15, // repair could not give the rebuilt container the original name
    FileInUse = -16,          // a file of that name exists and is open, so it was not replaced
    DiskFull = -17,           // no free page (container or host disk full); OnDiskFull is raised
    RepairPageMapError = -18, // repair: a file's page map could not be read
    RepairPageReadError = -19,// repair: a page could not be read
};

constexpr int32_t EngineCode(TEngineError e) { return static_cast<int32_t>(e); }

}  // namespace qd
