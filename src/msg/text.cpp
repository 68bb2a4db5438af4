// Double-byte-aware text operations. Paths, switches and replies are byte
// strings in the current code page; under a double-byte code page a lead byte
// and the byte after it are one character, and that second byte may look like
// '\', ':' or a letter. Every search, comparison and upper-casing of such text
// goes through here, so a second byte is never taken for a character of its
// own and is never case-mapped.
#include "msg/text.h"

#include <cstring>

#include "core/run_state.h"
#include "sys/sys.h"

// Builds the lead-byte table and the upper-case table of the current country
// and code page, once. Until it has succeeded every byte is single-byte and
// only a..z are upper-cased. Returns 0, or the code of the query that failed;
// a failed case map leaves the tables to be built again on the next use.
uint16_t load_text_tables() {
    if (rs.text.tables_loaded == 1) return 0;

    const CountryCode current = {0, 0};
    uint16_t dbcs_result = 0;
    sys_get_dbcs_ranges(sizeof rs.text.dbcs_ranges, &current, rs.text.dbcs_ranges);
    if (rs.last_result != 0) {
        dbcs_result = rs.last_result;
        rs.text.dbcs_ranges[0] = 0;
        rs.text.dbcs_ranges[1] = 0;
    } else {
        for (size_t pair = 0; pair < 5; pair++) {
            uint8_t first = rs.text.dbcs_ranges[2 * pair];
            uint8_t last = rs.text.dbcs_ranges[2 * pair + 1];
            if (first == 0) break;
            for (unsigned b = first; b <= last; b++) {
                if (b >= 0x80) rs.text.lead_byte_table[b - 0x80] = 1;
            }
        }
    }

    for (unsigned b = 0; b < 256; b++) rs.text.upper_table[b] = uint8_t(b);
    sys_case_map(sizeof rs.text.upper_table, &current, rs.text.upper_table);
    if (rs.last_result != 0) {
        uint16_t case_result = rs.last_result;
        for (unsigned b = 0; b < 256; b++) rs.text.upper_table[b] = uint8_t(b);
        for (unsigned b = 'a'; b <= 'z'; b++) rs.text.upper_table[b] = uint8_t(b - 'a' + 'A');
        return case_result;
    }

    rs.text.tables_loaded = true;
    return dbcs_result;
}

// 1 when b opens a double-byte character. Reads the table as it stands: before
// the tables are loaded it is all zero.
int is_lead_byte(uint8_t b) {
    if (b < 0x80) return 0;
    return rs.text.lead_byte_table[b - 0x80];
}

// What the byte at position n of text is: 0 a single-byte character, 1 a lead
// byte, 2 the second byte of a double-byte character (also for n < 0). The
// walk never passes the terminating zero; a position beyond it reads as 0.
int byte_kind_at(const char* text, int n) {
    if (n < 0) return 2;
    int pos = 0;
    while (pos < n) {
        uint8_t b = uint8_t(text[pos]);
        if (b == 0) return 0;
        if (is_lead_byte(b) && text[pos + 1] != 0)
            pos += 2;
        else
            pos += 1;
    }
    if (pos > n) return 2;
    return is_lead_byte(uint8_t(text[n])) ? 1 : 0;
}

// Upper-case form of b under the country's case map.
uint8_t upper_char(uint8_t b) {
    load_text_tables();
    return rs.text.upper_table[b];
}

bool equal_ascii_nocase(const char* a, const char* b) {
    const auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (; *a != 0 && *b != 0; a++, b++)
        if (up(*a) != up(*b)) return false;
    return *a == *b;
}

// Case-free comparison by the country's case map; the second byte of a
// double-byte character is compared exactly. Negative, 0 or positive.
int compare_text_nocase(const char* a, const char* b) {
    const uint8_t* pa = reinterpret_cast<const uint8_t*>(a);
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(b);
    for (;;) {
        if (*pa == 0 || *pb == 0) return int(*pa) - int(*pb);
        int ua = upper_char(*pa);
        int ub = upper_char(*pb);
        if (ua != ub) return ua - ub;
        if (is_lead_byte(*pa)) {
            if (pa[1] != 0 && pb[1] != 0) {
                pa++;
                pb++;
                if (*pa != *pb) return int(*pa) - int(*pb);
                pa++;
                pb++;
                continue;
            }
            if (pa[1] == 0 && pb[1] == 0) return 0;
            return pa[1] == 0 ? -1 : 1;
        }
        pa++;
        pb++;
    }
}

// Position of the last character c in text, or -1. For c = 0 the position of
// the terminating zero; a lead byte is never found, and a second byte never
// matches.
int find_last_char(const char* text, uint8_t c) {
    load_text_tables();
    if (c == 0) return int(std::strlen(text));
    if (is_lead_byte(c)) return -1;
    int found = -1;
    int pos = 0;
    while (text[pos] != 0) {
        uint8_t b = uint8_t(text[pos]);
        if (b == c) found = pos;
        if (is_lead_byte(b) && text[pos + 1] != 0)
            pos += 2;
        else
            pos += 1;
    }
    return found;
}

// A path ends with a backslash only when its last backslash is its last
// byte: the second byte of a double-byte character may have that value.
bool ends_with_char(const char* text, uint8_t c) {
    int length = static_cast<int>(std::strlen(text));
    return length > 0 && find_last_char(text, c) == length - 1;
}

// Position of the first single-byte character c in text, or -1; for c = 0 the
// position of the terminating zero. Double-byte characters are stepped over
// whole, and the walk never passes the terminating zero.
int find_first_char(const char* text, uint8_t c) {
    load_text_tables();
    int pos = 0;
    for (;;) {
        uint8_t b = uint8_t(text[pos]);
        if (b == 0) return c == 0 ? pos : -1;
        if (is_lead_byte(b)) {
            if (text[pos + 1] == 0) return c == 0 ? pos + 1 : -1;
            pos += 2;
            continue;
        }
        if (b == c) return pos;
        pos += 1;
    }
}

// Upper-cases every single-byte character of text in place; both bytes of a
// double-byte character stay as they are. Returns text.
char* upper_text_in_place(char* text) {
    load_text_tables();
    int pos = 0;
    while (text[pos] != 0) {
        uint8_t b = uint8_t(text[pos]);
        if (is_lead_byte(b)) {
            if (text[pos + 1] == 0) break;
            pos += 2;
            continue;
        }
        text[pos] = char(rs.text.upper_table[b]);
        pos += 1;
    }
    return text;
}

// Position of the first occurrence of pattern in text, or -1; the match must
// start on a character boundary (it may end inside a double-byte character).
// An empty pattern is found at the terminating zero.
int find_text(const char* text, const char* pattern) {
    load_text_tables();
    int t = int(std::strlen(text));
    int p = int(std::strlen(pattern));
    if (p > t) return -1;
    for (int i = 0; i <= t - p; i++) {
        if (text[i] != pattern[0]) continue;
        if (byte_kind_at(text, i - 1) == 1) continue;
        if (std::memcmp(text + i, pattern, size_t(p)) == 0) return i;
    }
    return -1;
}
