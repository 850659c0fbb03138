#pragma once
// 16-bit CRC used as checksum type 1 of pages and key records: reflected
// polynomial 0xA001 (x^16 + x^15 + x^2 + 1), no final XOR. The engine starts
// from 0, which makes it the common CRC-16/ARC ("123456789" -> 0xBB3D).

#include <cstdint>

namespace qd {

// CRC of count bytes of data, continuing from start. A null pointer or a
// count of 0 or less returns start unchanged.
uint16_t CalcCRC16(uint16_t start, const void* data, int32_t count);

}  // namespace qd
