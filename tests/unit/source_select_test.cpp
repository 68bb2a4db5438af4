// The selection rules against a table of entries: attributes, last-write
// dates and times, names, and the switches in force.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>

#include "core/run_state.h"
#include "case_names.h"
#include "source/select.h"

namespace {

// The year sits in the highest bits and the day in the lowest, so comparing two packed dates as
// integers follows the calendar: June 15, 1994 is 14 << 9 | 6 << 5 | 15 = 7375, and June 14 is
// 7374.
constexpr uint16_t packed_date(unsigned year, unsigned month, unsigned day) {
    return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}
// Integer order is clock order here too: noon is 12 << 11 = 24576, and 11:59:58 is 11 << 11 | 59
// << 5 | 29 = 24445. Steps are two seconds, so an entry two seconds early is the nearest miss a
// row can express.
constexpr uint16_t packed_time(unsigned hours, unsigned minutes, unsigned seconds) {
    return static_cast<uint16_t>(hours << 11 | minutes << 5 | seconds / 2);
}

// Carries the archive bit, so an entry with these attributes would also pass /M.
constexpr uint16_t NORMAL = ATTR_ARCHIVE;
// DAY and NOON serve both as the switch values and as the usual entry date and time. A row using
// them for both therefore tests the boundary itself, where an equal value must pass.
constexpr uint16_t DAY = packed_date(1994, 6, 15);
constexpr uint16_t NOON = packed_time(12, 0, 0);

// A value counts together with its flag: after_time belongs to time and after_date to date. Where
// the flag is false, the presets below leave the value 0.
struct Switches {
    bool modified_only;   // /M
    bool time;            // /T with after_time
    bool date;            // /D with after_date
    uint16_t after_time;  // packed /T value
    uint16_t after_date;  // packed /D value
};

struct Case {
    const char* title;    // what the row shows
    Switches switches;    // switches in force
    uint16_t attributes;  // entry attributes
    uint16_t write_date;  // entry last-write date
    uint16_t write_time;  // entry last-write time
    const char* name;     // entry name
    bool selected;        // expected outcome
};

// Empty braces set all flags to false and both values to 0.
const Switches none{};
const Switches only_m{true, false, false, 0, 0};
const Switches only_t{false, true, false, NOON, 0};
const Switches only_d{false, false, true, 0, DAY};
const Switches t_and_d{false, true, true, NOON, DAY};
const Switches m_t_d{true, true, true, NOON, DAY};

// Alone, /T looks at the clock time whatever the date: 13:00 in 1985 passes a noon limit and 8:00
// in 2001 does not. With /D as well, the two act as one moment, so 1:00 on June 16 passes a limit
// of noon on June 15. The reserved names are matched whole and without regard to case:
// "kestran.dat" is dropped, while "KESTRAN.DATA" and "KESTRAN.DAT.OLD" are kept.
const Case cases[] = {
    {"plain file, no switches", none, NORMAL, DAY, NOON, "A.TXT", true},
    {"hidden system read-only file", none, ATTR_HIDDEN | ATTR_SYSTEM | ATTR_READ_ONLY, DAY, NOON, "H.SYS", true},
    {"volume label never", none, ATTR_VOLUME_LABEL, DAY, NOON, "LABEL", false},
    {"/M archive bit set", only_m, ATTR_ARCHIVE, DAY, NOON, "A.TXT", true},
    {"/M archive bit clear", only_m, 0, DAY, NOON, "A.TXT", false},
    {"/M read-only without archive bit", only_m, ATTR_READ_ONLY, DAY, NOON, "A.TXT", false},
    {"/T same time passes", only_t, NORMAL, DAY, NOON, "A.TXT", true},
    {"/T one minute before", only_t, NORMAL, DAY, packed_time(11, 59, 0), "A.TXT", false},
    {"/T two seconds before", only_t, NORMAL, DAY, packed_time(11, 59, 58), "A.TXT", false},
    {"/T later time", only_t, NORMAL, DAY, packed_time(23, 0, 0), "A.TXT", true},
    {"/T earlier time on a later date", only_t, NORMAL, packed_date(2001, 1, 1), packed_time(8, 0, 0), "A.TXT", false},
    {"/T later time on an earlier date", only_t, NORMAL, packed_date(1985, 1, 1), packed_time(13, 0, 0), "A.TXT", true},
    {"/D same date", only_d, NORMAL, DAY, packed_time(0, 0, 0), "A.TXT", true},
    {"/D day before", only_d, NORMAL, packed_date(1994, 6, 14), packed_time(23, 59, 58), "A.TXT", false},
    {"/D later year", only_d, NORMAL, packed_date(1995, 1, 1), 0, "A.TXT", true},
    {"/D earlier month later day", only_d, NORMAL, packed_date(1994, 5, 31), 0, "A.TXT", false},
    {"/T /D same day earlier time", t_and_d, NORMAL, DAY, packed_time(11, 0, 0), "A.TXT", false},
    {"/T /D same day same time", t_and_d, NORMAL, DAY, NOON, "A.TXT", true},
    {"/T /D later day earlier time", t_and_d, NORMAL, packed_date(1994, 6, 16), packed_time(1, 0, 0), "A.TXT", true},
    {"/T /D earlier day later time", t_and_d, NORMAL, packed_date(1994, 6, 14), packed_time(23, 0, 0), "A.TXT", false},
    {"/M /T /D all pass", m_t_d, ATTR_ARCHIVE, DAY, NOON, "A.TXT", true},
    {"/M /T /D fails only /M", m_t_d, 0, packed_date(1999, 1, 1), NOON, "A.TXT", false},
    {"swap file", none, NORMAL, DAY, NOON, "KESTRAN.DAT", false},
    {"swap file lower case", none, NORMAL, DAY, NOON, "kestran.dat", false},
    {"swap file mixed case", none, NORMAL, DAY, NOON, "Kestran.Dat", false},
    {"attribute file", none, ATTR_HIDDEN | ATTR_SYSTEM, DAY, NOON, "XT FORK. QV", false},
    {"attribute file lower case", none, NORMAL, DAY, NOON, "xt fork. qv", false},
    {"near name of the swap file", none, NORMAL, DAY, NOON, "KESTRAN.DAX", true},
    {"swap file name as a prefix", none, NORMAL, DAY, NOON, "KESTRAN.DAT.OLD", true},
    {"swap file name with a suffix letter", none, NORMAL, DAY, NOON, "KESTRAN.DATA", true},
};

// The run state is global and outlives a test, so SetUp clears what an earlier one may have left
// in the fields that bear on selection.
class SelectEntry : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        std::memset(&rs.walk.found_entry, 0, sizeof rs.walk.found_entry);
        // Left true by another test, this would have the entry judged as an empty directory
        // instead of a file.
        rs.walk.entry_is_empty_dir = false;
        // With /L off, the log's directory and name, which are not set here, play no part in these
        // rows.
        rs.opt.modified_only = rs.opt.time = rs.opt.date = rs.opt.log = false;
        std::strcpy(rs.walk.source_dir, "C:\\DATA");
    }
};

TEST_P(SelectEntry, Decides) {
    const Case& c = GetParam();
    rs.opt.modified_only = c.switches.modified_only;
    rs.opt.time = c.switches.time;
    rs.opt.date = c.switches.date;
    rs.opt.after_time = c.switches.after_time;
    rs.opt.after_date = c.switches.after_date;
    rs.walk.found_entry.attributes = c.attributes;
    rs.walk.found_entry.write_date = c.write_date;
    rs.walk.found_entry.write_time = c.write_time;
    std::strcpy(rs.walk.found_entry.name, c.name);
    rs.walk.found_entry.name_length = static_cast<uint8_t>(std::strlen(c.name));
    // Starts at the opposite of the expected outcome, so select_entry has to write the flag
    // itself; a value it left alone would fail the row.
    rs.walk.entry_selected = !c.selected;
    select_entry();
    EXPECT_EQ(rs.walk.entry_selected, c.selected ? 1 : 0) << c.title;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.title;
}

// The title becomes part of the test name. GoogleTest requires those names to be unique within the
// suite and free of spaces and punctuation, so a new row needs a title that stays distinct after
// case_name has converted it.
INSTANTIATE_TEST_SUITE_P(Table, SelectEntry, ::testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& i) { return case_name(i.param.title); });

struct LogCase {
    const char* title;       // what the row shows
    uint8_t opt_log;         // /L still in force
    const char* log_dir;     // directory of the log
    const char* log_name;    // name of the log
    const char* source_dir;  // directory being walked
    const char* name;        // entry name
    bool selected;           // expected outcome
};

// An entry is dropped when drive, directory and name all agree with the log's; a difference in one
// of them keeps it. D:\LOGS and C:\LOGS share a path but not a drive, so RUN.LOG is kept there.
// With opt_log 0 even a full match is kept. The long name shows that the comparison is not bound
// to eight-dot-three length.
const LogCase log_cases[] = {
    {"the log in its own directory", 1, "C:\\", "VELDAR.LOG", "C:\\", "VELDAR.LOG", false},
    {"same name in another directory", 1, "C:\\", "VELDAR.LOG", "C:\\SUB", "VELDAR.LOG", true},
    {"same path on another drive", 1, "D:\\LOGS", "RUN.LOG", "C:\\LOGS", "RUN.LOG", true},
    {"a deeper log directory", 1, "C:\\A\\LOGS", "RUN.LOG", "C:\\A\\LOGS", "RUN.LOG", false},
    {"parent of the log directory", 1, "C:\\A\\LOGS", "RUN.LOG", "C:\\A", "RUN.LOG", true},
    {"another file beside the log", 1, "C:\\", "VELDAR.LOG", "C:\\", "OTHER.LOG", true},
    {"logging stopped", 0, "C:\\", "VELDAR.LOG", "C:\\", "VELDAR.LOG", true},
    {"a long log name", 1, "C:\\", "A LOG NAME LONGER THAN EIGHT DOT THREE.TXT", "C:\\",
     "A LOG NAME LONGER THAN EIGHT DOT THREE.TXT", false},
};

// Has no SetUp of its own; the test body puts the shared run state in order.
class SelectLogFile : public ::testing::TestWithParam<LogCase> {};

TEST_P(SelectLogFile, SkipsOnlyTheLogItself) {
    const LogCase& c = GetParam();
    // Clears the date, time and name length as well. With /M, /T and /D off below, the log rule is
    // what separates the rows.
    std::memset(&rs.walk.found_entry, 0, sizeof rs.walk.found_entry);
    rs.walk.entry_is_empty_dir = false;
    rs.opt.modified_only = rs.opt.time = rs.opt.date = false;
    rs.walk.found_entry.attributes = ATTR_ARCHIVE;
    rs.opt.log = c.opt_log;
    std::strcpy(rs.log.dir, c.log_dir);
    std::strcpy(rs.log.name, c.log_name);
    std::strcpy(rs.walk.source_dir, c.source_dir);
    std::strcpy(rs.walk.found_entry.name, c.name);
    select_entry();
    EXPECT_EQ(rs.walk.entry_selected, c.selected ? 1 : 0) << c.title;
}

void PrintTo(const LogCase& c, std::ostream* os) {
    *os << c.title;
}

// Reuses the prefix Table; the suite name keeps these tests apart from those of SelectEntry.
INSTANTIATE_TEST_SUITE_P(Table, SelectLogFile, ::testing::ValuesIn(log_cases),
                         [](const testing::TestParamInfo<LogCase>& i) { return case_name(i.param.title); });

// An empty-directory entry stands for its directory and carries no file data
// of its own: whatever a previous search left in found_entry does not count.
// A full run records it; a run limited by /M, /T or /D leaves it out.
TEST(SelectEmptyDirectory, RecordedByFullRunsOnly) {
    // Builds an entry that the file rules would drop on several counts: the swap file's name, also
    // the log's name in the log's directory, no archive bit, and a date and time before both
    // limits. If any of these were consulted for an empty directory, the first row could not come
    // out selected.
    std::memset(&rs.walk.found_entry, 0, sizeof rs.walk.found_entry);
    std::strcpy(rs.walk.found_entry.name, "KESTRAN.DAT");
    rs.walk.found_entry.attributes = 0;
    rs.walk.found_entry.write_date = packed_date(1980, 1, 1);
    rs.opt.log = true;
    std::strcpy(rs.log.dir, "C:\\E");
    std::strcpy(rs.log.name, "KESTRAN.DAT");
    std::strcpy(rs.walk.source_dir, "C:\\E");
    // Both limits stay set through all rows; the flags in a row decide whether they apply.
    rs.opt.after_time = NOON;
    rs.opt.after_date = DAY;
    // The first row is the full run and the one case that records the directory. The next three
    // turn on one switch at a time, and the last turns on all three.
    struct Row {
        uint8_t modified_only, time, date, selected;
    } rows[] = {{0, 0, 0, 1}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 1, 1, 0}};
    for (const Row& row : rows) {
        // Shows the flags as decimal digits in a failure message: /M alone is 100, /T alone is 10,
        // /D alone is 1, and all three give 111.
        SCOPED_TRACE(int(row.modified_only) * 100 + row.time * 10 + row.date);
        rs.opt.modified_only = row.modified_only;
        rs.opt.time = row.time;
        rs.opt.date = row.date;
        // Set again for each row, because the second half of the loop clears it.
        rs.walk.entry_is_empty_dir = true;
        select_entry();
        EXPECT_EQ(rs.walk.entry_selected, row.selected);
        // The same found_entry as a file is judged, and dropped, by the rules.
        rs.walk.entry_is_empty_dir = false;
        select_entry();
        EXPECT_EQ(rs.walk.entry_selected, 0);
    }
    // The run state is shared with whatever test runs next in this process, so the switches are
    // turned off again.
    rs.opt.modified_only = rs.opt.time = rs.opt.date = rs.opt.log = false;
}

}  // namespace
