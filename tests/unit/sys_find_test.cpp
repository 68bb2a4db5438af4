// Directory searches: wildcards, order, what is never listed, result codes,
// and the entry record.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "sys_test_machine.h"

namespace {

// One row of the matching table: the pattern, the name it is tried on, and whether wildcard_match
// must accept the pair.
struct WildcardCase {
    const char* pattern;
    const char* name;
    bool match;
};

TEST(Find, WildcardMatching) {
    // The rows pin down when ? may match nothing. FILE? accepts FILE because no character is left,
    // but ?X refuses X, since there ? takes the X and the literal finds nothing. A final dot, or a
    // dot followed only by *, may be missing from the name, so FOO.* accepts FOO, while ?.? still
    // refuses A. The last row, many stars against a long run of A with no B, makes a matcher that
    // retries every star at every position work hard before it can answer false.
    const WildcardCase cases[] = {
        {"*.*", "README", true},
        {"*.*", "A.TXT", true},
        {"*", "A.TXT", true},
        {"*", ".profile", true},
        {"FILE?", "FILE", true},
        {"FILE?", "FILE1", true},
        {"FILE?", "FILE12", false},
        {"FILE??", "FILE1", true},
        {"?", "", true},
        {"?.?", "A.B", true},
        {"?.?", "A.", true},
        {"?.?", "AB.C", false},
        {"?.?", "A", false},
        {"?X", "X", false},
        {"README.", "README", true},
        {"README.", "README.TXT", false},
        {"*.", "README", true},
        {"*.", "A.TXT", false},
        {"*.TXT", "a.txt", true},
        {"*.TXT", "a.txt.bak", false},
        {"A*B", "AxxB", true},
        {"A*B", "AxxBx", false},
        {"FOO.*", "FOO", true},
        {"FOO.*", "FOO.BAR", true},
        {"FOO.*", "FOOBAR", false},
        {"*A*A*A*A*A*B", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
    };
    for (const WildcardCase& c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

// Names a search hands out for pattern with mask, or the failure code.
std::vector<std::string> list(ScratchMachine& m, const std::string& pattern, uint16_t mask, uint16_t* code) {
    // Results arrive in m.state.last_result, not as return values, so code is copied right after
    // the first call, before sys_find_next overwrites it. The caller therefore sees only how the
    // search began, not how it ended.
    std::vector<std::string> names;
    FoundEntry e;
    uint16_t h = sys_find_first(pattern.c_str(), mask, &e);
    *code = m.state.last_result;
    while (m.state.last_result == 0) {
        names.push_back(e.name);
        sys_find_next(h, &e);
    }
    // No names means sys_find_first itself failed, so there is no search to run out or to close.
    if (names.empty()) return names;
    EXPECT_EQ(m.state.last_result, ERROR_NO_MORE_FILES) << pattern;
    // Closing here is meant to fail: running out of entries is expected to have released the
    // handle already.
    sys_find_close(h);
    EXPECT_EQ(m.state.last_result, ERROR_INVALID_HANDLE) << "a search that ran out is closed already";
    return names;
}

// One small tree shared by the listing tests. It mixes entries that must show up with kinds that
// must not, and its drives E and A have their roots inside the tree of drive C.
class Listing : public testing::Test {
protected:
    void SetUp() override {
        // Each file holds five bytes, the size EntryRecord checks later. A and a sit side by side,
        // so the scratch directory needs a case-sensitive file system.
        for (const char* f : {"c/b", "c/A", "c/a", "c/C.txt", "c/.dot", "c/Sub/x.txt", "c/edrive/e.txt"})
            m.put(f, "12345");
        m.dir("c/bay");
        mkfifo(m.host("c/pipe").c_str(), 0644);
        // Binding a Unix socket to a path creates the socket file, and closing the descriptor
        // leaves that file in place for the listings to pass over.
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", m.host("c/sock").c_str());
        EXPECT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
        close(s);
        // Three kinds of link: to a directory, to nothing, and to a regular file. Only the last,
        // lfile, is expected in listings.
        symlink(m.host("c/Sub").c_str(), m.host("c/ldir").c_str());
        symlink(m.host("c/none").c_str(), m.host("c/dang").c_str());
        symlink(m.host("c/b").c_str(), m.host("c/lfile").c_str());
        // The drives are configured once the tree exists. As edrive and bay are the roots of E and
        // A, they must not appear as directories of C.
        m.start("[drive C]\npath = c\n[drive E]\npath = c/edrive\n[drive A]\ntype = diskette\npath = c/bay\n");
    }
    ScratchMachine m;
};

TEST_F(Listing, SortedWithoutWhatIsNeverListed) {
    uint16_t code;
    // Order ignores case, so b comes before C.txt, and A precedes a where only case differs. The
    // pipe, the socket, ldir, dang, edrive and bay are missing, and a drive's root has no "." or
    // "..", unlike Sub below.
    std::vector<std::string> want = {".dot", "A", "a", "b", "C.txt", "lfile", "Sub"};
    EXPECT_EQ(list(m, "C:\\*", SEARCH_ENTRIES, &code), want);
    std::vector<std::string> sub = {".", "..", "x.txt"};
    EXPECT_EQ(list(m, "C:\\SUB\\*.*", SEARCH_ENTRIES, &code), sub);
}

TEST_F(Listing, DirectoriesOnly) {
    uint16_t code;
    m.dir("c/Sub/Deeper");
    std::vector<std::string> root = {"Sub"};
    EXPECT_EQ(list(m, "C:\\*", SEARCH_SUBDIRS, &code), root) << "files, links and other drives' roots passed over";
    std::vector<std::string> sub = {".", "..", "Deeper"};
    EXPECT_EQ(list(m, "C:\\SUB\\*", SEARCH_SUBDIRS, &code), sub);
    EXPECT_TRUE(list(m, "C:\\b", SEARCH_SUBDIRS, &code).empty());
    EXPECT_EQ(code, ERROR_FILE_NOT_FOUND) << "a single name that is a file";
    // Here a wildcard matches only a file, x.txt, so the search reports that it ran out; the plain
    // name above reports that nothing was found.
    EXPECT_TRUE(list(m, "C:\\Sub\\*.txt", SEARCH_SUBDIRS, &code).empty());
    EXPECT_EQ(code, ERROR_NO_MORE_FILES);
}

TEST_F(Listing, ResultCodesAndMasks) {
    // A wildcard without a match gives ERROR_NO_MORE_FILES, a plain name gives
    // ERROR_FILE_NOT_FOUND, and a parent that is missing or is a file gives ERROR_PATH_NOT_FOUND.
    // The mask decides too: .dot counts as hidden and is found with SEARCH_FILES but not with 0,
    // and Sub is found with SEARCH_ENTRIES but not with SEARCH_FILES.
    struct Case {
        const char* pattern;
        uint16_t mask;
        uint16_t code;
    } cases[] = {
        {"C:\\*.zzz", SEARCH_ENTRIES, ERROR_NO_MORE_FILES},
        {"C:\\nothere", SEARCH_ENTRIES, ERROR_FILE_NOT_FOUND},
        {"C:\\nodir\\*", SEARCH_ENTRIES, ERROR_PATH_NOT_FOUND},
        {"C:\\b\\*", SEARCH_ENTRIES, ERROR_PATH_NOT_FOUND},
        {"C:\\pipe", SEARCH_ENTRIES, ERROR_FILE_NOT_FOUND},
        {"C:\\ldir", SEARCH_ENTRIES, ERROR_FILE_NOT_FOUND},
        {"C:\\edrive", SEARCH_ENTRIES, ERROR_FILE_NOT_FOUND},
        {"C:\\bay", SEARCH_ENTRIES, ERROR_FILE_NOT_FOUND},
        {"C:\\Sub", SEARCH_FILES, ERROR_FILE_NOT_FOUND},
        {"C:\\Sub", SEARCH_ENTRIES, 0},
        {"C:\\.dot", 0, ERROR_FILE_NOT_FOUND},
        {"C:\\.dot", SEARCH_FILES, 0},
        {"C:\\B", 0, 0},
        {"C:\\*", 0, 0},
        {"Q:\\*", 0, ERROR_INVALID_DRIVE},
    };
    for (const Case& c : cases) {
        FoundEntry e;
        uint16_t h = sys_find_first(c.pattern, c.mask, &e);
        EXPECT_EQ(m.state.last_result, c.code) << c.pattern;
        // Only a search that began has a handle to close.
        if (m.state.last_result == 0) sys_find_close(h);
    }
    uint16_t code;
    std::vector<std::string> files = {"A", "a", "b", "C.txt", "lfile"};
    EXPECT_EQ(list(m, "C:\\*", 0, &code), files) << "mask 0: no hidden files, no directories";
}

TEST_F(Listing, EntryRecord) {
    FoundEntry e;
    // The name is asked for in capitals, yet the record must carry the spelling on disk.
    uint16_t h = sys_find_first("C:\\LFILE", SEARCH_FILES, &e);
    ASSERT_EQ(m.state.last_result, 0);
    sys_find_close(h);
    EXPECT_STREQ(e.name, "lfile");
    EXPECT_EQ(e.name_length, 5);
    EXPECT_EQ(e.file_size, 5u) << "a link to a file is listed as that file";
    // The five bytes are reported as occupying a full 4096.
    EXPECT_EQ(e.alloc_size, 4096u);
    EXPECT_EQ(e.attributes, ATTR_ARCHIVE);
    h = sys_find_first("C:\\sub", SEARCH_ENTRIES, &e);
    sys_find_close(h);
    EXPECT_EQ(e.attributes, ATTR_DIRECTORY | ATTR_ARCHIVE);
    EXPECT_EQ(e.file_size, 0u);
}

TEST_F(Listing, DatesArePackedAndClamped) {
    // The date packs years since 1980, month and day; the time packs hour, minute and seconds
    // halved. So 2001 gives 21 and 6 seconds give 3. A date before 1980 becomes the first
    // representable moment, 1 January 1980 at 0:00, losing its noon as well; 2200 becomes the
    // last, 31 December 2107 at 23:59:58.
    struct Case {
        int year, month, day, hour, minute, second;
        uint16_t date, time;
    } cases[] = {
        {2001, 2, 3, 4, 5, 6, (21 << 9) | (2 << 5) | 3, (4 << 11) | (5 << 5) | 3},
        {1970, 6, 1, 12, 0, 0, (0 << 9) | (1 << 5) | 1, 0},
        {2200, 1, 1, 0, 0, 0, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
    };
    for (const Case& c : cases) {
        struct tm tm = {};
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        tm.tm_mday = c.day;
        tm.tm_hour = c.hour;
        tm.tm_min = c.minute;
        tm.tm_sec = c.second;
        // With -1, mktime works out for itself whether daylight saving applies, so the local hour
        // given above is the one stored.
        tm.tm_isdst = -1;
        // The first element is the access time and the second the modification time; both get the
        // same moment because the write and access dates are checked against one value.
        struct timespec times[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, m.host("c/b").c_str(), times, 0), 0);
        FoundEntry e;
        uint16_t h = sys_find_first("C:\\b", SEARCH_FILES, &e);
        sys_find_close(h);
        EXPECT_EQ(e.write_date, c.date) << c.year;
        EXPECT_EQ(e.write_time, c.time) << c.year;
        EXPECT_EQ(e.access_date, c.date) << c.year;
    }
}

TEST_F(Listing, FilesOfFourGigabytes) {
    // truncate extends the files without writing data. 4 GiB needs a 33rd bit, while 4 GiB - 1 is
    // exactly 0xFFFFFFFF.
    ASSERT_EQ(truncate(m.host("c/A").c_str(), 4294967296LL), 0);  // 4 GiB
    ASSERT_EQ(truncate(m.host("c/a").c_str(), 4294967295LL), 0);  // 4 GiB - 1
    struct Case {
        const char* path;
        uint16_t open_code;
    } cases[] = {{"C:\\A", ERROR_ACCESS_DENIED}, {"C:\\a", 0}};
    // Both files are listed with size 0xFFFFFFFF, one capped and one exact, so only the open tells
    // them apart: the larger is refused. The pair also shows that, when two names differ only in
    // case, the exact spelling picks the file.
    for (const Case& c : cases) {
        FoundEntry e;
        uint16_t h = sys_find_first(c.path, SEARCH_FILES, &e);
        sys_find_close(h);
        EXPECT_EQ(e.file_size, 0xFFFFFFFFu) << c.path;
        h = sys_open(c.path, OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
        EXPECT_EQ(m.state.last_result, c.open_code) << c.path;
        if (!m.state.last_result) sys_close(h);
    }
}

TEST_F(Listing, VolumeFileOfADiskette) {
    m.diskette("c/bay");
    m.put("c/bay/F.TXT", "f");
    uint16_t code;
    std::vector<std::string> want = {"F.TXT"};
    EXPECT_EQ(list(m, "A:\\*", SEARCH_MEDIUM_TEST, &code), want);
    // Only the code matters here, so the names are dropped. Asking in capitals checks that the
    // volume file stays hidden from case-insensitive lookup as well.
    list(m, "A:\\.VELDAR-VOLUME", SEARCH_MEDIUM_TEST, &code);
    EXPECT_EQ(code, ERROR_FILE_NOT_FOUND);
    // Neither opening nor replacing may reach the volume file; any failure code will do.
    for (uint16_t action : {OPEN_EXISTING, OPEN_CREATE_OR_REPLACE}) {
        sys_open("A:\\.veldar-volume", action, 0, OPEN_MODE_NEW_DISK_FILE, 0);
        EXPECT_NE(m.state.last_result, 0) << action;
    }
    // Deletion must answer as if the file did not exist, and the check after it proves that the
    // file is still on the host.
    sys_delete("A:\\.veldar-volume");
    EXPECT_EQ(m.state.last_result, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(m.exists("c/bay/.veldar-volume"));
}

// A walk reads each directory once: the case-insensitive lookups of names
// in a directory just listed, and the attributes of the "." and ".." of a
// directory just handed out, come from what was read, but only while the
// directory's times say that nothing has changed in it since. What was read
// is kept only of directories whose times lie seconds in the past, so the
// tree is left to settle before the walk; each directory then takes one
// kind of change made after it was read, as another program would make it.
TEST(Find, WhatTheWalkReadOnceFollowsChangesMadeSince) {
    ScratchMachine m;
    for (const char* d : {"added", "renamed", "removed", "same"}) m.put(std::string("c/") + d + "/Alpha.txt", "a");
    m.dir("c/same/Sub");
    m.dir("c/marked/Sub");
    m.start("[drive C]\npath = c\n");
    // Without this wait the directories would be too fresh for their contents to be kept, and the
    // cases below would never exercise the kept data.
    sleep(4);
    // Folds both outcomes into one string, the name as found or the result code in decimal, so a
    // single column of the table can hold either.
    auto find = [&](const std::string& path) {
        FoundEntry e;
        uint16_t h = sys_find_first(path.c_str(), SEARCH_ENTRIES, &e);
        uint16_t code = m.state.last_result;
        if (!code) sys_find_close(h);
        return code ? std::to_string(code) : std::string(e.name);
    };
    uint16_t code;
    struct Case {
        const char* dir;
        // Runs between the listing and the lookup. An ASSERT inside leaves only this function, not
        // the test.
        std::function<void()> change;
        const char* asked;
        const char* found;  // its name as on disk, or the result code
    } cases[] = {
        {"same", [] {}, "ALPHA.TXT", "Alpha.txt"},
        {"added", [&] { m.put("c/added/alpha.TXT.new", "b"); }, "ALPHA.TXT.NEW", "alpha.TXT.new"},
        {"renamed",
         [&] { ASSERT_EQ(rename(m.host("c/renamed/Alpha.txt").c_str(), m.host("c/renamed/Beta.txt").c_str()), 0); },
         "ALPHA.TXT", "2"},
        {"removed", [&] { ASSERT_EQ(unlink(m.host("c/removed/Alpha.txt").c_str()), 0); }, "alpha.txt", "2"},
    };
    for (const Case& c : cases) {
        std::string dir = std::string("C:\\") + c.dir;
        // This listing makes the directory's contents known just before the change, so the lookup
        // that follows could be answered from stale data.
        EXPECT_FALSE(list(m, dir + "\\*", SEARCH_ENTRIES, &code).empty()) << c.dir;
        c.change();
        EXPECT_EQ(find(dir + "\\" + c.asked), c.found) << c.dir;
    }
    // The rename must also bring in the new name, not merely drop the old one.
    EXPECT_EQ(find("C:\\RENAMED\\beta.txt"), "Beta.txt");

    // Attributes: "." and ".." of SUB, both handed out a moment before by
    // the listings above it; then marked system by another program.
    auto dot_attributes = [&](const char* dir, const std::function<void()>& change) {
        std::vector<uint16_t> out;
        // Listing the root hands out dir, which is ".." for SUB, and listing dir hands out Sub
        // itself, which is "." there.
        list(m, "C:\\*", SEARCH_ENTRIES, &code);
        list(m, std::string("C:\\") + dir + "\\*", SEARCH_ENTRIES, &code);
        change();
        FoundEntry e;
        uint16_t h = sys_find_first((std::string("C:\\") + dir + "\\SUB\\*").c_str(), SEARCH_ENTRIES, &e);
        // Runs until the search is exhausted, so no close is needed. Sub is empty, leaving just
        // the two dot entries to collect.
        while (m.state.last_result == 0) {
            if (e.name[0] == '.') out.push_back(e.attributes);
            sys_find_next(h, &e);
        }
        return out;
    };
    // The stored attribute replaces the default, so a marked directory loses ATTR_ARCHIVE as well
    // as gaining ATTR_SYSTEM.
    const uint16_t plain = ATTR_DIRECTORY | ATTR_ARCHIVE, marked = ATTR_DIRECTORY | ATTR_SYSTEM;
    EXPECT_EQ(dot_attributes("same", [] {}), (std::vector<uint16_t>{plain, plain}));
    EXPECT_EQ(dot_attributes("marked",
                             [&] {
                                 // Both directories are marked because ".." reads from the first
                                 // and "." from the second. Setting an extended attribute moves a
                                 // directory's change time but not its modification time, so
                                 // comparing the latter alone would miss it.
                                 for (const char* d : {"c/marked", "c/marked/Sub"})
                                     ASSERT_EQ(setxattr(m.host(d).c_str(), "user.DOSATTRIB", "0x4", 3, 0), 0) << d;
                             }),
              (std::vector<uint16_t>{marked, marked}))
        << "\".\" and \"..\" as they are now";
}

TEST(Find, PseudoFileSystemsAreNotListed) {
    struct stat st;
    if (stat("/proc/self", &st) != 0) GTEST_SKIP() << "no /proc here";
    ScratchMachine m;
    m.start("[drive Z]\npath = /\n");
    uint16_t code;
    std::vector<std::string> names = list(m, "Z:\\*", SEARCH_ENTRIES, &code);
    EXPECT_EQ(std::count(names.begin(), names.end(), "proc"), 0);
    // Finding tmp shows that the root really was listed, so the absence of proc is not just an
    // empty result.
    EXPECT_EQ(std::count(names.begin(), names.end(), "tmp"), 1);
}

}  // namespace

namespace {

// Names that would read as another path, and directories that cannot be
// searched or read.
class HostileNames : public testing::Test {
protected:
    void SetUp() override {
        // On the host a backslash or colon is an ordinary character, so ..\PARENT.TXT is a single
        // file inside d, distinct from the PARENT.TXT one level up.
        for (const char* f : {"c/PARENT.TXT", "c/d/..\\PARENT.TXT", "c/d/c:x.txt", "c/d/x.txt", "c/d/ok",
                              "c/locked/in.txt", "c/noread/in.txt"})
            m.put(f, "12345");
        m.dir("c/d/a\\b");
        // Mode 0600 lets names be read but not followed; 0300 does the reverse. Root bypasses
        // both, so the refusals expected below need an ordinary account.
        chmod(m.host("c/locked").c_str(), 0600);
        chmod(m.host("c/noread").c_str(), 0300);
        m.start("[drive C]\npath = c\n[drive E]\npath = e\n");
    }
    void TearDown() override {
        // Gives access back while m still exists, so that the files inside can be reached again.
        chmod(m.host("c/locked").c_str(), 0755);
        chmod(m.host("c/noread").c_str(), 0755);
    }
    ScratchMachine m;
};

TEST_F(HostileNames, NamesThatReadAsPathsAreNeverListedAndCountedOnce) {
    uint16_t code;
    std::vector<std::string> want = {".", "..", "ok", "x.txt"};
    EXPECT_EQ(list(m, "C:\\D\\*", SEARCH_ENTRIES, &code), want);
    EXPECT_EQ(list(m, "C:\\D\\*.TXT", SEARCH_FILES, &code), std::vector<std::string>{"x.txt"});
    // The three are ..\PARENT.TXT, c:x.txt and the directory a\b. Two listings have passed over
    // them by now, and the count must not grow with the second.
    EXPECT_EQ(sys_query_withheld_names(), 3u) << "each name once, however often it is listed";
    // The bare name reads as a path, and never as the withheld file.
    sys_change_dir("C:\\D");
    ASSERT_EQ(m.state.last_result, 0);
    // From D this resolves to PARENT.TXT in the root of the drive.
    uint16_t h = sys_open("..\\PARENT.TXT", OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
    ASSERT_EQ(m.state.last_result, 0);
    sys_close(h);
    FoundEntry e;
    h = sys_find_first("C:\\PARENT.TXT", SEARCH_FILES, &e);
    EXPECT_EQ(m.state.last_result, 0);
    sys_find_close(h);
}

TEST_F(HostileNames, UnreadableDirectoriesFailWith5) {
    for (const char* dir : {"C:\\LOCKED", "C:\\NOREAD"}) {
        SCOPED_TRACE(dir);
        FoundEntry e;
        sys_find_first((std::string(dir) + "\\*").c_str(), SEARCH_ENTRIES, &e);
        EXPECT_EQ(m.state.last_result, ERROR_ACCESS_DENIED);
        sys_change_dir(dir);
        EXPECT_EQ(m.state.last_result, ERROR_ACCESS_DENIED);
        // The directory itself is still listed in its parent.
        uint16_t h = sys_find_first(dir, SEARCH_ENTRIES, &e);
        EXPECT_EQ(m.state.last_result, 0);
        sys_find_close(h);
    }
}

TEST_F(HostileNames, AnOpenFileTellsWhetherItChangedAndWhichFileItIs) {
    // change made after the open, expected size, changed
    struct Row {
        const char* name;
        const char* append;
        uint32_t expected;
        bool touch;
        uint8_t changed;
    } rows[] = {
        {"left alone", "", 5, false, 0},
        {"grew", "678", 5, false, 1},
        {"listed at another size", "", 4, false, 1},
        {"rewritten in place", "", 5, true, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Restores the five bytes, since an earlier row may have left the file longer or with an
        // old time.
        m.put("c/d/ok", "12345");
        uint16_t h = sys_open("C:\\D\\OK", OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
        ASSERT_EQ(m.state.last_result, 0);
        // The temporary stream is flushed and closed at the end of the statement, so the added
        // bytes are on disk before the query.
        if (*r.append) std::ofstream(m.host("c/d/ok"), std::ios::app) << r.append;
        if (r.touch) {
            // Leaves the access time alone and moves only the modification time, so the size stays
            // 5 and the time alone must give the change away.
            struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
            utimensat(AT_FDCWD, m.host("c/d/ok").c_str(), times, 0);
        }
        EXPECT_EQ(sys_query_file_changed(h, r.expected), r.changed);
        EXPECT_EQ(m.state.last_result, 0);
        EXPECT_EQ(sys_query_same_file(h, "c:\\d\\OK"), 1);
        EXPECT_EQ(sys_query_same_file(h, "C:\\D\\X.TXT"), 0);
        sys_close(h);
        // The archive bit cleared after the close is stamped with the file
        // as it was opened: a change made meanwhile still shows.
        sys_set_file_mode("C:\\D\\OK", 0);
        // The bit survives the clearing only if the file itself changed. For "grew" it stays set;
        // for "listed at another size" the query said changed merely because 4 was expected, the
        // file is untouched, and the bit goes.
        EXPECT_EQ(sys_query_file_mode("C:\\D\\OK") & ATTR_ARCHIVE, r.changed && r.expected == 5 ? ATTR_ARCHIVE : 0);
        sys_set_file_mode("C:\\D\\OK", ATTR_ARCHIVE);
    }
}

}  // namespace
