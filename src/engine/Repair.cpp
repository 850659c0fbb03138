// Repair and password change of TSingleFileSystem: the container is rebuilt
// item by item into FileName + "_new", which is made durable and then swapped
// in by renames. The old container is only read until the swap.

#include <chrono>
#include <cstring>
#include <thread>

#include "engine/DIRManager.h"
#include "engine/FreeSpaceManager.h"
#include "engine/KeyRecord.h"
#include "engine/PageFileManager.h"
#include "engine/RepairPlan.h"
#include "engine/SingleFileSystem.h"
#include "engine/UserFilePageMapManager.h"
#include "platform/Exception.h"
#include "platform/File.h"

namespace qd {
namespace {

const char* const kCrLf = "\r\n";
constexpr int kRenameAttempts = 5;

std::string Quoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Renames a container, trying a bounded number of times.
bool RenameWithRetries(TPageFileManager& pageFile, const std::string& newName) {
    for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
        if (pageFile.RenameContainer(newName)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

bool TSingleFileSystem::RaiseProgressCancel(double percent) {
    if (OnProgressCancel) {
        bool cancel = FCancel;
        OnProgressCancel(*this, cancel, percent);
        FCancel = cancel;
    }
    return FCancel;
}

void TSingleFileSystem::RaiseDiskFullQuietly() {
    try {
        RaiseDiskFull();
    } catch (...) {
    }
}

int32_t TSingleFileSystem::OpenRawHandle(int32_t itemNo) {
    FDirManager->IncrementOpenCount(itemNo);
    auto h = std::make_unique<TUserFileHandle>();
    h->ItemNo = itemNo;
    int32_t number = FNextHandle++;
    FHandles[number] = std::move(h);
    return number;
}

bool TSingleFileSystem::Repair(std::string& log, bool strict) {
    if (FReadOnly) return false;
    return RepairFile(log, strict, false, "", "", "");
}

bool TSingleFileSystem::ChangePassword(const std::string& newPassword, const std::string& question,
                                       const std::string& answer) {
    if (FReadOnly) return false;
    if (FPasswordForgotten && IsEncrypted()) return false;
    if (newPassword != FPassword) {
        std::string log;
        return RepairFile(log, false, true, newPassword, question, answer);
    }
    // Same password: only the recovery question changes. The record is sealed
    // around the existing container key, so every page stays readable.
    RaiseProgressCancel(0);
    uint8_t record[kKeyRecordSize];
    std::memcpy(record, FPageFile->KeyRecord(), kKeyRecordSize);
    TSecureString key(FPageFile->Key());
    if (key.size() < 32) key.assign(32, '\0');
    try {
        SealKeyRecord(record, reinterpret_cast<const uint8_t*>(key.data()), FPassword, question, answer);
    } catch (...) {
        WipeString(key);
        throw;
    }
    WipeString(key);
    std::memcpy(FPageFile->KeyRecord(), record, kKeyRecordSize);
    FPageFile->SaveHeader();
    if (IsEncrypted()) {
        TSecureString unsealed;
        UnsealKey(FPageFile->KeyRecord(), FPassword, unsealed);
        FPageFile->SetKey(unsealed);
        WipeString(unsealed);
    }
    RaiseProgressCancel(100);
    return true;
}

// Copies the pages of one file. Pages move as stored unless the password
// changes, in which case pages under the container key are decrypted with
// the old key and encrypted with the new one. Answers false (and logs
// nothing) when strict mode drops the file; raises when the new container
// cannot take the data.
bool TSingleFileSystem::CopyFilePages(TSingleFileSystem& target, const FileRec& source,
                                      int32_t targetItem, bool strict, bool changePassword,
                                      const std::string& newPassword, std::vector<uint8_t>& buffer) {
    const int32_t pds = FPageFile->PageDataSize();
    const bool decrypt = changePassword && IsEncrypted() && !source.HasPassword;
    const bool encrypt = changePassword && !source.HasPassword && !newPassword.empty();

    // The source's page map decides how much there is to copy: the recorded
    // size is trusted only as far as the map lists pages for it, so a size
    // a damaged record made up never sizes the new file.
    const int64_t sourceSize = source.Size;  // copied out of the packed record
    const int64_t recorded = sourceSize > 0 ? sourceSize : 0;
    TIntegerArray sourcePages(0, 25, 10);
    bool mapWhole = true;
    if (recorded > 0) {
        try {
            FileRec copy = source;
            FPageMaps->GetPagesForRange(copy, false, recorded, 0, sourcePages);
        } catch (const Exception&) {
            // The map holds less than the size needs: copy what it holds.
            sourcePages.SetItemCount(0);
            mapWhole = false;
            const int64_t readable = FPageMaps->SalvageablePages(source);
            if (readable > 0) {
                try {
                    FileRec copy = source;
                    copy.Size = readable * pds;
                    FPageMaps->GetPagesForRange(copy, false, copy.Size, 0, sourcePages);
                } catch (const Exception&) {
                    sourcePages.SetItemCount(0);
                }
            }
        }
    }
    const int64_t size = std::min<int64_t>(recorded, int64_t(sourcePages.ItemCount()) * pds);
    if ((!mapWhole || size < source.Size) && FLastError == TEngineError::Ok)
        FLastError = TEngineError::RepairPageMapError;
    const int64_t pageCount = (size + pds - 1) / pds;

    FileRec rec = target.FDirManager->ReadItem(targetItem);
    if (!target.FPageMaps->SetFileSize(rec, false, size)) {
        target.FDirManager->WriteItem(targetItem, rec);
        RaiseDiskFullQuietly();
        throw Exception("Not enough space");
    }
    TIntegerArray* targetMaps = nullptr;
    TIntegerArray* targetPages = nullptr;
    if (pageCount > 0) target.FPageMaps->GetMaps(rec, targetMaps, targetPages);

    bool ok = !strict || FLastError == TEngineError::Ok;
    // Pages move in runs that are consecutive in both containers (the usual
    // case: files grow by whole extents), one read and one write per run.
    const int32_t ps = FPageFile->PageSize();
    constexpr int32_t kRun = 64;
    if (buffer.size() < size_t(2 * kRun) * size_t(ps)) buffer.assign(size_t(2 * kRun) * size_t(ps), 0);
    uint8_t* const in = buffer.data();
    uint8_t* const out = buffer.data() + size_t(kRun) * size_t(ps);
    const int64_t known = sourcePages.ItemCount();
    constexpr int64_t kPagesPerReport = 1024;
    int64_t pagesSinceReport = 0;
    for (int64_t p = 0; ok && p < pageCount;) {
        int32_t run = 1;
        const int32_t first = int32_t(p);
        if (p < known) {
            while (run < kRun && p + run < pageCount && p + run < known &&
                   sourcePages[first + run] == sourcePages[first] + run &&
                   (*targetPages)[first + run] == (*targetPages)[first] + run)
                ++run;
        }
        int64_t got = 0;
        if (p < known) {
            try {
                got = FPageFile->ReadPagesRaw(sourcePages[first], run, in);
            } catch (const Exception&) {
                if (!strict) throw;
                FLastError = TEngineError::RepairPageReadError;
                ok = false;
                break;
            }
        } else if (FLastError == TEngineError::Ok) {
            FLastError = TEngineError::RepairPageMapError;  // the map lists fewer pages than the size needs
        }
        for (int32_t i = 0; i < run; ++i) {
            uint8_t* raw = in + size_t(i) * size_t(ps);
            TPageHeader header;
            std::memcpy(&header, raw, kPageHeaderSize);
            uint8_t* data = raw + kPageHeaderSize;
            const int64_t start = int64_t(i) * ps;
            TEngineError code = TEngineError::Ok;
            if (p >= known) {
                std::memset(data, 0, size_t(pds));
            } else if (got < start + kPageHeaderSize) {
                code = TEngineError::ShortHeaderRead;
                std::memset(data, 0, size_t(pds));
            } else if (got < start + ps) {
                code = TEngineError::ShortDataRead;
                std::memset(data + (got - start - kPageHeaderSize), 0, size_t(start + ps - got));
            } else {
                code = FPageFile->DecodeStoredPage(header, data, pds, !decrypt);
            }
            if (code != TEngineError::Ok && FLastError == TEngineError::Ok) FLastError = code;
            // A password change re-encrypts what it reads: a page that does
            // not check out would come out as wrong data that checks out.
            // The change stops instead, and the disk file stays as it was.
            if (changePassword && code != TEngineError::Ok)
                throw Exception("TSingleFileSystem.ChangePassword - " + Quoted(source.NameString()) +
                                " is damaged (page " + std::to_string(p + i) +
                                " does not check out); repair the disk file first");
            if (strict && FLastError != TEngineError::Ok) {
                ok = false;
                break;
            }
            if (encrypt && !target.FPageFile->EncodeBuffer(data, pds, target.FPageFile->Key(), 1))
                throw Exception("TSingleFileSystem.RepairFile - encryption failed");
            // Each page keeps the encryption it is stored with: a page moved
            // as stored keeps its own flag (zero-filled pages are stored
            // plain), a re-encrypted page is encrypted, a decrypted one plain,
            // and zeros put in for a page that could not be read are plain.
            const bool readWhole = p < known && got >= start + ps;
            uint8_t storedType = 0;
            if (encrypt)
                storedType = 1;
            else if (!decrypt && readWhole)
                storedType = header.EncryptionType;
            TPageHeader stored{};
            stored.Link = -1;
            stored.PageType = kPageTypeData;
            stored.EncryptionType = storedType;
            stored.ChecksumType = 0;
            stored.Checksum = CalcChecksum(data, pds, 0);
            uint8_t* target_raw = out + size_t(i) * size_t(ps);
            std::memcpy(target_raw, &stored, kPageHeaderSize);
            std::memcpy(target_raw + kPageHeaderSize, data, size_t(pds));
        }
        if (!ok) break;
        if (!target.FPageFile->WritePagesRaw((*targetPages)[first], run, out)) {
            RaiseDiskFullQuietly();
            throw Exception("Not enough space");
        }
        p += run;
        // A large file reports progress as it goes, so that the window
        // showing it stays alive and a cancel request is heard before the
        // whole file is copied. The share of this item counts in the
        // percentage; a cancel here ends the rebuild like one between items.
        if ((pagesSinceReport += run) >= kPagesPerReport && p < pageCount) {
            pagesSinceReport = 0;
            // The new container must reach the disk before the swap: what is
            // written so far goes now, so the final flush waits less.
            target.FPageFile->StartWriteback();
            // Progress counts pages: FProgressPos is where this file's pages start.
            const long double done = FProgressPos + static_cast<long double>(p);
            if (RaiseProgressCancel(FProgressMax > 0 ? double(done / FProgressMax * 100) : 0)) {
                ok = false;
                break;
            }
        }
    }
    if (FLastError != TEngineError::Ok && !strict) ok = true;  // outside strict mode damaged bytes are copied as read
    rec.Size = ok ? size : 0;
    target.FDirManager->WriteItem(targetItem, rec);
    return ok;
}

bool TSingleFileSystem::RepairFile(std::string& log, bool strict, bool changePassword,
                                   const std::string& newPassword, const std::string& question,
                                   const std::string& answer) {
    const std::string savedDir = GetCurrentDir();
    log.clear();
    FCancel = false;
    if (FInMemory) return false;
    if (FPasswordForgotten && IsEncrypted()) return false;

    uint64_t free = FPageFile->GetFreeSpace();
    if (free > 0 && uint64_t(ContainerSize()) > free) {
        log = "Not enough space.";
        RaiseDiskFullQuietly();
        return false;
    }

    FLastError = TEngineError::Ok;
    const std::string newName = FFileName + "_new";
    std::unique_ptr<TSingleFileSystem> fresh;
    auto discardFresh = [&] {
        if (fresh) {
            try {
                fresh->FPageFile->DeleteContainerFiles();
            } catch (...) {
            }
            fresh.reset();
        } else {
            TSFSHugeFile leftover(newName, false, false, false, -1, *FEnv);
            leftover.DeleteFiles();
        }
    };
    try {
        if (changePassword) {
            fresh = std::make_unique<TSingleFileSystem>(newName, kModeCreate, false, newPassword, question,
                                                        answer, FileSystemOption(), FPageFile->PageSize(),
                                                        FPageFile->ExtentPageCount(), -1, *FEnv,
                                                        FPageFile->PageSize());
        } else {
            fresh = std::make_unique<TSingleFileSystem>(newName, kModeCreate, false, FPassword, "", "",
                                                        FileSystemOption(), FPageFile->PageSize(),
                                                        FPageFile->ExtentPageCount(), -1, *FEnv,
                                                        FPageFile->PageSize());
            // Both containers share one container key: pages move as stored.
            std::memcpy(fresh->FPageFile->KeyRecord(), FPageFile->KeyRecord(), kKeyRecordSize);
            fresh->FPageFile->SetEncryptionType(FPageFile->EncryptionType());
            fresh->FPageFile->SetKey(FPageFile->Key());
        }
    } catch (const Exception& e) {
        log += std::string("Critical error occured. Original file restored.") + kCrLf + e.what();
        discardFresh();
        return false;
    }

    std::vector<uint8_t> buffer;
    try {
        buffer.assign(size_t(FPageFile->PageDataSize()), 0);
    } catch (const std::bad_alloc&) {
        FLastError = TEngineError::RepairNoBuffer;
        discardFresh();
        return false;
    }

    // Running out of space in the new container ends the rebuild: dropping
    // the items that no longer fit would swap in a container missing them.
    bool outOfSpace = false;
    fresh->OnDiskFull = [&outOfSpace](TSingleFileSystem&) { outOfSpace = true; };
    // A write that failed in the new container is not a problem of the old
    // item: it ends the rebuild instead of being logged as a dropped item.
    auto checkSpace = [&] {
        if (outOfSpace) {
            RaiseDiskFullQuietly();
            throw Exception("Not enough space");
        }
        if (fresh->FPageFile->WriteFailures() > 0)
            throw Exception("TSingleFileSystem.RepairFile - a page of the new container could not be written");
    };
    try {
        fresh->FPageFile->SaveHeader();
        for (const int32_t lost : FDirManager->LostPages())
            log += "Directory page " + std::to_string(lost) + " could not be read; the items on it are lost." + kCrLf;
        const int32_t itemCount = ItemCount();
        std::vector<FileRec> items(static_cast<size_t>(itemCount));
        for (int32_t k = 0; k < itemCount; ++k) items[size_t(k)] = FDirManager->ReadItem(k);
        // Items are placed by number, parents first; whatever the damage,
        // no stored name is resolved as a path of the new container.
        const std::vector<TRepairPlacement> plan = PlanRepair(items, RecoveryFolder, log);
        // Progress counts pages, so that it moves evenly whatever the sizes
        // of the files: each item weighs one page (its entry) plus the pages
        // of its data.
        const int64_t pds = FPageFile->PageDataSize();
        std::vector<int64_t> weights(plan.size(), 1);
        int64_t totalWeight = 0;
        for (size_t i = 0; i < plan.size(); ++i) {
            if (plan[i].Item >= 0 && !plan[i].IsDirectory) {
                const int64_t size = items[size_t(plan[i].Item)].Size;
                weights[i] += size > 0 ? (size + pds - 1) / pds : 0;
            }
            totalWeight += weights[i];
        }
        FProgressMax = static_cast<long double>(totalWeight);
        long double doneWeight = 0;
        for (size_t i = 0; i < plan.size(); ++i) {
            FProgressPos = doneWeight;
            if (RaiseProgressCancel(FProgressMax > 0 ? double(FProgressPos / FProgressMax * 100) : 0)) {
                discardFresh();
                log += std::string("RepairFile cancelled. Original file restored.") + kCrLf;
                SetCurrentDir(savedDir);
                return false;
            }
            FProgressPos = doneWeight + 1;  // the entry; the file's pages follow
            doneWeight += static_cast<long double>(weights[i]);
            const int32_t k = plan[i].Item;
            const std::string& path = plan[i].Path;
            if (plan[i].IsDirectory) {
                try {
                    fresh->ForceDirectories(path);
                } catch (const Exception& e) {
                    checkSpace();
                    log += "Directory #" + std::to_string(k) + ": " + Quoted(path) + " deleted. Error: " +
                           kCrLf + e.what() + kCrLf;
                    continue;
                }
                checkSpace();
                const int32_t made = fresh->FindItem(path);
                if (made < 0) {
                    log += "Directory " + Quoted(path) + " deleted. " + kCrLf;
                    continue;
                }
                if (k >= 0) {
                    // A folder keeps its times and attributes.
                    const FileRec& rec = items[size_t(k)];
                    FileRec meta = fresh->FDirManager->ReadItem(made);
                    meta.Attr = rec.Attr;
                    meta.CreationTime = rec.CreationTime;
                    meta.LastWriteTime = rec.LastWriteTime;
                    meta.LastAccessTime = rec.LastAccessTime;
                    fresh->FDirManager->WriteItem(made, meta);
                    checkSpace();
                }
                continue;
            }
            const FileRec rec = items[size_t(k)];
            checkSpace();
            const int32_t hOld = OpenRawHandle(k);
            const int32_t hNew = fresh->FileOpen(path, kModeCreate);
            checkSpace();
            if (hNew < 0) {
                log += "File " + Quoted(path) + " deleted. " + kCrLf;
                FileClose(hOld);
                continue;
            }
            const int32_t newItem = fresh->Handle(hNew)->ItemNo;
            FileRec meta = fresh->FDirManager->ReadItem(newItem);
            std::memcpy(meta.KeyRecord, rec.KeyRecord, sizeof meta.KeyRecord);
            meta.HasPassword = rec.HasPassword;
            meta.Attr = rec.Attr;
            meta.CreationTime = rec.CreationTime;
            meta.LastWriteTime = rec.LastWriteTime;
            meta.LastAccessTime = rec.LastAccessTime;
            fresh->FDirManager->WriteItem(newItem, meta);

            checkSpace();
            FLastError = TEngineError::Ok;
            bool copied = CopyFilePages(*fresh, rec, newItem, strict, changePassword, newPassword, buffer);
            if (FCancel) {
                fresh->FileClose(hNew);
                FileClose(hOld);
                discardFresh();
                log += std::string("RepairFile cancelled. Original file restored.") + kCrLf;
                SetCurrentDir(savedDir);
                return false;
            }
            if (!copied || FLastError != TEngineError::Ok) {
                if (!copied) log += "File " + Quoted(path) + " deleted. " + kCrLf;
                const int64_t kept = fresh->FDirManager->ReadItem(newItem).Size;
                if (copied && kept < rec.Size)
                    log += "File " + Quoted(path) + " truncated to " + std::to_string(kept) +
                           " bytes: its page map holds no more. " + kCrLf;
                FLastError = TEngineError::Ok;
                if (!copied) {
                    fresh->FileClose(hNew);
                    fresh->DeleteFile(path);
                } else {
                    fresh->FileClose(hNew);
                }
            } else {
                if (strict && fresh->FDirManager->ReadItem(newItem).Size != rec.Size)
                    throw Exception("TSingleFileSystem.RepairFile - size of " + Quoted(path) + " differs");
                fresh->FileClose(hNew);
            }
            FileClose(hOld);
            checkSpace();
        }
        // The new container must be complete on stable storage before any
        // rename can make it the disk file.
        if (fresh->FPageFile->WriteFailures() > 0)
            throw Exception("TSingleFileSystem.RepairFile - a page of the new container could not be written");
        if (!fresh->FPageFile->File().Flush()) throw Exception("TSingleFileSystem.RepairFile - flush failed");
    } catch (const Exception& e) {
        log += std::string("Critical error occured. Original file restored.") + kCrLf + e.what();
        for (auto it = FHandles.begin(); it != FHandles.end();) {
            FDirManager->CloseItem(it->second->ItemNo);
            it = FHandles.erase(it);
        }
        discardFresh();
        SetCurrentDir(savedDir);
        return false;
    }

    bool swapped = SwapIn(fresh, changePassword, newPassword);
    if (swapped) {
        RaiseProgressCancel(100);
        SetCurrentDir(savedDir);
    }
    return swapped;
}

// Backup rename, new container under the disk file's name, folder synced,
// the new container opened with the sharing the old one had, and only then
// the backup deleted. Any failure on the way puts the old container back.
bool TSingleFileSystem::SwapIn(std::unique_ptr<TSingleFileSystem>& fresh, bool changePassword,
                               const std::string& newPassword) {
    const std::string fileName = FFileName;
    const std::string folder = ExtractFilePath(fileName);
    std::string backup;
    for (int n = 0;; ++n) {
        backup = fileName + std::to_string(n);
        if (!qd::FileExists(backup)) break;
    }
    auto failed = [&] {
        fresh.reset();  // its files stay under the "_new" name
        FLastError = TEngineError::RepairRenameFailed;
        return false;
    };
    // The rebuilt container takes the original's mode, owner and group: a
    // private disk file stays private, and one repaired by root stays its
    // owner's. Changing the owner needs privilege; the group is tried alone.
    TSFSHugeFile& parts = fresh->FPageFile->File();
    for (size_t i = 0; i < parts.PartCount(); ++i) CopyFileAccess(fileName, parts.Part(i).FileName());
    if (!RenameWithRetries(*FPageFile, backup)) return failed();
    if (!fresh->FPageFile->RenameContainer(fileName)) {
        FPageFile->RenameContainer(fileName);
        SyncDirectory(folder);
        return failed();
    }
    SyncDirectory(folder);
    const std::string newName = fresh->FFileName;
    fresh.reset();

    const std::string password = changePassword ? newPassword : FPassword;
    const TOpenMode mode = FOpenMode == kModeCreate ? kOpenExclusive : FOpenMode.WithReadWrite();
    std::unique_ptr<TPageFileManager> pageFile;
    std::unique_ptr<TFreeSpaceManager> freeSpace;
    std::unique_ptr<TDIRManager> dirManager;
    std::unique_ptr<TUserFilePageMapManager> pageMaps;
    try {
        pageFile = std::make_unique<TPageFileManager>(fileName, -1, 8, 4096, FInMemory, "", "", password, mode, *FEnv);
        freeSpace = std::make_unique<TFreeSpaceManager>(*pageFile);
        dirManager = std::make_unique<TDIRManager>(*pageFile, *freeSpace);
        pageMaps = std::make_unique<TUserFilePageMapManager>(*pageFile, *freeSpace);
    } catch (const Exception&) {
        // The rebuilt container does not open: the old one goes back.
        pageMaps.reset();
        dirManager.reset();
        freeSpace.reset();
        pageFile.reset();
        RenameFileName(fileName, newName);
        TSFSHugeFile(newName, false, false, false, -1, *FEnv).DeleteFiles();
        FPageFile->RenameContainer(fileName);
        SyncDirectory(folder);
        FLastError = TEngineError::RepairRenameFailed;
        return false;
    }
    // Freeing the old container's space happens when its files are closed,
    // which for a large container takes as long as the copy's last flush:
    // that is left to another thread.
    if (FPageFile->DeleteContainerFiles()) FPageFile->ReleaseDeletedContainer();
    SyncDirectory(folder);

    // The facade keeps its identity with a new page store and new managers.
    FHandles.clear();
    FPageMaps.reset();
    FDirManager.reset();
    FFreeSpace.reset();
    FPageFile = std::move(pageFile);
    FFreeSpace = std::move(freeSpace);
    FDirManager = std::move(dirManager);
    FPageMaps = std::move(pageMaps);
    FReadOnly = FPageFile->ReadOnly();
    FExclusive = FPageFile->Exclusive();
    if (changePassword) FPassword = newPassword;
    if (!IsEncrypted()) WipeString(FPassword);
    return true;
}

}  // namespace qd
