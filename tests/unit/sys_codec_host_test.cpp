// The host codec on real host files: the attributes a file reads as (the
// same through a path and through a descriptor), packed dates and times, and
// the folder walk that never follows a symbolic link.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "sys/codec/dosattrib.h"
#include "sys/codec/folder_walk.h"
#include "sys/codec/host_attributes.h"
#include "sys/codec/packed_time.h"

namespace fs = std::filesystem;

namespace {

// A scratch folder, removed with everything in it at the end of the test.
class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/veldar-codec-XXXXXX";
        // mkdtemp writes the real name over the X's, so the pattern has to be a writable array and
        // not a literal. A failed assertion here keeps the test body from running, as dir_ is not
        // set yet.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The error_code form reports trouble here instead of throwing, so a failed removal cannot
        // abort the test run during teardown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Makes file name (writable or not) holding "hello"; its path.
    std::string file(const std::string& name, bool writable = true) {
        std::string path = dir_ + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(write(fd, "hello", 5), 5);
        close(fd);
        // The mode is taken away only once the content is in. chmod is not subject to the umask,
        // so the file ends up with exactly 0444.
        if (!writable) chmod(path.c_str(), 0444);
        return path;
    }
    // Finds out by trying whether the scratch file system takes user xattrs, then removes the
    // probe so that the folder holds only what the test puts there.
    bool xattrs_kept() {
        std::string probe = file(".probe");
        bool kept = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
        unlink(probe.c_str());
        return kept;
    }
    // An absolute path without a trailing slash; names are joined to it with "/".
    std::string dir_;
};

struct ReadCase {
    const char* name;
    const char* value;  // user.DOSATTRIB as stored; null for none
    // Given explicitly because some values hold NUL bytes, where strlen would stop early.
    size_t value_size;
    bool writable;
    const char* stamp;  // "match" for the file's own stamp, another text, or null for none
    uint16_t bits;
};

using HostAttributes = ScratchFolder;

TEST_F(HostAttributes, ReadTheSameThroughAPathAndADescriptor) {
    if (!xattrs_kept()) GTEST_SKIP() << "the scratch file system keeps no user xattrs";
    // The names matter as much as the values: with no usable value a dot-name reads as hidden, but
    // ".shown" with "0x0" does not, since a readable value wins. In ".v5" the word 0x11 lets the
    // attribute word 0x06 count, giving hidden (2) and system (4); in ".v5none" that first word is
    // 0, so 0x06 is ignored and the defaults apply.
    const ReadCase cases[] = {
        {"PLAIN.TXT", nullptr, 0, true, nullptr, DOS_ARCHIVE},
        {".dot", nullptr, 0, true, nullptr, DOS_ARCHIVE | DOS_HIDDEN},
        {"RO.TXT", nullptr, 0, false, nullptr, DOS_ARCHIVE | DOS_READ_ONLY},
        {".words", "hidden", 6, true, nullptr, DOS_ARCHIVE | DOS_HIDDEN},
        {".badhex", "0xZZ", 4, true, nullptr, DOS_ARCHIVE | DOS_HIDDEN},
        {".shown", "0x0", 3, true, nullptr, 0},
        {"SYS.TXT", "0x24", 4, true, nullptr, DOS_SYSTEM | DOS_ARCHIVE},
        // The read-only bit is the mode's, whatever the value says.
        {"RONLY.TXT", "0x1", 3, true, nullptr, 0},
        {"NUL.TXT", "0x2\0", 4, true, nullptr, DOS_HIDDEN},
        // A version 5 record with its attribute word valid, and one without.
        {".v5", "\0\0\5\0\5\0\0\0\x11\0\0\0\x06\0\0\0", 16, true, nullptr, DOS_HIDDEN | DOS_SYSTEM},
        {".v5none", "\0\0\5\0\5\0\0\0\0\0\0\0\x06\0\0\0", 16, true, nullptr, DOS_ARCHIVE | DOS_HIDDEN},
        // A clear archive bit holds while the stamp matches the file.
        {"KEPT.TXT", "0x0", 3, true, "match", 0},
        {"EDITED.TXT", "0x0", 3, true, "5 1.000000000", DOS_ARCHIVE},
        {"SETA.TXT", "0x20", 4, true, "5 1.000000000", DOS_ARCHIVE},
    };
    for (const ReadCase& c : cases) {
        std::string path = file(c.name);
        if (c.value) {
            ASSERT_EQ(setxattr(path.c_str(), DOSATTRIB_XATTR, c.value, c.value_size, 0), 0) << c.name;
        }
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (c.stamp) {
            // The 5 is the length of "hello", which file() writes. The time comes from the stat
            // above, and setting xattrs leaves the modification time alone, so the stamp still
            // matches at the read. "5 1.000000000" has the right size but another time, which
            // brings the archive bit back.
            std::string stamp = std::string(c.stamp) == "match" ? archive_stamp_text(5, st.st_mtim) : c.stamp;
            ASSERT_EQ(setxattr(path.c_str(), ARCHIVED_XATTR, stamp.data(), stamp.size(), 0), 0) << c.name;
        }
        // Comes after the xattrs, because an ordinary user needs write permission on a file to set
        // user xattrs on it.
        if (!c.writable) chmod(path.c_str(), 0444);
        // Read again so that st carries the 0444 mode for the read-only case.
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(host_attributes_read(HostFile{path.c_str(), -1}, st, c.name), c.bits) << c.name;
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(host_attributes_read(HostFile{nullptr, fd}, st, c.name), c.bits) << c.name << " by descriptor";
        close(fd);
    }
}

// Packed dates and times are local: the cases are read in UTC.
class PackedTimes : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        // Copied now, as the setenv below may invalidate the string that getenv returned.
        if (tz) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Tells a TZ that was unset from one that was set but empty, so that TearDown restores the
    // right one.
    bool had_tz_ = false;
    std::string old_tz_;
};

// Year since 1980 from bit 9, month from bit 5, day in the low five bits: 2021-03-04 is 41 << 9 |
// 3 << 5 | 4 = 0x5264. Nothing is range-checked, which lets the cases below build month 13 or day
// 0.
constexpr uint16_t date_of(int year, int month, int day) {
    return uint16_t((year - 1980) << 9 | month << 5 | day);
}
// Hour from bit 11, minute from bit 5, seconds halved: 05:06:08 is 5 << 11 | 6 << 5 | 4 = 0x28C4.
// An odd second is lost in the halving.
constexpr uint16_t time_of(int hour, int minute, int second) {
    return uint16_t(hour << 11 | minute << 5 | second / 2);
}

// Seven bits of year reach 1980 + 127 = 2107. Times outside the range become its first or last
// moment as a whole, so 2108 gives 23:59:58 on the last day and not just a capped year.
TEST_F(PackedTimes, PackClampsToTheRangeTheFormHolds) {
    const struct {
        int64_t seconds;
        uint16_t date, time;
    } cases[] = {
        {1614834368, date_of(2021, 3, 4), time_of(5, 6, 8)},
        {1614834369, date_of(2021, 3, 4), time_of(5, 6, 8)},  // odd seconds fall to the even one below
        {315532800, date_of(1980, 1, 1), 0},
        {315532799, date_of(1980, 1, 1), 0},  // before 1980
        {-1, date_of(1980, 1, 1), 0},
        {4354819198, date_of(2107, 12, 31), time_of(23, 59, 58)},
        {4354819200, date_of(2107, 12, 31), time_of(23, 59, 58)},  // 2108
    };
    for (const auto& c : cases) {
        PackedTime p = packed_time_of(c.seconds);
        EXPECT_EQ(p.date, c.date) << c.seconds;
        EXPECT_EQ(p.time_of_day, c.time) << c.seconds;
    }
}

// The fields can hold more than a calendar has, so each limit gets a case. 2000 and 2100 together
// check the century rule: only the first is a leap year.
TEST_F(PackedTimes, UnpackRefusesWhatNamesNoRealTime) {
    const struct {
        uint16_t date, time;
        bool real;
        time_t seconds;
    } cases[] = {
        {date_of(2021, 3, 4), time_of(5, 6, 8), true, 1614834368},
        {date_of(2000, 2, 29), 0, true, 951782400},
        {date_of(2021, 2, 29), 0, false, 0},
        {date_of(2100, 2, 29), 0, false, 0},
        {date_of(2021, 2, 31), 0, false, 0},
        {date_of(2021, 4, 31), 0, false, 0},
        {date_of(2021, 13, 1), 0, false, 0},
        {date_of(2021, 0, 1), 0, false, 0},
        {date_of(2021, 1, 0), 0, false, 0},
        {date_of(2021, 1, 1), time_of(24, 0, 0), false, 0},
        {date_of(2021, 1, 1), time_of(0, 60, 0), false, 0},
        {date_of(2021, 1, 1), uint16_t(30), false, 0},  // 60 seconds
    };
    for (const auto& c : cases) {
        time_t t = 0;
        EXPECT_EQ(packed_to_time(c.date, c.time, &t), c.real)
            << packed_date_text(c.date) << " " << packed_time_text(c.time);
        // The output is compared only on success; what a refusal leaves in t is not tested.
        if (c.real) {
            EXPECT_EQ(t, c.seconds);
        }
    }
    EXPECT_EQ(packed_date_text(date_of(2021, 3, 4)), "2021-03-04");
    EXPECT_EQ(packed_time_text(time_of(5, 6, 8)), "05:06:08");
}

using FolderWalk = ScratchFolder;

TEST_F(FolderWalk, NeverThroughASymbolicLink) {
    int root = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
    fs::create_directories(dir_ + "/A/B");
    fs::create_directory(dir_ + "/outside");
    // The link leads to a real folder, so a walk that followed it would succeed; the refusal can
    // only come from its being a link.
    fs::create_directory_symlink(dir_ + "/outside", dir_ + "/A/LINK");
    file("A/FILE");
    const struct {
        const char* dir;
        bool create;
        const char* why;  // the end of the reason; null when it opens
    } cases[] = {
        {"", false, nullptr},
        {"A\\B", false, nullptr},
        {"A\\LINK", false, "A/LINK is a symbolic link"},
        {"A\\LINK\\NEW", true, "A/LINK is a symbolic link"},
        {"A\\FILE\\X", false, "A/FILE is not a folder"},
        {"A\\MISSING", false, "A/MISSING: No such file or directory"},
    };
    for (const auto& c : cases) {
        std::string why;
        int fd = open_folder_below(root, c.dir, c.create, &why);
        if (!c.why) {
            EXPECT_GE(fd, 0) << c.dir << ": " << why;
        } else {
            EXPECT_LT(fd, 0) << c.dir;
            EXPECT_EQ(why, c.why) << c.dir;
        }
        if (fd >= 0) close(fd);
    }
    // The case with create set must not have made NEW on the far side of the link.
    EXPECT_FALSE(fs::exists(dir_ + "/outside/NEW"));

    bool made = false;
    std::string why;
    int fd = open_folder_below(root, "A\\C\\D", true, &why, &made);
    EXPECT_GE(fd, 0) << why;
    EXPECT_TRUE(made);
    if (fd >= 0) close(fd);
    // The same walk again finds every folder there. made still holds true from the first call, so
    // the walk has to set it to false itself.
    fd = open_folder_below(root, "A\\C\\D", true, &why, &made);
    EXPECT_GE(fd, 0) << why;
    EXPECT_FALSE(made);
    if (fd >= 0) close(fd);
    close(root);
}

TEST_F(FolderWalk, AChainMovesBetweenDeepFolders) {
    int root = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
    // Deeper than the levels a chain keeps open between, on two branches.
    std::string deep;
    for (int i = 0; i < 600; i++) deep += (i ? "\\" : "") + std::string("d");
    FolderChain chain(root);
    std::string why;
    // The order makes the chain move to a sibling, then far up, then back down. The first 401
    // characters are 201 names and 200 separators, so Z hangs at level 201 of 600, and the last X
    // already exists.
    for (const std::string& dir : {deep + "\\X", deep + "\\Y", deep.substr(0, 401) + "\\Z", deep + "\\X"}) {
        int fd = chain.open(dir, true, &why);
        ASSERT_GE(fd, 0) << why;
        struct stat here, there;
        ASSERT_EQ(fstat(fd, &here), 0);
        std::string host = dir_ + "/" + dir;
        for (char& ch : host)
            if (ch == '\\') ch = '/';
        ASSERT_EQ(stat(host.c_str(), &there), 0);
        // The same inode as by the full path shows that the chain ended in the right folder after
        // each move.
        EXPECT_EQ(here.st_ino, there.st_ino);
        close(fd);
    }
    close(root);
}

TEST_F(FolderWalk, NamesOfAFolderSortedWithoutTheDots) {
    fs::create_directory(dir_ + "/sub");
    for (const char* name : {"b", ".hidden", "A", "c"}) file(std::string("sub/") + name);
    fs::create_directory(dir_ + "/sub/d");
    const std::vector<std::string> expected = {".hidden", "A", "b", "c", "d"};
    int fd = open((dir_ + "/sub").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // Twice through one descriptor: the listing leaves it as it was.
    for (int round = 0; round < 2; round++) {
        // The stale entry shows that the list is replaced, not added to.
        std::vector<std::string> names = {"left over"};
        EXPECT_TRUE(folder_entry_names(fd, &names));
        EXPECT_EQ(names, expected);
    }
    struct stat st;
    // The descriptor must still be open after both listings, as closing it stays with the caller.
    EXPECT_EQ(fstat(fd, &st), 0);
    close(fd);
    std::vector<std::string> names;
    EXPECT_TRUE(folder_entry_names(dir_ + "/sub", &names));
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(folder_entry_names(dir_ + "/sub/d", &names));
    // names held five entries before this call, so an empty folder has to clear it.
    EXPECT_TRUE(names.empty());
    errno = 0;
    EXPECT_FALSE(folder_entry_names(dir_ + "/missing", &names));
    EXPECT_EQ(errno, ENOENT);
    // A is a regular file, which fails with a different errno from a missing path.
    EXPECT_FALSE(folder_entry_names(dir_ + "/sub/A", &names));
    EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
