// The 172-byte key record under a password: the first 172 bytes are the
// record, the rest the password tried against it.

#include <cstring>
#include <string>

#include "FuzzTarget.h"
#include "engine/KeyRecord.h"
#include "engine/PageFileManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < size_t(qd::kKeyRecordSize)) return 0;
    uint8_t record[qd::kKeyRecordSize];
    std::memcpy(record, data, sizeof record);
    const std::string password(reinterpret_cast<const char*>(data) + sizeof record, size - sizeof record);
    qd::TSecureString key;
    if (qd::UnsealKey(record, password, key) && key.size() != 33) __builtin_trap();
    return 0;
}
