/*
 * Builds, seals and opens the 172-byte key record and tests a password against a container.
 * BuildKeyRecord draws a random key and passes it to SealKeyRecord, which writes the record only
 * after every field is encrypted. UnsealKey decrypts the key field and compares its CRC-16 with
 * the stored one. CheckPassword combines that test with ConfirmKeyOnDirectory, which reads the
 * first directory page with the unsealed key.
 */
#include "engine/KeyRecord.h"

#include <algorithm>
#include <vector>

#include <cstring>
#include <strings.h>

#include "cipher/Cipher.h"
#include "cipher/Random.h"
#include "engine/FileRec.h"
#include "engine/PageFileManager.h"
#include "platform/Exception.h"

namespace qd {

const char kQuestionKey[] = "Qd-RecoveryQ#2026";
static_assert(sizeof(kQuestionKey) - 1 == 17);

void WipeString(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

namespace {
// These bounds keep the copies in SealKeyRecord inside their fields: up to 32 password bytes go at
// 32..63 and up to 100 question bytes at 72..171.
void CheckLengths(const std::string& password, const std::string& question) {
    if (int64_t(password.size()) > kMaxPasswordLength)
        throw Exception("Password length should be shorter then " + std::to_string(kMaxPasswordLength));
    if (int64_t(question.size()) > kMaxQuestionLength)
        throw Exception("Question length should be shorter then " + std::to_string(kMaxQuestionLength));
}
}  // namespace

void SealKeyRecord(uint8_t* record, const uint8_t* key, const std::string& password,
                   const std::string& question, const std::string& answer) {
    CheckLengths(password, question);
    uint8_t sealed[kKeyRecordSize] = {};
    try {
        uint32_t keyCheck = CalcChecksum(key, 32, 1);
        std::memcpy(sealed + 64, &keyCheck, 4);
        TCipher_Rijndael(password, false).EncryptBuffer(key, sealed, 32);
        // Unless both a question and an answer are given, bytes 32..63 and 68..171 stay zero.
        if (!question.empty() && !answer.empty()) {
            std::memcpy(sealed + 72, question.data(), question.size());
            std::memcpy(sealed + 32, password.data(), password.size());
            TCipher_Rijndael(kQuestionKey).EncryptBuffer(sealed + 72, sealed + 72, 100);
            // The check is taken over the padded plain password, so it must come before the
            // in-place encryption under the answer below.
            uint32_t passwordCheck = CalcChecksum(sealed + 32, 32, 1);
            std::memcpy(sealed + 68, &passwordCheck, 4);
            TCipher_Rijndael(answer, false).EncryptBuffer(sealed + 32, sealed + 32, 32);
        }
    } catch (...) {
        // On failure record is left untouched and the partly sealed image is wiped before the
        // exception goes on.
        explicit_bzero(sealed, sizeof sealed);
        throw;
    }
    // The record changes only once the whole new record is ready.
    std::memcpy(record, sealed, kKeyRecordSize);
    explicit_bzero(sealed, sizeof sealed);
}

void BuildKeyRecord(uint8_t* record, const std::string& password, const std::string& question,
                    const std::string& answer) {
    CheckLengths(password, question);
    uint8_t key[32] = {};
    RandomKeyBytes(key, 32);
    try {
        SealKeyRecord(record, key, password, question, answer);
    } catch (...) {
        explicit_bzero(key, sizeof key);
        throw;
    }
    explicit_bzero(key, sizeof key);
}

// An empty password returns false and leaves key unchanged. Otherwise key takes the decrypted
// bytes even when the check fails, so only the result tells whether the password matched.
bool UnsealKey(const uint8_t* record, const std::string& password, TSecureString& key) {
    if (password.empty()) return false;
    TSecureString out(33, '\0');
    std::memcpy(out.data(), record, 32);
    TCipher_Rijndael(password, false).DecryptBuffer(out.data(), out.data(), 32);
    uint32_t stored;
    std::memcpy(&stored, record + 64, 4);
    bool ok = CalcChecksum(out.data(), 32, 1) == stored;
    out[32] = '\0';
    WipeString(key);
    key = std::move(out);
    return ok;
}

bool UnsealKey(const uint8_t* record, const std::string& password, std::string& key) {
    if (password.empty()) return false;
    TSecureString secure;
    bool ok = UnsealKey(record, password, secure);
    WipeString(key);
    key.assign(secure.data(), secure.size());
    WipeSecureString(secure);
    return ok;
}

bool CheckPassword(const std::string& fileName, const std::string& password, TStorageEnv& env,
                   TOpenPurpose purpose) {
    TPageFileManager pageFile(fileName, -1, 8, 4096, false, "", "", password, kOpenRead, env, kMinPageSize, purpose);
    // An unencrypted container accepts any password.
    if (pageFile.EncryptionType() == 0) return true;
    TSecureString key;
    bool ok = UnsealKey(pageFile.KeyRecord(), password, key);
    WipeString(key);
    // The constructor above has already unsealed the page store's own key with this password, so
    // the directory page is read with the key under test.
    return ok && ConfirmKeyOnDirectory(pageFile);
}

bool ConfirmKeyOnDirectory(TPageFileManager& pageFile) {
    const int32_t slots = pageFile.DirSlotCount();
    // With nothing to decrypt, the key counts as confirmed.
    if (pageFile.EncryptionType() == 0 || pageFile.DirPageCount() <= 0 || slots <= 0) return true;
    const int32_t perPage = (pageFile.PageSize() - kPageHeaderSize) / int32_t(sizeof(FileRec));
    std::vector<FileRec> items(static_cast<size_t>(perPage));
    TPageRecord page;
    page.Data = reinterpret_cast<uint8_t*>(items.data());
    // A page that cannot be read or fails its checksum says nothing about
    // the key: that is damage, which opening the container reports.
    if (!pageFile.ReadPage(page, pageFile.FirstDirPage(), false, {}, perPage * int32_t(sizeof(FileRec))))
        return true;
    if (page.Header.PageType != kPageTypeDirectory) return true;
    const int32_t used = std::min(slots, perPage);
    // One plausible item is enough. The result is false only when every used slot looks like
    // noise, which is what decrypting with a wrong key leaves.
    for (int32_t i = 0; i < used; ++i)
        if (IsPlausibleItem(items[size_t(i)], slots, pageFile.PageCount())) return true;
    return false;
}

}  // namespace qd
