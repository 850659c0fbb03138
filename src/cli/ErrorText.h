#pragma once
// How qdisk words an engine failure: the one table from engine result codes
// to the reason shown after a command's own message. Each reason names the
// code too, so a report can be matched to the engine's log.

#include <string>

#include "engine/EngineError.h"

namespace qd::cli {

// "error -11: a page failed its checksum"; unknown codes keep their number.
std::string EngineErrorText(TEngineError error);

}  // namespace qd::cli
