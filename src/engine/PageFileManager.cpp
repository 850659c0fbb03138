/*
 * Maps a container stream onto fixed-size pages and keeps the 256-byte header image that every
 * field accessor reads. The constructor either builds a fresh header (and key record) and saves
 * it, or reads one back and checks its geometry; it then unseals the page key. Page reads and
 * writes go through one shared transfer buffer, so header and data move in a single call, and the
 * checksum always covers the stored, encrypted bytes. A failure leaves its cause in FLastError and
 * failed writes are counted, while the header on disk changes only through SaveHeader.
 */
#include "engine/PageFileManager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

#include "cipher/Cipher.h"
#include "cipher/Crc16.h"
#include "engine/KeyRecord.h"
#include "platform/Exception.h"
#include "platform/File.h"
#include "platform/Volume.h"

namespace qd {

namespace {
constexpr char kContainerMagic[8] = {'K', 'Q', 'S', 'F', 'S', 'S', 'G', 'N'};
constexpr float kContainerVersion = 2.7f;
}  // namespace

// Type 0 covers only whole 4-byte words: for length 10 the first two words are XORed and the last
// 2 bytes are ignored. Type 1 is a CRC-16 seeded with 0, and any other type gives 0.
uint32_t CalcChecksum(const void* data, int32_t length, int type) {
    if (type == 0) {
        // XOR of the 32-bit little-endian words; eight bytes at a time, then
        // the two halves folded, which gives the same value.
        const auto* p = static_cast<const uint8_t*>(data);
        const int32_t words = length < 0 ? 0 : length / 4;
        uint64_t wide = 0;
        int32_t i = 0;
        for (; i + 2 <= words; i += 2) {
            uint64_t w;
            std::memcpy(&w, p + 4 * i, 8);
            wide ^= w;
        }
        // Because XOR is order-free, XORing the two halves of the 64-bit accumulator yields the
        // XOR of all the 32-bit words it took in.
        uint32_t sum = uint32_t(wide) ^ uint32_t(wide >> 32);
        // An odd word count leaves one word that the paired loop skipped.
        if (i < words) {
            uint32_t w;
            std::memcpy(&w, p + 4 * i, 4);
            sum ^= w;
        }
        return sum;
    }
    if (type == 1) return CalcCRC16(0, data, length);
    return 0;
}

bool CheckChecksum(const void* data, int32_t length, int type, uint32_t stored) {
    // Unknown checksum types pass without any check.
    if (type != 0 && type != 1) return true;
    return CalcChecksum(data, length, type) == stored;
}

TPageFileManager::TPageFileManager(const std::string& fileName, int64_t maxPartSize,
                                   int32_t extentPageCount, int32_t pageSize, bool inMemory,
                                   const std::string& answer, const std::string& question,
                                   const std::string& password, TOpenMode mode, TStorageEnv& env,
                                   int32_t minPageSize, TOpenPurpose purpose)
    : FPurpose(purpose) {
    // Both argument checks run before any file is created or opened.
    if (pageSize < minPageSize)
        throw Exception("TPageFileManager.Create - page size should be >= " +
                        std::to_string(minPageSize) + "bytes .");
    if (extentPageCount <= 0)
        throw Exception("TPageFileManager.Create - extent page count should be >= 1 Page.");
    FFileName = fileName;
    FInMemory = inMemory;
    FReadOnly = mode.Access() == 0;
    FExclusive = mode.IsExclusive();

    if (mode == kModeCreate) {
        FReadOnly = false;
        FFile = std::make_unique<TSFSHugeFile>(fileName, FReadOnly, FExclusive, inMemory, maxPartSize, env);
        // A container whose first part cannot even be started is refused
        // here, with the message the header write would give.
        if (!FFile->Open(true, false)) throw Exception("TSFSHugeFile.WriteBuffer - Stream write error");
        // A new container starts with page count 1 (only the header page) and first extent page 1.
        // The memset leaves the GAM, PFS and directory fields zero.
        std::memset(FHeader, 0, sizeof FHeader);
        std::memcpy(FHeader, kContainerMagic, 8);
        SetField(12, kContainerVersion);
        SetField(16, pageSize);
        SetField(20, extentPageCount);
        SetField(24, int32_t(1));
        SetPageCount(1);
        SetEncryptionType(0);
        if (!password.empty()) {
            SetEncryptionType(1);
            // The record fills bytes 52..223 of the header image, just before the encryption type
            // byte at 224, and is saved with the rest of the header.
            BuildKeyRecord(KeyRecord(), password, question, answer);
        }
        SaveHeader();
    } else {
        if (!FileExists(fileName)) throw Exception("File '" + fileName + "' not found");
        FFile = std::make_unique<TSFSHugeFile>(fileName, FReadOnly, FExclusive, inMemory, -1, env);
        if (!FFile->Open(false, true)) {
            FFile.reset();
            throw Exception("File " + ExtractFileName(fileName) + " has corrupted header.");
        }
        LoadHeader();
    }
    // The password is needed only to unseal the key; no copy of it is kept.
    if (EncryptionType() != 0) UnsealKey(KeyRecord(), password, FKey);
}

TPageFileManager::~TPageFileManager() {
    FFile.reset();
    WipeSecureString(FKey);
}

void TPageFileManager::SetKey(std::string_view key) {
    // The old key bytes are overwritten before the new key takes their place.
    WipeSecureString(FKey);
    FKey.assign(key.data(), key.size());
}

void TPageFileManager::InitPage(TPageRecord& page) {
    std::memset(&page.Header, 0, sizeof page.Header);
    page.Header.Link = -1;
    page.Owned.reset(new uint8_t[size_t(PageDataSize())]());
    page.Data = page.Owned.get();
}

void TPageFileManager::FreePage(TPageRecord& page) {
    // Data is cleared only when it points at the owned buffer. A caller's own buffer stays
    // referenced and is never freed here.
    if (page.Data == page.Owned.get()) page.Data = nullptr;
    page.Owned.reset();
}

bool TPageFileManager::ReadPage(TPageRecord& page, int32_t pageNo, bool noDecrypt,
                                std::string_view key, int32_t size) {
    FLastError = TEngineError::Ok;
    const std::string_view k = key.empty() ? std::string_view(FKey) : key;
    if (size < 0) size = PageDataSize();
    // Size 0 reads the header alone and so allows a null Data.
    if (size > 0 && !page.Data) throw Exception("TPageFileManager.ReadPage - pData is nil.");
    // Header and data are next to each other: one transfer brings both.
    const int64_t want = kPageHeaderSize + int64_t(size);
    // The buffer only grows, so later transfers of the same size reuse it.
    if (FTransfer.size() < size_t(want)) FTransfer.resize(size_t(want));
    FFile->Seek(PageOffset(pageNo), soBeginning);
    int64_t got = FFile->Read(FTransfer.data(), want);
    // A read shorter than a header fails with page.Header untouched. A short data read below fails
    // after page.Header has already been filled.
    if (got < kPageHeaderSize) {
        FLastError = TEngineError::ShortHeaderRead;
        return false;
    }
    std::memcpy(&page.Header, FTransfer.data(), kPageHeaderSize);
    if (size == 0) return true;
    if (got < want) {
        FLastError = TEngineError::ShortDataRead;
        return false;
    }
    std::memcpy(page.Data, FTransfer.data() + kPageHeaderSize, size_t(size));
    // The checksum is tested on the stored bytes first, then the data are decrypted in place in
    // page.Data.
    FLastError = DecodeStoredPage(page.Header, page.Data, size, noDecrypt, k);
    return FLastError == TEngineError::Ok;
}

TEngineError TPageFileManager::DecodeStoredPage(const TPageHeader& header, uint8_t* data, int32_t size,
                                           bool noDecrypt, std::string_view key) {
    // On a mismatch the data stay as stored and nothing is decrypted.
    if (!CheckChecksum(data, size, header.ChecksumType, header.Checksum)) return TEngineError::ChecksumMismatch;
    if (!noDecrypt && !DecodeBuffer(data, size, key.empty() ? std::string_view(FKey) : key, header.EncryptionType)) return TEngineError::DecryptionFailed;
    return TEngineError::Ok;
}

int64_t TPageFileManager::ReadPagesRaw(int32_t firstPage, int32_t count, uint8_t* buffer) {
    FFile->Seek(PageOffset(firstPage), soBeginning);
    // A negative read result is reported as 0 bytes.
    return std::max<int64_t>(0, FFile->Read(buffer, int64_t(count) * PageSize()));
}

bool TPageFileManager::WritePagesRaw(int32_t firstPage, int32_t count, const uint8_t* buffer) {
    const int64_t total = int64_t(count) * PageSize();
    FFile->Seek(PageOffset(firstPage), soBeginning);
    if (FFile->Write(buffer, total) < total) {
        ++FWriteFailures;
        return false;
    }
    return true;
}

bool TPageFileManager::WritePage(TPageRecord& page, int32_t pageNo, std::string_view key,
                                 int32_t size) {
    FLastError = TEngineError::Ok;
    if (size < 0) size = PageDataSize();
    // Encryption happens in place. With encryption type 1, page.Data holds the stored, encrypted
    // bytes after the call rather than the plain ones. An unknown type throws from EncodeBuffer.
    if (page.Data != nullptr && size > 0 &&
        !EncodeBuffer(page.Data, size, key.empty() ? std::string_view(FKey) : key, page.Header.EncryptionType)) {
        FLastError = TEngineError::EncryptionFailed;
        return false;  // nothing is written
    }
    return WriteStoredPage(page, pageNo, size);
}

bool TPageFileManager::WriteStoredPage(TPageRecord& page, int32_t pageNo, int32_t size) {
    FLastError = TEngineError::Ok;
    if (size < 0) size = PageDataSize();
    const bool hasData = page.Data != nullptr && size > 0;
    // The checksum is written into the caller's header. Without data it keeps whatever it held,
    // and only the header is written.
    if (hasData) page.Header.Checksum = CalcChecksum(page.Data, size, page.Header.ChecksumType);
    const int64_t total = kPageHeaderSize + (hasData ? int64_t(size) : 0);
    if (FTransfer.size() < size_t(total)) FTransfer.resize(size_t(total));
    std::memcpy(FTransfer.data(), &page.Header, kPageHeaderSize);
    if (hasData) std::memcpy(FTransfer.data() + kPageHeaderSize, page.Data, size_t(size));
    FFile->Seek(PageOffset(pageNo), soBeginning);
    int64_t put = FFile->Write(FTransfer.data(), total);
    if (put < total) {
        // Fewer than 32 bytes written means the header itself did not land. The out-of-space flag
        // is set only on a failed write, so it describes the last one.
        FLastError = put < kPageHeaderSize ? TEngineError::ShortHeaderWrite : TEngineError::ShortDataWrite;
        FOutOfSpace = FFile->LastWriteError() == ENOSPC || FFile->LastWriteError() == EDQUOT;
        ++FWriteFailures;
        return false;
    }
    return true;
}

bool TPageFileManager::EncodeBuffer(void* buffer, int32_t size, std::string_view key,
                                    int encryptionType) {
    if (encryptionType == 0) return true;
    // Unlike DecodeBuffer, an unknown type throws; a cipher failure only returns false.
    if (encryptionType != 1) throw Exception("TPageFileManager.EncodeBuffer - Unknown encryption type");
    try {
        TCipher_Rijndael(key).EncryptBuffer(buffer, buffer, size);
        return true;
    } catch (...) {
        return false;
    }
}

bool TPageFileManager::DecodeBuffer(void* buffer, int32_t size, std::string_view key,
                                    int encryptionType) {
    if (encryptionType == 0) return true;
    // An unknown type counts as a decryption failure, so one damaged page header yields an error
    // code rather than an exception.
    if (encryptionType != 1) return false;
    try {
        TCipher_Rijndael(key).DecryptBuffer(buffer, buffer, size);
        return true;
    } catch (...) {
        return false;
    }
}

bool TPageFileManager::ReadHeader() {
    FFile->Seek(0, soBeginning);
    FFile->ReadBuffer(FHeader, kContainerHeaderSize);
    if (std::memcmp(FHeader, kContainerMagic, 8) != 0) return false;
    // Bytes 8..11 hold the checksum itself, so it is taken over bytes 12..255 with the XOR-word
    // method.
    return GetField<uint32_t>(8) == CalcChecksum(FHeader + 12, kContainerHeaderSize - 12, 0);
}

void TPageFileManager::LoadHeader() {
    if (!ReadHeader())
        throw Exception("TSingleFileSystem.LoadHeader - Invalid SFS file, header is corrupted.");
    // In salvage the page count is taken from the stream before the geometry check, so a stale
    // count does not cause the container to be refused.
    if (FPurpose == TOpenPurpose::Salvage) TakePageCountFromStream();
    CheckGeometry();
}

void TPageFileManager::TakePageCountFromStream() {
    const int32_t pageSize = PageSize();
    // A page size that would be refused is left alone, and CheckGeometry raises on it next.
    if (pageSize < kPageHeaderSize + 512 || pageSize > kMaxPageSize) return;  // refused below
    // The count is rounded up to started pages: a 10,000-byte stream with 4096-byte pages counts
    // 3. It is only ever raised, and only in the header image.
    const int64_t streamPages = (FFile->GetSize() + pageSize - 1) / pageSize;
    if (streamPages > PageCount() && streamPages <= INT32_MAX) SetPageCount(static_cast<int32_t>(streamPages));
}

// Every field the engine later computes with is checked once here, so no
// layer above allocates from, divides by or seeks to a value the file made
// up. A header that passes its checksum may still have been written by a
// damaged or hostile build.
void TPageFileManager::CheckGeometry() const {
    auto refuse = [](const std::string& what, int64_t value) {
        throw Exception("TPageFileManager.LoadHeader - damaged header, " + what + " = " + std::to_string(value));
    };
    const int32_t pageSize = PageSize();
    // One directory item (512 bytes) must fit behind a page header.
    if (pageSize < kPageHeaderSize + 512 || pageSize > kMaxPageSize) refuse("page size", pageSize);
    if (ExtentPageCount() < 1 || ExtentPageCount() > kMaxExtentPageCount) refuse("extent page count", ExtentPageCount());
    // Freed pages at the end are cut off the file while the count stays, but
    // never more than one allocation map's span (every map page is in use and
    // stays); a count beyond that was made up. Page 0 may be stored as the
    // bare 256-byte header: count started pages.
    const int64_t streamPages = (FFile->GetSize() + pageSize - 1) / pageSize;
    // One map page tracks 8 pages per data byte. With 4096-byte pages that is 8 * 4064 = 32,512
    // pages, plus one extent.
    const int64_t mapSpan = 8 * int64_t(pageSize - kPageHeaderSize) + ExtentPageCount();
    const int32_t pageCount = PageCount();
    if (pageCount < 1 || pageCount > streamPages + mapSpan) refuse("page count", pageCount);
    if (FirstExtentPage() < 1 || FirstExtentPage() > pageCount) refuse("first extent page", FirstExtentPage());
    if (GAMPageCount() < 0 || GAMPageCount() > pageCount) refuse("GAM page count", GAMPageCount());
    if (PFSPageCount() < 0 || PFSPageCount() > pageCount) refuse("PFS page count", PFSPageCount());
    // Page 0 is the header page, so there must be fewer directory pages than pages in all.
    if (DirPageCount() < 0 || DirPageCount() >= pageCount) refuse("directory page count", DirPageCount());
    if (DirPageCount() > 0 && (FirstDirPage() < 1 || FirstDirPage() >= pageCount))
        refuse("first directory page", FirstDirPage());
    // With 4096-byte pages, 4064 / 512 = 7 items fit on a page, so 3 directory pages allow at most
    // 21 slots.
    const int64_t itemsPerPage = (pageSize - kPageHeaderSize) / 512;
    if (DirSlotCount() < 0 || DirSlotCount() > int64_t(DirPageCount()) * itemsPerPage)
        refuse("directory slot count", DirSlotCount());
    if (EncryptionType() > 1) refuse("encryption type", EncryptionType());
}

bool TPageFileManager::IsPageNumber(int32_t pageNo) const { return pageNo >= 1 && pageNo < PageCount(); }

void TPageFileManager::SaveHeader() {
    // A read-only container returns without writing and without any sign to the caller.
    if (FReadOnly) return;
    // The checksum is refreshed first, so it covers every field set since the last save.
    SetField(8, CalcChecksum(FHeader + 12, kContainerHeaderSize - 12, 0));
    FFile->Seek(0, soBeginning);
    try {
        FFile->WriteBuffer(FHeader, kContainerHeaderSize);
    } catch (...) {
        // The failure is counted before the exception goes on, so WriteFailures records it even
        // when a caller catches the exception.
        ++FWriteFailures;
        throw;
    }
}

bool TPageFileManager::AddPages(int32_t count) {
    // The file is resized to the full new page count. PageCount and the header change only once
    // the new size is confirmed, so a failed or partial growth leaves both as they were.
    int64_t target = int64_t(PageCount() + int64_t(count)) * int64_t(PageSize());
    try {
        FFile->SetSize(target);
        if (FFile->GetSize() != target) return false;
    } catch (const std::exception&) {
        return false;
    }
    SetPageCount(PageCount() + count);
    SaveHeader();
    return true;
}

bool TPageFileManager::RenameContainer(const std::string& newFileName) {
    bool ok = FFile->RenameFile(newFileName);
    // The stored name is taken from the file object after the rename, not from the argument.
    if (ok) FFileName = FFile->FileName();
    return ok;
}

bool TPageFileManager::DeleteContainerFiles() { return FFile->DeleteFiles(); }

void TPageFileManager::ReleaseDeletedContainer() { FFile->ReleaseDeleted(); }

void TPageFileManager::StartWriteback() { FFile->StartWriteback(); }

void TPageFileManager::Flush() { FFile->Flush(); }

uint64_t TPageFileManager::GetFreeSpace() {
    if (FInMemory) {
        // For an in-memory container, free space is the available physical memory, or 0 when
        // sysconf gives nothing usable.
        long pages = ::sysconf(_SC_AVPHYS_PAGES);
        long pageSize = ::sysconf(_SC_PAGESIZE);
        return pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
    }
    // Otherwise it is the free space of the volume that holds the container file.
    return GetFreeBytes(FFileName);
}

}  // namespace qd
