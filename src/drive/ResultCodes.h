#pragma once
// The two tables that carry a failure across the drive layer, each the only
// place its mapping is written down:
//   engine result code -> drive outcome code (the session's answers)
//   drive outcome code -> callback result (what the virtual-drive library
//                         turns into an errno value, see efs::ErrnoOf)
// A code a table does not know becomes the generic failure of the layer
// above, never success.

#include <cstdint>

#include "engine/EngineError.h"

namespace qd {

// The drive outcome for an engine failure; kDriveOk only for Ok. A full
// container or host disk is kDriveDiskFull, everything else kDriveFailed.
int32_t DriveCodeOf(TEngineError error);
// The same for a value an engine call returned in place of a size or
// position (a negated engine code); any other negative value is a failure.
int32_t DriveCodeOfReturn(int64_t returned);

// The callback result for a drive outcome code.
int32_t CallbackCodeOf(int32_t driveCode);

}  // namespace qd
