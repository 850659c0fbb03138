/*
 * Maps engine errors and negated engine return values to drive outcome codes, and drive outcome
 * codes to callback results. Each switch sends any code it does not name to a failure, never to
 * success.
 */
#include "drive/ResultCodes.h"

#include "drive/SingleFile.h"
#include "drive/efs/Efs.h"

namespace qd {

int32_t DriveCodeOf(TEngineError error) {
    switch (error) {
        case TEngineError::Ok: return kDriveOk;
        case TEngineError::DiskFull: return kDriveDiskFull;
        default: return kDriveFailed;
    }
}

int32_t DriveCodeOfReturn(int64_t returned) {
    // The disk-full value is tested before the sign test, so it keeps its own outcome instead of
    // becoming kDriveFailed.
    if (returned == EngineCode(TEngineError::DiskFull)) return kDriveDiskFull;
    return returned < 0 ? kDriveFailed : kDriveOk;
}

int32_t CallbackCodeOf(int32_t driveCode) {
    switch (driveCode) {
        case kDriveOk: return kEfsSuccess;
        case kDriveFileNotFound: return kEfsFileNotFound;
        case kDrivePathNotFound: return kEfsPathNotFound;
        case kDriveIsDirectory: return kEfsAccessDenied;
        case kDriveDiskFull: return kEfsDiskFull;
        case kDriveDirNotEmpty: return kEfsNotEmpty;
        case kDriveAlreadyExists: return kEfsAlreadyExists;
        case kDriveNotDirectory: return kEfsNotADirectory;
        default: return kEfsGenericFailure;
    }
}

}  // namespace qd
