#pragma once
// Memory for secrets (container and file keys, passwords kept for a while):
// pages of their own, locked into RAM with mlock so they never reach swap,
// excluded from core dumps with MADV_DONTDUMP, and overwritten before a block
// is reused or given back. Locking may be refused (RLIMIT_MEMLOCK); the pages
// are then still kept out of dumps and wiped, and SecureMemoryLocked() says so.
//
// Small blocks (up to kSecureSlotSize bytes) come from locked arenas shared
// by the process; larger ones get pages of their own. mlock does not survive
// fork(): a child that goes on holding secrets calls RelockSecureMemory().

#include <cstddef>
#include <string>
#include <string_view>

namespace qd {

constexpr size_t kSecureSlotSize = 64;

void* SecureAlloc(size_t size);
// Wipes size bytes at p and gives the block back; p may be null.
void SecureFree(void* p, size_t size) noexcept;
// Whether every secure block handed out so far is locked into RAM.
bool SecureMemoryLocked();
// Locks the secure pages again (after fork); false when locking was refused.
bool RelockSecureMemory();
// Whether p lies in memory handed out by SecureAlloc (for tests).
bool IsSecureMemory(const void* p);

template <class T>
struct TSecureAllocator {
    using value_type = T;
    TSecureAllocator() noexcept = default;
    template <class U>
    TSecureAllocator(const TSecureAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(SecureAlloc(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { SecureFree(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const TSecureAllocator<U>&) const noexcept {
        return true;
    }
};

// A string whose characters live in secure memory once it is longer than the
// small-string buffer; keys are 33 bytes, so they always do. Wipe short ones
// with WipeSecureString before they go out of scope.
using TSecureString = std::basic_string<char, std::char_traits<char>, TSecureAllocator<char>>;

// Overwrites the characters (and the whole small-string buffer) and empties
// the string.
void WipeSecureString(TSecureString& s) noexcept;

// A secure string with room for `capacity` characters allocated up front, so
// that it never sits in the small-string buffer.
TSecureString MakeSecureString(std::string_view text, size_t capacity = kSecureSlotSize - 1);

}  // namespace qd
