/*
 * Turns an engine result code into the text qdisk prints after a command's own message. A private
 * switch supplies the reason, and the public function puts the engine's numeric code in front of
 * it.
 */
#include "cli/ErrorText.h"

#include <fmt/format.h>

namespace qd::cli {
namespace {

const char* Reason(TEngineError error) {
    // There is no default case, so a value not listed leaves the switch and reaches the fallback
    // below.
    switch (error) {
        case TEngineError::Ok: return "no error";
        case TEngineError::OpenFailed: return "the item could not be opened or created";
        case TEngineError::NoHandle: return "the file is not open";
        case TEngineError::ShortHeaderRead: return "a page header could not be read";
        case TEngineError::ShortHeaderWrite: return "a page header could not be written";
        case TEngineError::ShortDataRead: return "a page's data could not be read";
        case TEngineError::ShortDataWrite: return "a page could not be written";
        case TEngineError::ChecksumMismatch: return "a page failed its checksum";
        case TEngineError::DecryptionFailed: return "a page could not be decrypted";
        case TEngineError::EncryptionFailed: return "a page could not be encrypted";
        case TEngineError::RepairNoBuffer: return "no memory for the page buffer";
        case TEngineError::RepairRenameFailed: return "the rebuilt disk file could not take the original name";
        case TEngineError::FileInUse: return "the file is open";
        case TEngineError::DiskFull: return "the disk is full";
        case TEngineError::RepairPageMapError: return "a file's page map could not be read";
        case TEngineError::RepairPageReadError: return "repair could not read a page";
    }
    // Reached for a value outside the listed enumerators, for example a number from the engine
    // that this table does not know.
    return "unknown failure";
}

}  // namespace

std::string EngineErrorText(TEngineError error) {
    // The number comes from EngineCode, so the code and the reason are formatted together on one
    // line.
    return fmt::format("error {}: {}", EngineCode(error), Reason(error));
}

}  // namespace qd::cli
