/*
 * Converts between FILETIME ticks and Unix time, local wall-clock time and packed DOS date and
 * time, always through whole Unix seconds plus a nanosecond remainder.
 */
#include "platform/Time.h"

#include <chrono>

namespace qd {

namespace {
constexpr int64_t kTicksPerSecond = 10000000;
}

int64_t NowFileTime() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // Dividing by 100 drops anything finer than one tick.
    return kFileTimeUnixEpoch + ns / 100;
}

int64_t UnixToFileTime(int64_t seconds, int64_t nanoseconds) {
    return kFileTimeUnixEpoch + seconds * kTicksPerSecond + nanoseconds / 100;
}

void FileTimeToUnix(int64_t fileTime, int64_t& seconds, int64_t& nanoseconds) {
    int64_t ticks = fileTime - kFileTimeUnixEpoch;
    seconds = ticks / kTicksPerSecond;
    int64_t rest = ticks % kTicksPerSecond;
    // Floor division: fileTime one tick before the Unix epoch gives ticks -1, so rest -1 becomes
    // 9999999 and seconds -1, that is 999999900 ns.
    if (rest < 0) {
        rest += kTicksPerSecond;
        --seconds;
    }
    nanoseconds = rest * 100;
}

bool FileTimeToLocalFileTime(int64_t utc, int64_t& local) {
    int64_t s, ns;
    FileTimeToUnix(utc, s, ns);
    time_t t = time_t(s);
    struct tm tm;
    if (!localtime_r(&t, &tm)) return false;
    // Adds the offset in force at that UTC instant; an offset of +3600 s adds 36000000000 ticks.
    local = utc + int64_t(tm.tm_gmtoff) * kTicksPerSecond;
    return true;
}

bool LocalFileTimeToFileTime(int64_t local, int64_t& utc) {
    int64_t s, ns;
    FileTimeToUnix(local, s, ns);
    time_t t = time_t(s);
    struct tm wall;
    // The local value is split as if it were UTC, then mktime reads those fields as local
    // wall-clock time and returns the matching UTC seconds.
    if (!gmtime_r(&t, &wall)) return false;
    wall.tm_isdst = -1;  // let the zone rules decide
    time_t u = mktime(&wall);
    // -1 is mktime's error value, but it is also accepted when the input itself was second -1.
    if (u == time_t(-1) && s != -1) return false;
    utc = UnixToFileTime(int64_t(u), ns);
    return true;
}

bool FileTimeToDosDateTime(int64_t fileTime, uint16_t& date, uint16_t& time) {
    int64_t s, ns;
    FileTimeToUnix(fileTime, s, ns);
    time_t t = time_t(s);
    struct tm tm;
    if (!gmtime_r(&t, &tm)) return false;
    int year = tm.tm_year + 1900;
    if (year < 1980 || year > 2107) return false;
    // Year minus 1980 fills bits 9 to 15, the month bits 5 to 8 and the day bits 0 to 4;
    // 2024-03-15 gives (44<<9)|(3<<5)|15 = 22639.
    date = uint16_t(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    // Hours fill bits 11 to 15, minutes bits 5 to 10 and half the seconds bits 0 to 4; 10:30:46
    // gives (10<<11)|(30<<5)|23 = 21463, and 47 seconds would give the same value.
    time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    return true;
}

bool DosDateTimeToFileTime(uint16_t date, uint16_t time, int64_t& fileTime) {
    struct tm tm = {};
    // tm_year counts from 1900, so the stored offset from 1980 gets 80 added.
    tm.tm_year = ((date >> 9) & 0x7F) + 80;
    tm.tm_mon = ((date >> 5) & 0x0F) - 1;
    tm.tm_mday = date & 0x1F;
    tm.tm_hour = (time >> 11) & 0x1F;
    tm.tm_min = (time >> 5) & 0x3F;
    tm.tm_sec = (time & 0x1F) * 2;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 59)
        return false;
    // timegm reads the fields as UTC, so no time zone enters.
    time_t t = timegm(&tm);
    fileTime = UnixToFileTime(int64_t(t), 0);
    return true;
}

}  // namespace qd
