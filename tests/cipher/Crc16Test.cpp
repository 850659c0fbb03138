/*
 * Checks CalcCRC16 against fixed check values. It also checks that a null pointer or a count of
 * zero or less returns the start value, and that feeding a string in two pieces gives the one-pass
 * result. In that split case the first piece's result is passed as the start value for the second.
 */
#include "cipher/Crc16.h"

#include <gtest/gtest.h>

#include <string>

namespace qd {
namespace {

struct CrcCase {
    const char* data;
    uint16_t expected;
};

class Crc16CheckValues : public ::testing::TestWithParam<CrcCase> {};

TEST_P(Crc16CheckValues, FromZero) {
    const std::string s = GetParam().data;
    EXPECT_EQ(CalcCRC16(0, s.data(), static_cast<int32_t>(s.size())), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Published, Crc16CheckValues,
                         ::testing::Values(CrcCase{"abc", 0x9738}, CrcCase{"123456789", 0xBB3D},
                                           CrcCase{"", 0x0000},
                                           // 0x01 alone is table entry 1 of the
                                           // reflected 0xA001 polynomial.
                                           CrcCase{"\x01", 0xC0C1}));

TEST(Crc16, NullOrNonPositiveCountReturnsStart) {
    const char data[] = "123456789";
    EXPECT_EQ(CalcCRC16(0x1234, nullptr, 9), 0x1234);
    EXPECT_EQ(CalcCRC16(0x1234, data, 0), 0x1234);
    EXPECT_EQ(CalcCRC16(0x1234, data, -5), 0x1234);
}

TEST(Crc16, ContinuesFromAStartValue) {
    const std::string s = "123456789";
    // Splits 0 and 9 make one piece empty, so they also rely on a count of zero leaving the start
    // value unchanged.
    for (int split = 0; split <= 9; ++split) {
        const uint16_t first = CalcCRC16(0, s.data(), split);
        EXPECT_EQ(CalcCRC16(first, s.data() + split, 9 - split), 0xBB3D) << "split " << split;
    }
}

}  // namespace
}  // namespace qd
