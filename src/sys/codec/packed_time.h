// Dates and times in the packed form the file records and the sets carry:
// a date of (year - 1980) << 9 | month << 5 | day and a time of
// hours << 11 | minutes << 5 | seconds / 2, both in local time. The platform
// packs a host file's times this way and the restore compares and sets them
// with the same rule, so a file the platform reads as the set holds it
// compares equal.
#ifndef VELDAR_SYS_CODEC_PACKED_TIME_H
#define VELDAR_SYS_CODEC_PACKED_TIME_H

#include <cstdint>
#include <ctime>
#include <string>

// A date and a time in their packed forms.
struct PackedTime {
    uint16_t date;
    uint16_t time_of_day;
};

// The packed date and time of a host time in local time, clamped to the
// range the packed form holds (1980-01-01 00:00:00 to 2107-12-31 23:59:58).
// Returned by value: the records it fills are packed, so a pointer to one
// of their fields may be unaligned.
PackedTime packed_time_of(int64_t seconds);

// The host time of a packed date and time in local time; false when the
// fields name no real date or time (31 February, 29 February of a year that
// is no leap year, hour 24).
bool packed_to_time(uint16_t date, uint16_t time, time_t* out);

// "2021-03-04" and "05:06:08" of packed values.
std::string packed_date_text(uint16_t date);
std::string packed_time_text(uint16_t time);

#endif
