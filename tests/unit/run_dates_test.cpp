// The country conventions and the /T and /D conversions: every date order
// and separator, the year, month and day limits, and the time forms. A value
// that is refused ends the process with its message and exit code 4.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/run_state.h"
#include "msg/catalogue.h"
#include "run/dates.h"
#include "run/run.h"
#include "sys/machine/machine.h"

namespace {

// Packs a calendar date into 16 bits: years since 1980 from bit 9 up, the month in bits 5 to 8,
// the day in bits 0 to 4. December 31, 1990 gives 10 << 9 | 12 << 5 | 31 = 5535. Nothing is
// range-checked, so a month above 15 or a day above 31 would spill into the next field.
constexpr uint16_t packed_date(unsigned year, unsigned month, unsigned day) {
    return uint16_t((year - 1980) << 9 | month << 5 | day);
}
// Seconds are halved to fit five bits, so 23:59:58 and 23:59:59 both pack to 23 << 11 | 59 << 5 |
// 29 = 49021. The expected times in the table are therefore written with even seconds.
constexpr uint16_t packed_time(unsigned hours, unsigned minutes, unsigned seconds) {
    return uint16_t(hours << 11 | minutes << 5 | seconds / 2);
}

// A refused value.
constexpr int REFUSED = -1;

// Starts the platform on a scratch machine whose [country] section holds
// country_lines, with the run state at its start values.
class Dates : public ::testing::Test {
protected:
    // May be called again within one test: the directory name comes from the suite and test names,
    // so a second call finds the same directory, truncates the profile there and starts over from
    // it.
    void start_machine(const std::string& country_lines) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               (std::string("veldar-dates-") + info->test_suite_name() + "-" + info->name());
        std::filesystem::create_directories(dir_ / "c");
        std::ofstream profile(dir_ / "machine.ini");
        profile << "[drive C]\ntype = fixed\npath = " << (dir_ / "c").string() << "\n";
        if (!country_lines.empty()) profile << "[country]\n" << country_lines;
        // Flushes the profile before the platform is started from it. The stream object lives
        // until the function returns, and text still in its buffer would be absent from the file.
        profile.close();
        reset_run_state();
        sys_start_with_profile(&rs, (dir_ / "machine.ini").c_str(), "veldar");
        register_run_ending(end_run_fatally, clean_up_run);
        bind_message_table();
    }
    void SetUp() override {
        // The threadsafe style runs a death-test statement in a re-executed test binary, which
        // passes through SetUp again. The child reaches the same directory and writes the same
        // profile, then ends inside the statement, so TearDown is left to the parent.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        start_machine("date_order = MDY\ndate_separator = -\ntime_separator = :\n");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Sets the conventions as load_country_conventions would have.
    static void use_conventions(uint16_t order, char date_sep, char time_sep) {
        // The order is stored unchecked, which lets a row try the unknown order 3. A separator of
        // 0 makes an empty string, the same state a failed country query is expected to leave.
        rs.country.date_format = order;
        rs.country.date_separator[0] = date_sep;
        rs.country.date_separator[1] = 0;
        rs.country.time_separator[0] = time_sep;
        rs.country.time_separator[1] = 0;
    }

    // Set by start_machine and removed with all its contents by TearDown.
    std::filesystem::path dir_;
};

struct CountryCase {
    const char* profile;   // [country] lines
    uint16_t date_format;  // expected order
    const char* date_sep;  // expected stored date separator
    const char* time_sep;  // expected time separator
    uint8_t was_space;     // expected date_sep_was_space
    uint8_t was_slash;     // expected date_sep_was_slash
};

// A slash or a space is stored as a hyphen, and its flag keeps what the stored character no longer
// shows: "/" gives "-" with was_slash 1. A real hyphen gives the same "-" with both flags 0, and a
// dot is stored as it is.
const CountryCase country_cases[] = {
    {"date_order = MDY\ndate_separator = /\ntime_separator = :\n", 0, "-", ":", 0, 1},
    {"date_order = DMY\ndate_separator = .\ntime_separator = .\n", 1, ".", ".", 0, 0},
    {"date_order = YMD\ndate_separator = space\ntime_separator = :\n", 2, "-", ":", 1, 0},
    {"date_order = YMD\ndate_separator = -\ntime_separator = :\n", 2, "-", ":", 0, 0},
};

TEST_F(Dates, CountryConventions) {
    for (const CountryCase& c : country_cases) {
        // Replaces the machine SetUp started, since the conventions come from the profile. The
        // state reset inside also clears the flags the previous row left.
        start_machine(c.profile);
        load_country_conventions();
        EXPECT_EQ(rs.country.date_format, c.date_format) << c.profile;
        // Takes exactly one byte, so an unset separator becomes a string holding a zero byte and
        // cannot equal the expected text.
        EXPECT_EQ(std::string(rs.country.date_separator, 1), c.date_sep) << c.profile;
        EXPECT_EQ(std::string(rs.country.time_separator, 1), c.time_sep) << c.profile;
        EXPECT_EQ(rs.country.date_sep_was_space, c.was_space) << c.profile;
        EXPECT_EQ(rs.country.date_sep_was_slash, c.was_slash) << c.profile;
    }
}

TEST_F(Dates, FailedCountryQueryLeavesEverythingEmpty) {
    start_machine("date_order = DMY\ndate_separator = .\n");
    // Appends, so the [country] section stays in the profile beside the fault. The temporary
    // stream is closed at the end of this statement, before the platform starts again from the
    // file.
    std::ofstream(dir_ / "machine.ini", std::ios::app) << "[faults]\nfail = get_country_info * * 31\n";
    sys_start_with_profile(&rs, (dir_ / "machine.ini").c_str(), "veldar");
    load_country_conventions();
    // The profile asks for DMY, which a working query would store as 1; finding 0 shows that
    // nothing was taken from it.
    EXPECT_EQ(rs.country.date_format, 0);
    EXPECT_EQ(rs.country.date_separator[0], 0);
    EXPECT_EQ(rs.country.time_separator[0], 0);
}

struct DateCase {
    const char* title;  // what the row shows
    uint16_t order;     // date_format
    char separator;     // stored date separator (0: conventions not loaded)
    const char* text;   // text after /D and its colon
    // Wider than the 16-bit packed value, so REFUSED (-1) cannot coincide with a date.
    int expected;       // packed date, or REFUSED
};

const int DEC_31_1990 = packed_date(1990, 12, 31);

// Two-digit years 80 to 99 fall in 19xx and 01 to 79 in 20xx, so the accepted years run from 1980
// to 2079. Hyphens and dots are both accepted whichever of them the country uses, and "_" is
// accepted where it is the country's own. The order decides which part is the month: "12.31.90" is
// good under order 0 but asks for month 31 under order 1.
const DateCase date_cases[] = {
    {"month-day-year with hyphens", 0, '-', "12-31-90", DEC_31_1990},
    {"month-day-year with dots", 0, '-', "12.31.90", DEC_31_1990},
    {"day-month-year", 1, '.', "31.12.90", DEC_31_1990},
    {"day-month-year with hyphens", 1, '.', "31-12-90", DEC_31_1990},
    {"day-month-year refuses month 31", 1, '.', "12.31.90", REFUSED},
    {"year-month-day", 2, '-', "90-12-31", DEC_31_1990},
    {"year-month-day four-digit year", 2, '-', "1990-12-31", DEC_31_1990},
    {"country separator of its own", 0, '_', "12_31_90", DEC_31_1990},
    {"single digits", 0, '-', "1-2-90", packed_date(1990, 1, 2)},
    {"year 80 is 1980", 0, '-', "1-1-80", packed_date(1980, 1, 1)},
    {"year 99 is 1999", 0, '-', "1-1-99", packed_date(1999, 1, 1)},
    {"year 79 is 2079, the last", 0, '-', "12-31-79", packed_date(2079, 12, 31)},
    {"year 01 is 2001", 0, '-', "1-1-01", packed_date(2001, 1, 1)},
    {"year 2000", 0, '-', "1-1-2000", packed_date(2000, 1, 1)},
    {"year 00 is zero", 0, '-', "1-1-00", REFUSED},
    {"year 1979", 0, '-', "1-1-1979", REFUSED},
    {"year 2080", 0, '-', "1-1-2080", REFUSED},
    {"three-digit year", 0, '-', "1-1-990", REFUSED},
    {"one-digit year", 0, '-', "1-1-9", REFUSED},
    {"leap day 1988", 0, '-', "2-29-88", packed_date(1988, 2, 29)},
    {"leap day 2000", 0, '-', "2-29-2000", packed_date(2000, 2, 29)},
    {"no leap day 1989", 0, '-', "2-29-89", REFUSED},
    {"February 30", 0, '-', "2-30-88", REFUSED},
    {"April 31", 0, '-', "4-31-90", REFUSED},
    {"March 31", 0, '-', "3-31-90", packed_date(1990, 3, 31)},
    {"day 32", 0, '-', "1-32-90", REFUSED},
    {"month 13", 0, '-', "13-1-90", REFUSED},
    {"month 0", 0, '-', "0-1-90", REFUSED},
    {"three-digit month", 0, '-', "001-1-90", REFUSED},
    {"one separator only", 0, '-', "12-31", REFUSED},
    {"a fourth part", 0, '-', "12-31-90-1", REFUSED},
    {"a letter", 0, '-', "12-3a-90", REFUSED},
    {"empty part", 0, '-', "12--90", REFUSED},
    {"empty text", 0, '-', "", REFUSED},
    {"unknown date order", 3, '-', "12-31-90", REFUSED},
    {"conventions not loaded", 0, 0, "12-31-90", REFUSED},
    {"very long part", 0, '-', "12-31-000000000000000000000000000000000090", REFUSED},
};

TEST_F(Dates, DateSwitch) {
    for (const DateCase& c : date_cases) {
        use_conventions(c.order, c.separator, ':');
        // parse_date_switch is handed a writable copy, not the literal in the table. strcpy checks
        // no length, so a new row must fit in 64 bytes with its terminator.
        char text[64];
        std::strcpy(text, c.text);
        if (c.expected == REFUSED) {
            // The statement runs in a child process, so the flag set there never reaches the rows
            // that follow in the parent. The message is a regular expression searched for anywhere
            // in standard error.
            EXPECT_EXIT(
                {
                    rs.transfer.target_write_pending_or_failed = true;  // the clean-up then ends at once
                    parse_date_switch(text);
                },
                ::testing::ExitedWithCode(4), "\r\nThe system cannot accept the date entered.\r\n")
                << c.title;
        } else {
            // No accepted date packs to 0, because its month and day are at least 1. A parse that
            // stored nothing would therefore fail the comparison.
            rs.opt.after_date = 0;
            parse_date_switch(text);
            EXPECT_EQ(rs.opt.after_date, c.expected) << c.title;
        }
    }
}

struct TimeCase {
    const char* title;  // what the row shows
    char separator;     // country time separator (0: conventions not loaded)
    const char* text;   // text after /T and its colon
    int expected;       // packed time, or REFUSED
};

// Missing minutes and seconds count as zero, but a separator with nothing after it is refused:
// "10" passes and "10:" does not. Unlike a date, a time without loaded conventions is not refused;
// "10:30" then keeps just the hours, 10 << 11 = 20480.
const TimeCase time_cases[] = {
    {"hours only", ':', "10", packed_time(10, 0, 0)},
    {"one-digit minutes", ':', "10:5", packed_time(10, 5, 0)},
    {"odd seconds round down", ':', "9:05:07", packed_time(9, 5, 6)},
    {"dot as separator", ':', "10.30", packed_time(10, 30, 0)},
    {"midnight", ':', "0", 0},
    {"last second of the day", ':', "23:59:59", packed_time(23, 59, 58)},
    {"country dot accepts a colon", '.', "10:30", packed_time(10, 30, 0)},
    {"country dot accepts a dot", '.', "10.30", packed_time(10, 30, 0)},
    {"conventions not loaded keep the hours", 0, "10:30", packed_time(10, 0, 0)},
    {"hour 24", ':', "24", REFUSED},
    {"minute 60", ':', "10:60", REFUSED},
    {"second 60", ':', "10:00:60", REFUSED},
    {"nothing after the separator", ':', "10:", REFUSED},
    {"three-digit hours", ':', "100", REFUSED},
    {"a fourth part", ':', "1:2:3:4", REFUSED},
    {"a letter", ':', "1a", REFUSED},
    {"empty text", ':', "", REFUSED},
};

TEST_F(Dates, TimeSwitch) {
    for (const TimeCase& c : time_cases) {
        // The date order and date separator are the same for each row; the time separator alone
        // varies.
        use_conventions(0, '-', c.separator);
        char text[64];
        std::strcpy(text, c.text);
        if (c.expected == REFUSED) {
            EXPECT_EXIT(
                {
                    rs.transfer.target_write_pending_or_failed = true;  // the clean-up then ends at once
                    parse_time_switch(text);
                },
                ::testing::ExitedWithCode(4), "\r\nThe system cannot accept the time entered.\r\n")
                << c.title;
        } else {
            // Midnight packs to 0, so 0 could not show that a value was stored. 0xFFFF would mean
            // hour 31, which no row expects.
            rs.opt.after_time = 0xFFFF;
            parse_time_switch(text);
            EXPECT_EQ(rs.opt.after_time, c.expected) << c.title;
        }
    }
}

}  // namespace
