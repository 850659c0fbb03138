// The tables that carry a failure from the engine through the drive session
// and the callbacks to the errno value a program sees, row by row and end to
// end.

#include <gtest/gtest.h>

#include <cerrno>

#include "drive/ResultCodes.h"
#include "drive/SingleFile.h"
#include "drive/efs/Efs.h"
#include "drive/efs/EfsSupport.h"

namespace qd {
namespace {

TEST(ResultCodes, EngineFailuresBecomeDriveOutcomes) {
    struct Row {
        TEngineError Engine;
        int32_t Drive;
    } rows[] = {
        {TEngineError::Ok, kDriveOk},
        {TEngineError::DiskFull, kDriveDiskFull},
        {TEngineError::OpenFailed, kDriveFailed},
        {TEngineError::ShortDataWrite, kDriveFailed},
        {TEngineError::ChecksumMismatch, kDriveFailed},
        {TEngineError::FileInUse, kDriveFailed},
        {static_cast<TEngineError>(-99), kDriveFailed},  // a code nobody knows is never success
    };
    for (const Row& r : rows) EXPECT_EQ(r.Drive, DriveCodeOf(r.Engine)) << EngineCode(r.Engine);

    // Values returned in place of a size: the negated engine codes.
    EXPECT_EQ(kDriveDiskFull, DriveCodeOfReturn(EngineCode(TEngineError::DiskFull)));
    EXPECT_EQ(kDriveFailed, DriveCodeOfReturn(EngineCode(TEngineError::NoHandle)));
    EXPECT_EQ(kDriveOk, DriveCodeOfReturn(4096));
}

TEST(ResultCodes, DriveOutcomesReachProgramsAsPosixErrors) {
    struct Row {
        int32_t Drive;
        int32_t Callback;
        int Errno;
    } rows[] = {
        {kDriveOk, kEfsSuccess, 0},
        {kDriveFailed, kEfsGenericFailure, EIO},
        {kDriveFileNotFound, kEfsFileNotFound, ENOENT},
        {kDrivePathNotFound, kEfsPathNotFound, ENOENT},
        {kDriveIsDirectory, kEfsAccessDenied, EACCES},
        {kDriveDiskFull, kEfsDiskFull, ENOSPC},
        {kDriveDirNotEmpty, kEfsNotEmpty, ENOTEMPTY},
        {kDriveAlreadyExists, kEfsAlreadyExists, EEXIST},
        {kDriveNotDirectory, kEfsNotADirectory, ENOTDIR},
        {-4242, kEfsGenericFailure, EIO},  // unknown: the generic failure
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.Callback, CallbackCodeOf(r.Drive)) << r.Drive;
        EXPECT_EQ(r.Errno, efs::ErrnoOf(CallbackCodeOf(r.Drive))) << r.Drive;
    }
    // End to end: a full container is ENOSPC, a damaged page EIO.
    EXPECT_EQ(ENOSPC, efs::ErrnoOf(CallbackCodeOf(DriveCodeOf(TEngineError::DiskFull))));
    EXPECT_EQ(EIO, efs::ErrnoOf(CallbackCodeOf(DriveCodeOf(TEngineError::ChecksumMismatch))));
}

}  // namespace
}  // namespace qd
