#pragma once
// The 172-byte key record: a random 32-byte container key sealed under a
// password, with a check value and an optional recovery question.
//
//   0   32  container key, encrypted under the password
//   32  32  password (zero-padded), encrypted under the recovery answer
//   64   4  CRC-16 of the plain key
//   68   4  CRC-16 of the plain, padded password (0 without question)
//   72 100  recovery question (zero-padded), encrypted under kQuestionKey

#include <cstdint>
#include <string>

#include "engine/OpenMode.h"
#include "engine/StorageEnv.h"
#include "platform/SecureMemory.h"

namespace qd {

constexpr int32_t kMaxPasswordLength = 32;
constexpr int32_t kMaxQuestionLength = 100;

// Key string of the recovery-question field. Stored containers depend on it:
// it must never change.
extern const char kQuestionKey[];

void BuildKeyRecord(uint8_t* record, const std::string& password, const std::string& question,
                    const std::string& answer);
// Seals a given 32-byte container key (an existing one, so the pages sealed
// with it stay readable) under the password, with the recovery fields.
void SealKeyRecord(uint8_t* record, const uint8_t* key, const std::string& password,
                   const std::string& question, const std::string& answer);
// key receives the 33-byte page key (32 bytes and a zero) in secure memory.
bool UnsealKey(const uint8_t* record, const std::string& password, TSecureString& key);
bool UnsealKey(const uint8_t* record, const std::string& password, std::string& key);
class TPageFileManager;

// Whether password unlocks the container fileName (read through env): the
// key record accepts it (a 16-bit check that about one wrong password in
// 65,536 passes) and the key it gives decrypts the first directory page
// into records the engine could have written.
bool CheckPassword(const std::string& fileName, const std::string& password,
                   TStorageEnv& env = TStorageEnv::Default(), TOpenPurpose purpose = TOpenPurpose::Use);
// The second half of that check on an open page store whose key is set.
bool ConfirmKeyOnDirectory(TPageFileManager& pageFile);

// Overwrites a string's bytes before it is released.
void WipeString(std::string& s);
inline void WipeString(TSecureString& s) { WipeSecureString(s); }

}  // namespace qd
