// The one name rule of the drive and the command-line tool, and the text
// conversions between the drive's UTF-8 names and UTF-16.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/NameRule.h"
#include "container/Text.h"

namespace qd {
namespace {

TEST(ContainerNamesTest, OnlyNamesAContainerCanHoldAreValid) {
    const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC";  // two three-byte characters
    for (const std::string& good : {std::string("a"), std::string("with space.txt"), std::string("caf\xC3\xA9"),
                                    japanese, std::string(255, 'x'), std::string(249, 'y') + japanese /* 255 bytes */}) {
        EXPECT_TRUE(IsStorableName(good)) << good;
    }
    std::vector<std::string> bad = {
        "", std::string(256, 'x'), std::string(254, 'x') + "\xC3\xA9",  // 256 bytes
        "over\xC0\xAFlong", "surrogate\xED\xA0\x80", "cut\xE6\x97", "stray\x80", "high\xF4\x90\x80\x80",
    };
    for (char c : std::string("\\/:*?\"<>|\x01\x1f\t\n\x7f")) bad.push_back(std::string("a") + c + "b");
    bad.push_back(".");
    bad.push_back("..");
    for (const std::string& name : bad) EXPECT_FALSE(IsStorableName(name)) << name;
}

TEST(ContainerNamesTest, Utf16ConversionsRoundTripAndRejectMalformedInput) {
    const std::string text = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80";  // a, e-acute, a CJK character, an emoji
    std::u16string wide;
    ASSERT_TRUE(Utf8ToUtf16(text, wide));
    EXPECT_EQ((std::u16string{u'a', u'\u00E9', u'\u65E5', char16_t(0xD83D), char16_t(0xDE00)}), wide);
    EXPECT_EQ(text, WideToUtf8(wide));
    EXPECT_FALSE(Utf8ToUtf16("bad\xFF", wide));
    EXPECT_EQ("x\xEF\xBF\xBDy", WideToUtf8(std::u16string{u'x', char16_t(0xD800), u'y'}));
}

}  // namespace
}  // namespace qd
