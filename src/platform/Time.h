#pragma once
// Times as the container stores them: FILETIME values, 100-ns ticks since
// 1601-01-01 UTC, plus the conversions the file API needs (local time, packed
// DOS date and time, Unix seconds).

#include <cstdint>
#include <ctime>

namespace qd {

// Ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

int64_t NowFileTime();

int64_t UnixToFileTime(int64_t seconds, int64_t nanoseconds);
// Splits a FILETIME into Unix seconds and nanoseconds (floor division).
void FileTimeToUnix(int64_t fileTime, int64_t& seconds, int64_t& nanoseconds);

// UTC <-> local wall-clock FILETIME, using the current time-zone rules.
bool FileTimeToLocalFileTime(int64_t utc, int64_t& local);
bool LocalFileTimeToFileTime(int64_t local, int64_t& utc);

// Packed DOS date (high word of an "age") and time (low word); two-second
// resolution, years 1980 to 2107. False outside that range.
bool FileTimeToDosDateTime(int64_t fileTime, uint16_t& date, uint16_t& time);
bool DosDateTimeToFileTime(uint16_t date, uint16_t time, int64_t& fileTime);

}  // namespace qd
