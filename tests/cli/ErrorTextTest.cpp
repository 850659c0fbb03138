// qdisk's wording of engine failures: every code has its own reason, with
// the number, and an unknown code still says what it was.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli/ErrorText.h"

namespace qd::cli {
namespace {

// Every enumerator must produce a distinct, known reason. The text for each must also begin with
// the code's own number.
TEST(ErrorText, EveryEngineCodeHasItsOwnReason) {
    const TEngineError all[] = {
        TEngineError::OpenFailed,       TEngineError::NoHandle,           TEngineError::ShortHeaderRead,
        TEngineError::ShortHeaderWrite, TEngineError::ShortDataRead,      TEngineError::ShortDataWrite,
        TEngineError::ChecksumMismatch, TEngineError::DecryptionFailed,   TEngineError::EncryptionFailed,
        TEngineError::RepairNoBuffer,   TEngineError::RepairRenameFailed, TEngineError::FileInUse,
        TEngineError::DiskFull,         TEngineError::RepairPageMapError, TEngineError::RepairPageReadError,
    };
    std::set<std::string> texts;
    for (TEngineError e : all) {
        const std::string text = EngineErrorText(e);
        // For ChecksumMismatch the text must begin "error -11: ". The number comes from
        // EngineCode, not from the enumerator's position in the list.
        EXPECT_EQ(0u, text.find("error " + std::to_string(EngineCode(e)) + ": ")) << text;
        EXPECT_EQ(std::string::npos, text.find("unknown")) << text;
        // Only the part from the first colon onwards is kept, so differing numbers cannot make two
        // texts look distinct. A set smaller than the array means two codes share a reason.
        texts.insert(text.substr(text.find(':')));
    }
    EXPECT_EQ(std::size(all), texts.size()) << "two codes share a reason";
    EXPECT_EQ("error -11: a page failed its checksum", EngineErrorText(TEngineError::ChecksumMismatch));
    EXPECT_EQ("error -17: the disk is full", EngineErrorText(TEngineError::DiskFull));
    // A value outside the enum still reports its own number, paired with the fallback reason.
    EXPECT_EQ("error -77: unknown failure", EngineErrorText(static_cast<TEngineError>(-77)));
}

}  // namespace
}  // namespace qd::cli
