/*
 * Computes the 16-bit CRC from a 256-entry table built at compile time; passing each result as the
 * next start lets data be checksummed in pieces.
 */
#include "cipher/Crc16.h"

#include <array>

namespace qd {

namespace {

constexpr std::array<uint16_t, 256> MakeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

// Known table entries are checked at compile time, so a changed table construction fails the
// build.
static_assert(kCrcTable[1] == 0xC0C1 && kCrcTable[128] == 0xA001 && kCrcTable[255] == 0x4040);

}  // namespace

uint16_t CalcCRC16(uint16_t start, const void* data, int32_t count) {
    if (data == nullptr || count <= 0) return start;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint16_t crc = start;
    for (int32_t i = 0; i < count; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ p[i]) & 0xFF]);
    return crc;
}

}  // namespace qd
