// Country conventions and code pages: the case maps of 437 and 850, the
// lead bytes of 932, the date order and separators from the profile and
// from host locale formats.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "sys/machine/machine.h"
#include "sys_test_machine.h"

namespace {

// Checks country and code page queries against tables of known answers. A Machine built from
// profile text sets up the shared state; the case then calls a query and looks at
// state.last_result and at the buffer it passed in. The code page comes from the profile when the
// CountryCode is {0, 0}, or from the CountryCode itself when it names one. The parsers for locale
// formats are called directly and need no machine.
SysState state;

// A scratch machine bound to this file's platform state.
struct Machine : ScratchMachine {
    // The leading :: names this file's variable even if the base class has a member called state.
    explicit Machine(const std::string& profile) : ScratchMachine(profile, &::state) {}
};

// 0 leaves the [country] section out altogether, so the machine starts with no code page named;
// 850 adds the line "code_page = 850".
std::string profile_with_code_page(uint16_t code_page) {
    std::string text = "[machine]\n";
    if (code_page != 0) text += "[country]\ncode_page = " + std::to_string(code_page) + "\n";
    return text;
}

// The upper-case table the command builds: identity, then the case map.
void case_table(uint8_t table[256]) {
    // The map works in place on a buffer of characters. As entry b holds b beforehand, it holds
    // the upper case of b afterwards: under 437 entry 0x81 becomes 0x9A.
    for (int b = 0; b < 256; b++) table[b] = uint8_t(b);
    CountryCode current = {0, 0};
    sys_case_map(256, &current, table);
}

const uint16_t code_pages[] = {0, 437, 850, 932};

TEST(CaseMapTest, KnownLetters) {
    // code page, byte, its upper case
    struct Row {
        uint16_t code_page;
        uint8_t byte;
        // Equal values mark bytes that must stay as they are. Byte 0x83 has no capital in 437 and
        // stays, while 850 has one at 0xB6.
        uint8_t upper;
    } rows[] = {
        {0, 'a', 'A'},     {0, 'z', 'Z'},     {0, '{', '{'},     {0, 0x81, 0x81},   {0, 0xE5, 0xE5},
        {437, 'q', 'Q'},   {437, 0x81, 0x9A}, {437, 0x82, 0x90}, {437, 0x84, 0x8E}, {437, 0x86, 0x8F},
        {437, 0x87, 0x80}, {437, 0x91, 0x92}, {437, 0x94, 0x99}, {437, 0xA4, 0xA5}, {437, 0x83, 0x83},
        {437, 0x85, 0x85}, {437, 0xA0, 0xA0}, {437, 0x98, 0x98}, {437, 0xE1, 0xE1}, {437, 0xE5, 0xE5},
        {437, 0x9A, 0x9A}, {850, 0x81, 0x9A}, {850, 0x82, 0x90}, {850, 0x83, 0xB6}, {850, 0x85, 0xB7},
        {850, 0x88, 0xD2}, {850, 0x8D, 0xDE}, {850, 0x93, 0xE2}, {850, 0x96, 0xEA}, {850, 0x9B, 0x9D},
        {850, 0xA0, 0xB5}, {850, 0xA1, 0xD6}, {850, 0xA2, 0xE0}, {850, 0xA3, 0xE9}, {850, 0xC6, 0xC7},
        {850, 0xD0, 0xD1}, {850, 0xD5, 'I'},  {850, 0xE4, 0xE5}, {850, 0xE7, 0xE8}, {850, 0xEC, 0xED},
        {850, 0xE1, 0xE1}, {850, 0xE6, 0xE6}, {850, 0x98, 0x98}, {850, 0xB6, 0xB6}, {932, 'm', 'M'},
        {932, 0x81, 0x81}, {932, 0x82, 0x82}, {932, 0xE0, 0xE0},
    };
    for (uint16_t cp : code_pages) {
        Machine machine(profile_with_code_page(cp));
        uint8_t table[256];
        case_table(table);
        ASSERT_EQ(state.last_result, NO_ERROR);
        for (const Row& row : rows) {
            if (row.code_page != cp) continue;
            SCOPED_TRACE("code page " + std::to_string(cp) + " byte " + std::to_string(row.byte));
            EXPECT_EQ(table[row.byte], row.upper);
            // The lookup of a single byte must agree with the table filled by the query.
            EXPECT_EQ(cp_upper(row.byte), row.upper);
        }
    }
}

TEST(CaseMapTest, EveryPageIsAProperCaseMap) {
    for (uint16_t cp : code_pages) {
        SCOPED_TRACE("code page " + std::to_string(cp));
        Machine machine(profile_with_code_page(cp));
        uint8_t table[256];
        case_table(table);
        for (int b = 0; b < 256; b++) {
            // Upper-casing twice changes nothing more, and no capital or other
            // character below 0x80 moves except a-z.
            EXPECT_EQ(table[table[b]], table[b]) << "byte " << b;
            if (b < 0x80) {
                EXPECT_EQ(table[b], (b >= 'a' && b <= 'z') ? b - 32 : b) << "byte " << b;
            }
            // Nothing above 0x7F folds into plain ASCII except dotless i.
            if (b >= 0x80 && table[b] < 0x80) {
                EXPECT_TRUE(cp == 850 && b == 0xD5) << "byte " << b;
            }
        }
    }
}

TEST(CaseMapTest, CodePageNamedInTheQueryOverridesTheCurrentOne) {
    Machine machine(profile_with_code_page(0));
    // 0x83 tells the pages apart: 850 turns it into 0xB6, while 437 and a machine with no page
    // named leave it alone.
    uint8_t text[] = {'a', 0x82, 0x83};
    CountryCode page_850 = {0, 850};
    sys_case_map(3, &page_850, text);
    EXPECT_EQ(state.last_result, NO_ERROR);
    EXPECT_EQ(text[0], 'A');
    EXPECT_EQ(text[1], 0x90);
    EXPECT_EQ(text[2], 0xB6);
    // A page that is not supported is refused; the query does not fall back to the current one.
    CountryCode unknown = {0, 1252};
    sys_case_map(3, &unknown, text);
    EXPECT_EQ(state.last_result, ERROR_INVALID_PARAMETER);
}

TEST(LeadByteTest, RangesAndBytes) {
    // byte, lead byte under 932
    struct Row {
        uint8_t byte;
        bool lead;
    } rows[] = {{0x5C, false}, {0x7F, false}, {0x80, false}, {0x81, true},  {0x9F, true}, {0xA0, false},
                {0xDF, false}, {0xE0, true},  {0xFC, true},  {0xFD, false}, {0xFF, false}};
    for (uint16_t cp : code_pages) {
        SCOPED_TRACE("code page " + std::to_string(cp));
        Machine machine(profile_with_code_page(cp));
        uint8_t ranges[10];
        // The filler is not zero, so zeros found afterwards were written by the call.
        memset(ranges, 0xEE, sizeof ranges);
        CountryCode current = {0, 0};
        sys_get_dbcs_ranges(sizeof ranges, &current, ranges);
        ASSERT_EQ(state.last_result, NO_ERROR);
        if (cp == 932) {
            // Pairs of first and last lead byte, both inclusive, closed by a pair of zeros. The
            // other pages have no lead bytes, so their list is the closing pair alone.
            const uint8_t expected[] = {0x81, 0x9F, 0xE0, 0xFC, 0, 0};
            EXPECT_EQ(memcmp(ranges, expected, sizeof expected), 0);
        } else {
            EXPECT_EQ(ranges[0], 0);
            EXPECT_EQ(ranges[1], 0);
        }
        // The rows sit on both sides of each range limit, such as 0x9F and 0xA0. Under the other
        // pages the expected answer is false for every row.
        for (const Row& row : rows) EXPECT_EQ(cp_is_lead_byte(row.byte), cp == 932 && row.lead) << int(row.byte);
    }
}

TEST(LeadByteTest, TooSmallABufferIsRefusedNotOverrun) {
    Machine machine(profile_with_code_page(932));
    uint8_t ranges[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    CountryCode current = {0, 0};
    // The 932 list takes six bytes with its closing pair; four would hold the ranges but not the
    // end mark. The array is longer than the length given, so a write past it shows at index 4.
    sys_get_dbcs_ranges(4, &current, ranges);
    EXPECT_EQ(state.last_result, ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(ranges[4], 0xEE);
}

TEST(LocaleFormatTest, DateOrderAndSeparator) {
    // strftime date format of a locale, order (0 MDY, 1 DMY, 2 YMD), separator
    struct Row {
        const char* format;
        int order;
        char separator;
    } rows[] = {
        {"%m/%d/%y", 0, '/'},    {"%d.%m.%Y", 1, '.'},
        {"%Y-%m-%d", 2, '-'},    {"%F", 2, '-'},
        {"%D", 0, '/'},          {"%d/%m/%Y", 1, '/'},
        {"%d-%m-%Y", 1, '-'},    {"%Y. %m. %d.", 2, '.'},
        {"%d %b %Y", 1, ' '},    {"%a %d %b %Y", 1, ' '},
        {"%-d.%-m.%Y", 1, '.'},  {"%e/%m/%y", 1, '/'},
        {"%Od/%Om/%Ey", 1, '/'}, {"%Y\xE5\xB9\xB4%m\xE6\x9C\x88%d\xE6\x97\xA5", 2, '/'},
        {"%m.%d.%Y", 0, '.'},    {"", 0, '/'},
    };
    for (const Row& row : rows) {
        // Neither start value is a possible answer, so an output the parser fails to set is
        // noticed.
        int order = -1;
        char separator = 0;
        // %F and %D are short for %Y-%m-%d and %m/%d/%y and must give the same answers as those.
        // The row with multi-byte characters between the fields expects '/', and an empty format
        // gives order 0 with '/'.
        parse_date_format(row.format, &order, &separator);
        EXPECT_EQ(order, row.order) << row.format;
        EXPECT_EQ(separator, row.separator) << row.format;
    }
}

TEST(LocaleFormatTest, TimeSeparator) {
    // strftime time format, separator between hours and minutes
    struct Row {
        const char* format;
        char separator;
    } rows[] = {{"%H:%M:%S", ':'}, {"%T", ':'},    {"%H.%M.%S", '.'}, {"%I:%M:%S %p", ':'},
                {"%r", ':'},       {"%k.%M", '.'}, {"%R", ':'},       {"", ':'}};
    // %T, %R and %r contain no separator themselves but stand for formats with colons. An empty
    // format also gives ':'.
    for (const Row& row : rows) EXPECT_EQ(parse_time_separator(row.format), row.separator) << row.format;
}

TEST(CountryInfoTest, ProfileOverridesAndLocaleDefaults) {
    // [country] lines, date_format, date separator, time separator
    struct Row {
        const char* name;
        const char* country;
        uint16_t date_format;
        char date_sep;
        char time_sep;
    } rows[] = {
        {"C locale alone", "", 0, '/', ':'},
        {"day first with dots", "date_order = DMY\ndate_separator = .\ntime_separator = .\n", 1, '.', '.'},
        {"year first with dashes", "date_order = YMD\ndate_separator = -\n", 2, '-', ':'},
        {"blank separator by name", "date_order = MDY\ndate_separator = space\n", 0, ' ', ':'},
        {"order only keeps the locale's separator", "date_order = DMY\n", 1, '/', ':'},
    };
    // LC_ALL outranks the other locale variables, so the host's own settings cannot change the
    // defaults expected below. It has to be set before the machines are made.
    setenv("LC_ALL", "C", 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string profile = "[machine]\n";
        if (row.country[0]) profile += std::string("[country]\n") + row.country;
        Machine machine(profile);
        CountryInfo info;
        // With this filler the zero after each separator must have been written by the query.
        memset(&info, 0x55, sizeof info);
        uint16_t length = 0;
        CountryCode current = {0, 0};
        sys_get_country_info(sizeof info, &current, &info, &length);
        ASSERT_EQ(state.last_result, NO_ERROR);
        EXPECT_EQ(length, 38);
        EXPECT_EQ(info.date_format, row.date_format);
        EXPECT_EQ(info.date_sep[0], row.date_sep);
        EXPECT_EQ(info.date_sep[1], 0);
        EXPECT_EQ(info.time_sep[0], row.time_sep);
        EXPECT_EQ(info.time_sep[1], 0);
        // No row sets these two, so they show the defaults next to the overridden fields.
        EXPECT_EQ(info.decimal_sep[0], '.');
        EXPECT_EQ(info.time_format, 1);
    }
    unsetenv("LC_ALL");
}

TEST(CountryInfoTest, ShortRecordIsFilledOnlyAsFarAsAsked) {
    Machine machine("[machine]\n[country]\ndate_order = YMD\n");
    uint8_t record[38];
    memset(record, 0xAA, sizeof record);
    uint16_t length = 0;
    CountryCode current = {0, 0};
    // Six bytes end just after date_format, which takes up bytes 4 and 5 of the record.
    sys_get_country_info(6, &current, reinterpret_cast<CountryInfo*>(record), &length);
    ASSERT_EQ(state.last_result, NO_ERROR);
    EXPECT_EQ(length, 6);
    // Put together low byte first: 2 and 0 give 2, the value for YMD.
    EXPECT_EQ(record[4] | record[5] << 8, 2);  // date_format
    // The first byte past the requested length must keep its filler.
    EXPECT_EQ(record[6], 0xAA);
}

TEST(CountryInfoTest, FaultPlanFailsTheQuery) {
    // The last number on the fail line, 396, is the result expected from the query.
    Machine machine("[machine]\n[faults]\nfail = get_country_info * 1 396\n");
    CountryInfo info;
    // Starts at a value other than 0 to show that the failed query sets the length to 0.
    uint16_t length = 99;
    CountryCode current = {0, 0};
    sys_get_country_info(sizeof info, &current, &info, &length);
    EXPECT_EQ(state.last_result, 396);
    EXPECT_EQ(length, 0);
}

}  // namespace
