// Tests that need a time zone set it for the whole test process (ctest runs
// each test in a process of its own) and read times written with their
// offset, so that a daylight-saving mistake shows as a wrong offset.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace tz {

inline void set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// "YYYY-MM-DD HH:MM[:SS] +HHMM" as seconds since the epoch.
inline int64_t at(const std::string& text) {
    int y, mo, d, h, mi, s = 0, n = 0;
    char sign;
    int off;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d %c%d%n", &y, &mo, &d, &h, &mi, &s, &sign, &off, &n) != 8) {
        s = 0;
        if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d %c%d", &y, &mo, &d, &h, &mi, &sign, &off) != 7) std::abort();
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    int64_t offset = (off / 100) * 3600 + (off % 100) * 60;
    return int64_t(timegm(&tm)) - (sign == '-' ? -offset : offset);
}

}  // namespace tz
