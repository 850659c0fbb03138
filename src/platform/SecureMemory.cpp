/*
 * Hands out memory for secrets from one process-wide pool guarded by a mutex. Requests of up to
 * kSecureSlotSize bytes take a slot from 64 KiB mapped arenas, which stay mapped for the life of
 * the process. Larger requests get their own page-rounded mapping, recorded in LargeBlocks.
 * SecureFree uses the size it is given to choose between the two paths and wipes the memory before
 * reuse or unmapping. TSecureString builds on this through TSecureAllocator.
 */
#include "platform/SecureMemory.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace qd {
namespace {

// 65536 / 64 gives 1024 slots per arena.
constexpr size_t kArenaBytes = 64 * 1024;

struct TRegion {
    char* Base;
    size_t Bytes;
};

struct TSecurePool {
    std::mutex Lock;
    std::vector<TRegion> Arenas;      // divided into slots
    std::vector<TRegion> LargeBlocks;  // one block each
    std::vector<void*> FreeSlots;
    // Once any mlock fails this stays false until RelockSecureMemory succeeds for every region.
    bool AllLocked = true;
};

TSecurePool& Pool() {
    // Never destroyed: secure blocks may be freed by static destructors.
    static TSecurePool* pool = new TSecurePool;
    return *pool;
}

size_t PageRound(size_t n) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, 100 rounds to 4096 and 4097 to 8192.
    return (n + page - 1) / page * page;
}

char* MapSecurePages(TSecurePool& pool, size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, bytes, MADV_DONTDUMP);
    // A block whose locking is refused is still handed out; only the flag records it.
    if (::mlock(p, bytes) != 0) pool.AllLocked = false;
    return static_cast<char*>(p);
}

}  // namespace

void* SecureAlloc(size_t size) {
    if (size == 0) size = 1;
    TSecurePool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.Lock);
    if (size > kSecureSlotSize) {
        size_t bytes = PageRound(size);
        char* p = MapSecurePages(pool, bytes);
        pool.LargeBlocks.push_back({p, bytes});
        return p;
    }
    if (pool.FreeSlots.empty()) {
        char* arena = MapSecurePages(pool, kArenaBytes);
        pool.Arenas.push_back({arena, kArenaBytes});
        // Slots are pushed from the top of the arena down, so the lowest address ends up at the
        // back and is handed out first.
        for (size_t off = kArenaBytes; off >= kSecureSlotSize; off -= kSecureSlotSize)
            pool.FreeSlots.push_back(arena + off - kSecureSlotSize);
    }
    void* slot = pool.FreeSlots.back();
    pool.FreeSlots.pop_back();
    return slot;
}

void SecureFree(void* p, size_t size) noexcept {
    if (!p) return;
    TSecurePool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.Lock);
    // The size must fall on the same side of kSecureSlotSize as at allocation, or the block is
    // looked for in the wrong list; a large pointer not found is ignored.
    if (size > kSecureSlotSize) {
        auto it = std::find_if(pool.LargeBlocks.begin(), pool.LargeBlocks.end(),
                               [p](const TRegion& r) { return r.Base == p; });
        if (it != pool.LargeBlocks.end()) {
            explicit_bzero(it->Base, it->Bytes);
            ::munlock(it->Base, it->Bytes);
            ::munmap(it->Base, it->Bytes);
            pool.LargeBlocks.erase(it);
        }
        return;
    }
    // The whole 64-byte slot is wiped, whatever was asked for; the arena's pages stay mapped and
    // locked.
    explicit_bzero(p, kSecureSlotSize);
    pool.FreeSlots.push_back(p);
}

bool SecureMemoryLocked() {
    TSecurePool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.Lock);
    return pool.AllLocked;
}

bool RelockSecureMemory() {
    TSecurePool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.Lock);
    bool ok = true;
    for (const auto* list : {&pool.Arenas, &pool.LargeBlocks})
        for (const TRegion& r : *list)
            if (::mlock(r.Base, r.Bytes) != 0) ok = false;
    pool.AllLocked = ok;
    return ok;
}

bool IsSecureMemory(const void* p) {
    TSecurePool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.Lock);
    const char* c = static_cast<const char*>(p);
    for (const auto* list : {&pool.Arenas, &pool.LargeBlocks})
        for (const TRegion& r : *list)
            if (c >= r.Base && c < r.Base + r.Bytes) return true;
    return false;
}

void WipeSecureString(TSecureString& s) noexcept {
    // capacity() covers the small-string buffer as well as allocated storage.
    if (s.capacity() > 0) explicit_bzero(s.data(), s.capacity());
    s.clear();
}

TSecureString MakeSecureString(std::string_view text, size_t capacity) {
    TSecureString s;
    // Reserving before assigning copies the text once, straight into the final storage, so no
    // smaller earlier buffer is left holding a copy.
    s.reserve(std::max(capacity, text.size()));
    s.assign(text.data(), text.size());
    return s;
}

}  // namespace qd
