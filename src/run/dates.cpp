// The country conventions the command needs, and the /T and /D values turned
// into the packed forms in which the file system keeps last-write times and
// dates, so the selection rules compare them with a file's directly.
#include "run/dates.h"

#include <cstring>

#include "core/message_numbers.h"
#include "core/run_state.h"
#include "run/run.h"
#include "sys/sys.h"

namespace {

// Part values above this are all out of range alike; saturating keeps an
// arbitrarily long run of digits from overflowing.
constexpr unsigned PART_VALUE_CAP = 100000;

// One part of a time or date: where it starts and how long it is.
struct TextPart {
    const char* text;  // first character, not terminated at the part's end
    size_t length;     // characters in the part
};

// True when the part holds only the digits 0..9 (an empty part qualifies);
// *value receives its value, saturated at PART_VALUE_CAP.
bool read_digits(TextPart part, unsigned* value) {
    unsigned v = 0;
    for (size_t i = 0; i < part.length; i++) {
        char c = part.text[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
        if (v > PART_VALUE_CAP) v = PART_VALUE_CAP;
    }
    *value = v;
    return true;
}

// Replaces every from1 and from2 in text by to. With to = 0 the text ends at
// the first replaced character, which is what an unknown separator gives.
void replace_separators(char* text, char from1, char from2, char to) {
    for (char* p = text; *p != 0; p++) {
        if (*p == from1 || *p == from2) {
            *p = to;
            if (to == 0) return;
        }
    }
}

// The first separator sep in text, or nullptr. A zero separator is never
// found inside the text.
const char* find_separator(const char* text, char sep) {
    if (sep == 0) return nullptr;
    return std::strchr(text, sep);
}

bool is_leap_year(unsigned year) {
    return year % 4 == 0;
}

}  // namespace

// Loads the date order and the two separators of the current country. A blank
// or '/' date separator is kept as '-' (with a flag saying which it was), so a
// date never carries a character that the command line splits at. When the
// query fails, the order stays month-day-year and both separators stay empty.
void load_country_conventions() {
    const CountryCode current = {0, 0};
    CountryInfo info;
    uint16_t length = 0;
    sys_get_country_info(sizeof info, &current, &info, &length);
    if (rs.last_result != 0) return;

    rs.country.date_format = info.date_format;
    std::memcpy(rs.country.date_separator, info.date_sep, sizeof rs.country.date_separator);
    std::memcpy(rs.country.time_separator, info.time_sep, sizeof rs.country.time_separator);

    if (rs.country.date_separator[0] == ' ' && rs.country.date_separator[1] == 0) {
        rs.country.date_separator[0] = '-';
        rs.country.date_sep_was_space = true;
    }
    if (rs.country.date_separator[0] == '/' && rs.country.date_separator[1] == 0) {
        rs.country.date_separator[0] = '-';
        rs.country.date_sep_was_slash = true;
    }
}

// Converts the /T text (hours, optional minutes, optional seconds, separated
// by ':', '.' or the country's time separator) into rs.opt.after_time; odd seconds
// round down. Anything else ends the run with 1044. The text is changed in
// place: its separators become the country's.
void parse_time_switch(char* text) {
    if (text[0] == 0) fatal_error(MSG_BAD_TIME);

    char sep = rs.country.time_separator[0];
    replace_separators(text, ':', '.', sep);

    static const char zero[] = "0";
    TextPart hours = {text, std::strlen(text)};
    TextPart minutes = {zero, 1};
    TextPart seconds = {zero, 1};

    const char* first = find_separator(text, sep);
    if (first != nullptr) {
        hours.length = size_t(first - text);
        const char* rest = first + 1;
        const char* second = find_separator(rest, sep);
        if (second != nullptr) {
            minutes = {rest, size_t(second - rest)};
            seconds = {second + 1, std::strlen(second + 1)};
        } else {
            minutes = {rest, std::strlen(rest)};
        }
    }

    unsigned h = 0, m = 0, s = 0;
    const TextPart parts[3] = {hours, minutes, seconds};
    unsigned* values[3] = {&h, &m, &s};
    for (int i = 0; i < 3; i++) {
        if (parts[i].length < 1 || parts[i].length > 2) fatal_error(MSG_BAD_TIME);
        if (!read_digits(parts[i], values[i])) fatal_error(MSG_BAD_TIME);
    }
    if (h > 23 || m > 59 || s > 59) fatal_error(MSG_BAD_TIME);

    rs.opt.after_time = uint16_t(h * 2048 + m * 32 + s / 2);
}

// Converts the /D text (three parts in the country's date order, separated by
// '.', '-' or the country's date separator) into rs.opt.after_date. Years are
// 1980 up to 2079; two-digit years 80..99 are 1980..1999 and 01..79 are
// 2001..2079. Anything else ends the run with 1036. The text is changed in
// place: its separators become the country's.
void parse_date_switch(char* text) {
    if (text[0] == 0) fatal_error(MSG_BAD_DATE);

    char sep = rs.country.date_separator[0];
    replace_separators(text, '.', '-', sep);

    const char* first = find_separator(text, sep);
    if (first == nullptr) fatal_error(MSG_BAD_DATE);
    const char* second = find_separator(first + 1, sep);
    if (second == nullptr) fatal_error(MSG_BAD_DATE);

    const TextPart parts[3] = {
        {text, size_t(first - text)},
        {first + 1, size_t(second - first - 1)},
        {second + 1, std::strlen(second + 1)},
    };
    unsigned values[3];
    for (int i = 0; i < 3; i++) {
        if (!read_digits(parts[i], &values[i])) fatal_error(MSG_BAD_DATE);
        if (values[i] == 0) fatal_error(MSG_BAD_DATE);
    }

    int year_at, month_at, day_at;
    switch (rs.country.date_format) {
        case 0:
            month_at = 0, day_at = 1, year_at = 2;
            break;
        case 1:
            day_at = 0, month_at = 1, year_at = 2;
            break;
        case 2:
            year_at = 0, month_at = 1, day_at = 2;
            break;
        default:
            fatal_error(MSG_BAD_DATE);
    }

    size_t year_length = parts[year_at].length;
    if (year_length != 2 && year_length != 4) fatal_error(MSG_BAD_DATE);
    unsigned year = values[year_at];
    if (year <= 79) year += 2000;
    if (year <= 99) year += 1900;
    if (year < 1980 || year >= 2080) fatal_error(MSG_BAD_DATE);

    size_t month_length = parts[month_at].length;
    unsigned month = values[month_at];
    if (month_length < 1 || month_length > 2 || month < 1 || month > 12) fatal_error(MSG_BAD_DATE);

    size_t day_length = parts[day_at].length;
    unsigned day = values[day_at];
    if (day_length < 1 || day_length > 2 || day < 1 || day > 31) fatal_error(MSG_BAD_DATE);
    if (day == 31 && (month == 4 || month == 6 || month == 9 || month == 11)) fatal_error(MSG_BAD_DATE);
    if (month == 2 && day > 29) fatal_error(MSG_BAD_DATE);
    if (month == 2 && day == 29 && !is_leap_year(year)) fatal_error(MSG_BAD_DATE);

    rs.opt.after_date = uint16_t((year - 1980) * 512 + month * 32 + day);
}
