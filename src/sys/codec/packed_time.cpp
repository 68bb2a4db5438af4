// Packed dates and times. See packed_time.h.
#include "sys/codec/packed_time.h"

#include <cstdio>

PackedTime packed_time_of(int64_t seconds) {
    struct tm tm;
    time_t t = time_t(seconds);
    // A failed conversion also gives 1980-01-01; month and day are 1 because the form counts both
    // from 1.
    if (!localtime_r(&t, &tm) || tm.tm_year + 1900 < 1980) return {uint16_t(0 << 9 | 1 << 5 | 1), 0};
    if (tm.tm_year + 1900 > 2107) return {uint16_t(127 << 9 | 12 << 5 | 31), uint16_t(23 << 11 | 59 << 5 | 29)};
    // Halving drops the odd second: 05:06:07 stores 3 and reads back as 05:06:06.
    return {uint16_t((tm.tm_year + 1900 - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday),
            uint16_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2)};
}

bool packed_to_time(uint16_t date, uint16_t time, time_t* out) {
    struct tm t = {};
    t.tm_year = 80 + (date >> 9);
    t.tm_mon = ((date >> 5) & 0x0F) - 1;
    t.tm_mday = date & 0x1F;
    t.tm_hour = time >> 11;
    t.tm_min = (time >> 5) & 0x3F;
    t.tm_sec = (time & 0x1F) * 2;
    // February gets 29 here; the leap-year test below then refuses 29 February 2021, which mktime
    // would otherwise turn into 1 March.
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > days[t.tm_mon] || t.tm_hour > 23 ||
        t.tm_min > 59 || t.tm_sec > 59)
        return false;
    int year = 1900 + t.tm_year;
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (t.tm_mon == 1 && t.tm_mday == 29 && !leap) return false;
    t.tm_isdst = -1;
    time_t v = mktime(&t);
    // No date from 1980 on gives -1 as a real time, so here it can only mean failure.
    if (v == time_t(-1)) return false;
    *out = v;
    return true;
}

// The fields are printed unchecked: 0x5264 gives 2021-03-04, and 0 gives 1980-00-00.
std::string packed_date_text(uint16_t date) {
    char text[16];
    snprintf(text, sizeof text, "%04u-%02u-%02u", 1980u + (date >> 9), (date >> 5) & 0x0Fu, date & 0x1Fu);
    return text;
}

std::string packed_time_text(uint16_t time) {
    char text[16];
    snprintf(text, sizeof text, "%02u:%02u:%02u", unsigned(time >> 11), (time >> 5) & 0x3Fu, (time & 0x1Fu) * 2);
    return text;
}
