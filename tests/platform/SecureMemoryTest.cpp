// Secure memory: blocks in locked, undumped pages of their own, wiped when
// given back; secure strings keep their characters there.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/SecureMemory.h"

namespace qd {
namespace {

// The VmFlags of the mapping that holds p, from /proc/self/smaps.
std::string FlagsOf(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const auto at = reinterpret_cast<unsigned long>(p);
    while (std::getline(smaps, line)) {
        unsigned long start, end;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(' ') > line.find('-'))
            inside = at >= start && at < end;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return {};
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(SecureMemory, BlocksAreLockedUndumpedAndWipedWhenFreed) {
    for (size_t size : {size_t(1), size_t(33), kSecureSlotSize, kSecureSlotSize + 1, size_t(10000)}) {
        SCOPED_TRACE(size);
        auto* p = static_cast<unsigned char*>(SecureAlloc(size));
        ASSERT_NE(nullptr, p);
        EXPECT_TRUE(IsSecureMemory(p));
        std::memset(p, 0xA5, size);
        std::string flags = FlagsOf(p);
        EXPECT_NE(std::string::npos, flags.find(" dd")) << flags;
        // AddressSanitizer turns mlock into a no-op that reports success,
        // so the lock is only visible in a build without it.
        if (SecureMemoryLocked() && !kAddressSanitizer) {
            EXPECT_NE(std::string::npos, flags.find(" lo")) << flags;
        }
        SecureFree(p, size);
        if (size <= kSecureSlotSize) {
            // Small blocks stay mapped in their arena: the bytes are gone.
            ASSERT_TRUE(IsSecureMemory(p));
            for (size_t i = 0; i < size; ++i) ASSERT_EQ(0, p[i]) << i;
        } else {
            EXPECT_FALSE(IsSecureMemory(p));
        }
    }
    if (::geteuid() == 0) {
        EXPECT_TRUE(SecureMemoryLocked());
    }
    const int onTheStack = 0;
    EXPECT_FALSE(IsSecureMemory(&onTheStack));
}

TEST(SecureMemory, SecureStringsKeepTheirCharactersInSecureMemory) {
    TSecureString key(33, 'k');
    EXPECT_TRUE(IsSecureMemory(key.data()));
    TSecureString shortOne = MakeSecureString("pw");
    EXPECT_TRUE(IsSecureMemory(shortOne.data())) << "reserved up front, never in the small-string buffer";
    const char* where = key.data();
    WipeSecureString(key);
    EXPECT_TRUE(key.empty());
    for (int i = 0; i < 33; ++i) EXPECT_EQ(0, where[i]);
    RelockSecureMemory();
    EXPECT_TRUE(IsSecureMemory(shortOne.data()));
}

}  // namespace
}  // namespace qd
