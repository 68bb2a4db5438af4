// The machine profile: its grammar, its errors, and the embedded machine.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include <sys/stat.h>

#include "case_names.h"
#include "sys_test_machine.h"

namespace {

// Writes small machine profiles into a scratch directory and checks what is made of them.
// profile_parse either fills a MachineProfile or returns false with an error of the form
// FILE:LINE: KEY: reason, and most of the tests compare those two outcomes directly. The others
// start the machine from a profile and look at its drives and directories; there a mistake in the
// profile ends the process with code 4. Files, and the home directory where "~" or the embedded
// machine needs one, are set up before the parse or start that uses them.
struct ProfileErrorCase {
    const char* name;
    const char* text;
    const char* report;  // expected after "FILE:"
};

const ProfileErrorCase error_cases[] = {
    {"unknown section", "[drives]\n", "1: [drives]: unknown section"},
    {"unknown key", "[machine]\ncolour = blue\n", "2: colour: unknown key in [machine]"},
    {"key before any section", "version = 20.11\n", "1: version: comes before any section"},
    {"bad version", "[machine]\nversion = 20\n", "2: version: \"20\" is not MAJOR.MINOR"},
    {"bad drive letter", "[machine]\ndefault_drive = 7\n", "2: default_drive: \"7\" is not a drive letter"},
    {"default drive not named", "[machine]\ndefault_drive = Q\n[drive C]\npath = .\n",
     "2: default_drive: drive Q is not in the profile"},
    {"bad drive type", "[drive C]\ntype = floppy\npath = .\n", "2: type: \"floppy\" is not fixed, diskette or network"},
    {"drive without path", "[drive C]\ntype = fixed\n", "1: path: missing in [drive C]"},
    {"bad capacity", "[drive C]\npath = .\ncapacity = lots\n", "3: capacity: \"lots\" is not a number of bytes"},
    {"bad read_only", "[drive C]\npath = .\nread_only = maybe\n", "3: read_only: \"maybe\" is not yes or no"},
    {"current on a diskette", "[drive A]\ntype = diskette\npath = bay\ncurrent = x\n", "4: current: a diskette"},
    {"key given twice", "[drive C]\npath = .\npath = ..\n", "3: path: given twice"},
    {"drive named twice", "[drive C]\npath = .\n[drive c]\npath = .\n", "3: [drive c]: drive named twice"},
    {"bad date order", "[country]\ndate_order = DDD\n", "2: date_order: \"DDD\" is not MDY, DMY or YMD"},
    {"long separator", "[country]\ndate_separator = --\n", "2: date_separator: \"--\" is not one character"},
    {"bad code page", "[country]\ncode_page = 1252\n", "2: code_page: \"1252\" is not 437, 850 or 932"},
    {"fail with too few words", "[faults]\nfail = write * 1\n", "2: fail: expected OP PATH N CODE"},
    {"fail with bad range", "[faults]\nfail = write * 4-2 29\n", "2: fail: \"4-2\" is not N, N-, N-M or *"},
    {"fail with code 0", "[faults]\nfail = write * 1 0\n", "2: fail: \"0\" is not a result code"},
    {"short with bad count", "[faults]\nshort = write * 1 70000\n", "2: short: \"70000\" is not a byte count"},
    {"break of 0", "[faults]\nbreak = 0\n", "2: break: \"0\" is not a call number"},
    {"eject of a drive not named", "[faults]\neject = A 1\n", "2: eject: drive A is not in the profile"},
    {"not a key line", "[machine]\njust words\n", "2: just words: not a key = value line"},
    {"home of another user", "[machine]\nprograms = ~bob/bin\n", "2: programs: \"~bob/bin\": only ~ and ~/"},
};

class ProfileErrors : public testing::TestWithParam<ProfileErrorCase> {};

// The file name and the report are compared separately. The first check takes the error up to its
// first colon, so it relies on a scratch path without one; the second skips that part and compares
// only as many characters as the row gives.
TEST_P(ProfileErrors, NameFileLineAndKey) {
    ScratchMachine m;
    m.put("machine.ini", GetParam().text);
    MachineProfile p;
    std::string error;
    EXPECT_FALSE(profile_parse(m.host("machine.ini"), &p, &error));
    EXPECT_EQ(error.substr(0, error.find(':') + 1), m.host("machine.ini") + ":");
    EXPECT_EQ(error.substr(m.host("machine.ini").size() + 1, strlen(GetParam().report)), GetParam().report) << error;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ProfileErrorCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const ProfileErrorCase& c, std::ostream* os) {
    *os << c.name;
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique, so
// the row's words go through case_name and two rows must not share a name.
INSTANTIATE_TEST_SUITE_P(Table, ProfileErrors, testing::ValuesIn(error_cases),
                         [](const testing::TestParamInfo<ProfileErrorCase>& i) { return case_name(i.param.name); });

TEST(Profile, ValuesCommentsCaseAndRelativePaths) {
    ScratchMachine m;
    // Has to be in force during the parse, since "~/trace.txt" is expected to come out below this
    // directory.
    HomeFor home(m.host("home"));
    m.dir("home/bays");
    m.dir("data");
    // default_drive names D before the [DRIVE d] section appears, so whether the drive exists can
    // be judged only once the later sections are read. Relative paths are taken from the directory
    // of the profile: "./bin" becomes the scratch directory's "bin".
    m.put("machine.ini",
          "; a comment line\n"
          "# another\n"
          "[Machine]                 ; trailing comment\n"
          "VERSION = 4.30            ; what the version query reports\n"
          "default_drive = d:\n"
          "programs = ./bin\n"
          "trace = ~/trace.txt\n"
          "[country]\n"
          "date_order = dmy\n"
          "date_separator = space\n"
          "time_separator = .\n"
          "code_page = 850\n"
          "[DRIVE d]\n"
          "type = fixed\n"
          "path = data\n"
          "capacity = 5000000\n"
          "read_only = yes\n"
          "[drive A]\n"
          "type = diskette\n"
          "path = ~/bays/a\n"
          "[faults]\n"
          "fail = open C:\\My Dir\\*.TXT 2- 29\n"
          "short = write * * 10\n"
          "break = 7\n"
          "eject = a 3\n");
    MachineProfile p;
    std::string error;
    ASSERT_TRUE(profile_parse(m.host("machine.ini"), &p, &error)) << error;
    // The shift binds tighter than the or, so this is 0x0400 | 0x1E = 0x041E.
    EXPECT_EQ(p.version, 4 << 8 | 30);
    // Drive numbers count from A = 1, so D is 4. The drives array counts from 0, and the same
    // drive is drives[3] below.
    EXPECT_EQ(p.default_drive, 4);
    EXPECT_EQ(p.programs_dir, m.host("bin"));
    EXPECT_EQ(p.trace_file, m.host("home/trace.txt"));
    // The position, from 0, in the order MDY, DMY, YMD.
    EXPECT_EQ(p.date_order, 1);
    // The word "space" in the profile stands for a single blank.
    EXPECT_EQ(p.date_separator, " ");
    EXPECT_EQ(p.time_separator, ".");
    EXPECT_EQ(p.code_page, 850);
    EXPECT_EQ(p.drives[3].type, DRIVE_FIXED);
    EXPECT_EQ(p.drives[3].host_path, m.host("data"));
    EXPECT_TRUE(p.drives[3].has_capacity);
    EXPECT_EQ(p.drives[3].capacity, 5000000u);
    EXPECT_TRUE(p.drives[3].read_only);
    EXPECT_EQ(p.drives[0].type, DRIVE_DISKETTE);
    EXPECT_EQ(p.drives[0].host_path, m.host("home/bays/a"));
    // C has no section here, and its slot stays at DRIVE_NONE rather than taking over some
    // default.
    EXPECT_EQ(p.drives[2].type, DRIVE_NONE);
    // The fail and short lines go into one list in file order and are told apart by is_short. The
    // break and eject lines have fields of their own.
    ASSERT_EQ(p.faults.size(), 2u);
    EXPECT_EQ(p.faults[0].op, "open");
    // The path may contain blanks: the operation is the first word, the range and the code are the
    // last two, and what lies between is the path.
    EXPECT_EQ(p.faults[0].path, "C:\\My Dir\\*.TXT");
    EXPECT_EQ(p.faults[0].first, 2u);
    // "2-" has no upper end, which is stored as the largest 32-bit value.
    EXPECT_EQ(p.faults[0].last, UINT32_MAX);
    EXPECT_EQ(p.faults[0].value, 29);
    EXPECT_TRUE(p.faults[1].is_short);
    // For a short entry the value is a byte count; for a fail entry, as above, it is the result
    // code.
    EXPECT_EQ(p.faults[1].value, 10);
    EXPECT_EQ(p.break_at, 7u);
    // Kept as a capital letter even though the profile says "a", unlike default_drive, which is a
    // number.
    EXPECT_EQ(p.eject_drive, 'A');
    EXPECT_EQ(p.eject_after, 3u);
}

TEST(Profile, FaultRangesOfN) {
    struct Case {
        const char* n;
        uint32_t first, last;
    } cases[] = {{"3", 3, 3}, {"3-", 3, UINT32_MAX}, {"2-4", 2, 4}, {"*", 1, UINT32_MAX}};
    // A single number is a range of one call, so "3" gives 3 to 3. "*" starts at 1, not 0, because
    // calls are counted from 1.
    for (const Case& c : cases) {
        ScratchMachine m;
        m.put("machine.ini", std::string("[faults]\nfail = read * ") + c.n + " 30\n");
        MachineProfile p;
        std::string error;
        ASSERT_TRUE(profile_parse(m.host("machine.ini"), &p, &error)) << c.n << ": " << error;
        EXPECT_EQ(p.faults[0].first, c.first) << c.n;
        EXPECT_EQ(p.faults[0].last, c.last) << c.n;
    }
}

TEST(Profile, FaultWordsMaySeparateByAnyWhiteSpace) {
    // Vertical tab and form feed between the words once made the reader look
    // for word starts that were not there.
    struct Case {
        const char* name;
        const char* line;
        const char* path;
    } cases[] = {
        {"vertical tabs", "fail =\vopen\vC:\\A\v1\v2", "C:\\A"},
        {"form feeds", "short = read\fC:\\My Dir\\B\f2-\f10", "C:\\My Dir\\B"},
        {"mixed", "fail = write \t\v C:\\C \f * \v 29", "C:\\C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchMachine m;
        m.put("machine.ini", std::string("[faults]\n") + c.line + "\n");
        MachineProfile p;
        std::string error;
        ASSERT_TRUE(profile_parse(m.host("machine.ini"), &p, &error)) << error;
        ASSERT_EQ(p.faults.size(), 1u);
        // The separators on both sides of the path are dropped while a blank inside it stays, as
        // in "C:\My Dir\B".
        EXPECT_EQ(p.faults[0].path, c.path);
    }
    ScratchMachine m;
    // A run of separators counts as one, so this line has two words and not empty ones in between.
    // It must be refused for having too few.
    m.put("machine.ini", "[faults]\nfail = open\v\v\v1\n");
    MachineProfile p;
    std::string error;
    EXPECT_FALSE(profile_parse(m.host("machine.ini"), &p, &error));
    EXPECT_NE(error.find(":2: fail: expected OP PATH N CODE"), std::string::npos) << error;
}

TEST(Profile, OnlyARegularFileIsRead) {
    ScratchMachine m;
    // Opening a FIFO for reading normally waits for a writer, so a reader that did not look at the
    // file type first could hang here.
    ASSERT_EQ(mkfifo(m.host("fifo.ini").c_str(), 0600), 0);
    m.dir("dir.ini");
    // file, the reason given
    const char* const rows[][2] = {{"fifo.ini", "(it is no regular file)"},
                                   {"dir.ini", "(Is a directory)"},
                                   {"missing.ini", "(No such file or directory)"}};
    for (const auto& row : rows) {
        MachineProfile p;
        std::string error;
        EXPECT_FALSE(profile_parse(m.host(row[0]), &p, &error));
        // No line is to blame, so the number is 0, and VELDAR_MACHINE stands where a key would,
        // even though the path came in as an argument.
        EXPECT_EQ(error, m.host(row[0]) + ":0: VELDAR_MACHINE: the machine profile cannot be read " + row[1]);
    }
}

TEST(Profile, DefaultDriveIsCOrTheFirstNamed) {
    ScratchMachine m;
    m.dir("s");
    m.put("machine.ini", "[drive S]\npath = s\n[drive T]\npath = s\n");
    MachineProfile p;
    std::string error;
    ASSERT_TRUE(profile_parse(m.host("machine.ini"), &p, &error)) << error;
    // S is the nineteenth letter with A as 1. It comes before T both in the file and in the
    // alphabet, so this does not tell which of the two orders decides.
    EXPECT_EQ(p.default_drive, 19);
}

TEST(ProfileDeathTest, AMistakeEndsTheProcessWithCode4) {
    // In this style the child runs the test binary afresh and repeats the test up to the
    // EXPECT_EXIT, instead of going on from a fork of a process that may have threads.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    ScratchMachine m;
    m.put("machine.ini", "[machine]\nversion = x\n");
    SysState s = {};
    std::string file = m.host("machine.ini");
    // The pattern is searched for in the child's standard error, so the part after the file name
    // is enough.
    EXPECT_EXIT(sys_start_with_profile(&s, file.c_str(), "/proc/self/exe"), testing::ExitedWithCode(4),
                ":2: version: ");
}

TEST(ProfileDeathTest, ACurrentDirectoryThatIsNotThereEndsTheProcess) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    ScratchMachine m;
    m.dir("c/Projects");
    m.put("machine.ini", "[drive C]\npath = c\ncurrent = \\nothere\n");
    SysState s = {};
    std::string file = m.host("machine.ini");
    EXPECT_EXIT(sys_start_with_profile(&s, file.c_str(), "/proc/self/exe"), testing::ExitedWithCode(4),
                ":3: current: ");
}

TEST(Profile, CurrentIsFoundWhateverItsCase) {
    ScratchMachine m;
    m.dir("c/Projects/Sub");
    m.start("[drive C]\npath = c\ncurrent = \\PROJECTS\\sub\n");
    char buf[280];
    // Drive 3 is C. The answer has neither the drive nor a leading backslash, and it carries the
    // spelling on disk: "\PROJECTS\sub" comes back as "Projects\Sub".
    sys_query_current_dir(3, buf, sizeof buf);
    EXPECT_EQ(m.state.last_result, 0);
    EXPECT_STREQ(buf, "Projects\\Sub");
}

TEST(Profile, EmbeddedMachine) {
    ScratchMachine m;
    m.dir("home");
    // Must come before the start, because the embedded machine puts its drives below the home
    // directory.
    HomeFor home(m.host("home"));
    // A null profile path selects the embedded machine.
    sys_start_with_profile(&m.state, nullptr, "/proc/self/exe");
    EXPECT_EQ(sys_query_current_disk(), 3);
    // D: is created when it is first used, the bays' parent too, never a bay.
    EXPECT_FALSE(m.exists("home/.veldar/drive_d"));
    FsAllocation a;
    // Asking for the allocation of drive 4, D, already counts as first use and creates its
    // directory.
    sys_query_fs_info(4, FS_INFO_ALLOCATION, &a, sizeof a);
    EXPECT_EQ(m.state.last_result, 0);
    EXPECT_TRUE(m.exists("home/.veldar/drive_d"));
    // The bay has no directory, which reads as a drive without a diskette: the open fails with
    // ERROR_NOT_READY and must not create the directory. Only the result code matters, so the
    // handle is dropped.
    uint16_t h = sys_open("A:", OPEN_EXISTING, 0, OPEN_MODE_PROBE_SOURCE, 0);
    EXPECT_EQ(m.state.last_result, ERROR_NOT_READY);
    (void)h;
    EXPECT_TRUE(m.exists("home/.veldar"));
    EXPECT_FALSE(m.exists("home/.veldar/drive_a"));
    // C: is the home directory, Z: the host's root.
    char name[260];
    m.put("home/notes.txt", "x");
    // The name is asked for in capitals and comes back as the host spells it.
    sys_query_path_info("C:\\NOTES.TXT", PATH_INFO_FULL_NAME, name, sizeof name);
    EXPECT_STREQ(name, "C:\\notes.txt");
    // The host path is used as it is, so this also shows that forward slashes are accepted after
    // the drive letter.
    std::string z = "Z:" + m.host("home/notes.txt");
    FoundEntry e;
    sys_find_first(z.c_str(), SEARCH_FILES, &e);
    EXPECT_EQ(m.state.last_result, 0);
    // E and X, two letters the embedded machine does not have.
    for (uint16_t d : {5, 24}) {
        sys_select_disk(d);
        EXPECT_EQ(m.state.last_result, ERROR_INVALID_DRIVE) << d;
    }
}

TEST(Profile, BaysAreNeverAtHostFolders) {
    ScratchMachine m;
    HomeFor home(m.host("me"));
    m.dir("me");
    m.dir("tools/bin");
    // It makes homes/me a second name for the home directory, which a comparison of the written
    // paths alone would miss.
    symlink(m.host("").c_str(), m.host("homes").c_str());  // a link on the way to a bay is resolved
    struct Case {
        const char* lines;    // the profile below [drive A] (or a whole drive section)
        const char* problem;  // why path= is refused; "" when it is not
    } cases[] = {
        {"type = diskette\npath = /\n", "the root directory"},
        {"type = diskette\npath = ~\n", "the home directory"},
        {"type = diskette\npath = homes/me\n", "the home directory"},
        {"type = diskette\npath = .\n", "a folder that holds the machine profile"},
        {"type = diskette\npath = tools\n", "a folder that holds the programs directory"},
        {"type = diskette\npath = ~/bays/a\n", ""},
        {"type = diskette\npath = tools/bay\n", ""},
        {"type = fixed\npath = /\n", ""},  // the command writes only its own \VELDAR there
    };
    // Each round overwrites the same profile. A folder above the programs directory is refused,
    // while tools/bay, which lies beside it, is accepted. The rule is for diskettes only, so a
    // fixed drive may sit at the root.
    for (const Case& c : cases) {
        m.put("machine.ini", std::string("[machine]\nprograms = tools/bin\n[drive A]\n") + c.lines);
        MachineProfile p;
        std::string error;
        bool ok = profile_parse(m.host("machine.ini"), &p, &error);
        if (!*c.problem) {
            EXPECT_TRUE(ok) << c.lines << error;
            continue;
        }
        EXPECT_FALSE(ok) << c.lines;
        std::string head = m.host("machine.ini") + ":5: path: \"";
        std::string tail = "\" is " + std::string(c.problem) + ", never a diskette bay";
        EXPECT_EQ(error.substr(0, head.size()), head) << error;
        // Ends the test before the next line, where a shorter error would make the unsigned
        // subtraction wrap and substr throw. The text between head and tail, the quoted path, is
        // left unchecked.
        ASSERT_GE(error.size(), tail.size()) << error;
        EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << error;
    }
}

}  // namespace
