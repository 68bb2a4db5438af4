// Emulated paths: drives, separators, "." and "..", case-insensitive lookup,
// canonical names, current directories, and never leaving a drive.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/xattr.h>

#include "sys_test_machine.h"

namespace {

const char* const two_drives =
    "[drive C]\npath = c\n"
    "[drive D]\npath = d\n";

// A drive C with case variants, a directory link and a link out of the drive.
void make_tree(ScratchMachine& m) {
    m.put("c/Docs/Report.TXT", "report");
    m.put("c/README", "upper");
    m.put("c/Readme", "mixed");
    m.dir("d/Sub");
    m.put("outside.txt", "outside");
    symlink(m.host("c/Docs").c_str(), m.host("c/LinkDir").c_str());
    symlink(m.host("outside.txt").c_str(), m.host("c/out.lnk").c_str());
}

// Canonical name of path, or "" with the result code in *code.
std::string canonical(ScratchMachine& m, const std::string& path, uint16_t* code) {
    char buf[260] = {};
    sys_query_path_info(path.c_str(), PATH_INFO_FULL_NAME, buf, sizeof buf);
    *code = m.state.last_result;
    return buf;
}

struct NameCase {
    const char* path;
    uint16_t code;
    const char* canonical;
};

// The one case-insensitive lookup that path resolution, the programs
// directory and the message files share.
TEST(Paths, CaseInsensitiveLookupInAHostDirectory) {
    ScratchMachine m;
    for (const char* name : {"ruv001.msg", "Ruv001.Msg", "RUV001.MSX", "zeta", "\x83\x61"})
        m.put(std::string("d/") + name, "x");
    m.dir("d/Sub");
    m.start("[country]\ncode_page = 932\n[drive C]\npath = d\n");
    auto files = [&](const std::string& n) { return std::filesystem::is_regular_file(m.host("d/" + n)); };
    auto any = [](const std::string&) { return true; };
    struct Case {
        const char* name;
        bool only_files;
        const char* found;
    } cases[] = {
        {"RUV001.MSG", true, "Ruv001.Msg"},  // the first by bytes of the two spellings
        {"Ruv001.Msg", true, "ruv001.msg"},  // the exact name itself is the caller's to try
        {"ZETA", true, "zeta"},
        {"ruv001.ms", true, ""},
        {"SUB", true, ""},  // found only for a caller that takes directories
        {"SUB", false, "Sub"},
        {"\x83\x41", false, ""},  // a double-byte character is compared as it stands
    };
    for (const Case& c : cases)
        EXPECT_EQ(dir_find_ci(m.host("d"), c.name,
                              c.only_files ? std::function<bool(const std::string&)>(files)
                                           : std::function<bool(const std::string&)>(any)),
                  c.found)
            << c.name;
    EXPECT_EQ(dir_find_ci(m.host("none"), "x", any), "");
}

// Host paths of the profile are made normal by their text alone, exactly as
// the standard library's lexical normal form (without a trailing slash)
// makes them: every path of up to five parts from a small alphabet.
TEST(Paths, HostNormalFormIsTheLexicalOne) {
    const char* const parts[] = {"a", "bc", ".", "..", ""};
    std::vector<std::string> paths = {""};
    for (size_t from = 0, depth = 0; depth < 5; depth++) {
        size_t to = paths.size();
        for (size_t i = from; i < to; i++)
            for (const char* part : parts) paths.push_back(paths[i] + (depth ? "/" : "") + part);
        from = to;
    }
    for (const std::string& tail : std::vector<std::string>(paths))
        for (const char* head : {"/", "//", "./"}) paths.push_back(head + tail);
    for (const std::string& p : paths) {
        std::string expected = std::filesystem::path(p).lexically_normal().string();
        while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
        if (expected.empty()) expected = "/";
        ASSERT_EQ(host_normal(p), expected) << '"' << p << '"';
    }
}

// Text files of the platform are read a line at a time, as a stream would
// hand them out.
TEST(Paths, TextLines) {
    struct Case {
        const char* text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb\n\n", {"a\r", "b", ""}},
    };
    for (const Case& c : cases) {
        std::string text = c.text, line;
        std::vector<std::string> got;
        for (size_t at = 0; text_next_line(text, &at, &line);) got.push_back(line);
        EXPECT_EQ(got, c.lines) << '"' << c.text << '"';
    }
}

TEST(Paths, CanonicalNames) {
    ScratchMachine m;
    make_tree(m);
    m.start(two_drives);
    const NameCase cases[] = {
        {"C:\\docs\\report.txt", 0, "C:\\Docs\\Report.TXT"},
        {"c:/DOCS/./../Docs//REPORT.TXT", 0, "C:\\Docs\\Report.TXT"},
        {"C:\\..\\..\\..\\docs", 0, "C:\\Docs"},
        {"C:\\Docs\\missing\\File.Txt", 0, "C:\\Docs\\missing\\File.Txt"},
        {"C:\\readme", 0, "C:\\README"},  // no exact name: the first case variant in byte order
        {"C:\\Readme", 0, "C:\\Readme"},  // the exact name wins
        {"C:\\LINKDIR\\report.txt", 0, "C:\\LINKDIR\\report.txt"},  // a link to a directory is not followed
        {"C:\\DOCS\\*.TXT", 0, "C:\\Docs\\*.TXT"},
        {"C:", 0, "C:\\"},
        {"docs", 0, "C:\\Docs"},
        {"D:sub\\x", 0, "D:\\Sub\\x"},
        {"Q:\\x", ERROR_INVALID_DRIVE, ""},
        {"1:\\x", ERROR_INVALID_DRIVE, ""},
    };
    for (const NameCase& c : cases) {
        uint16_t code;
        std::string name = canonical(m, c.path, &code);
        EXPECT_EQ(code, c.code) << c.path;
        if (!code) {
            EXPECT_EQ(name, c.canonical) << c.path;
        }
    }
}

TEST(Paths, LengthLimit) {
    ScratchMachine m;
    m.dir("c");
    m.start(two_drives);
    struct Case {
        std::string path;
        uint16_t code;
    } cases[] = {
        {"C:\\" + std::string(254, 'a') + "\\b", 0},                           // 259 characters
        {"C:\\" + std::string(255, 'a') + "\\b", ERROR_FILENAME_EXCED_RANGE},  // 260
        {"C:\\" + std::string(256, 'a'), ERROR_FILENAME_EXCED_RANGE},          // one name too long
        {"C:\\" + std::string(300, 'a') + "\\..\\b", 0},                       // what counts is the result
    };
    for (const Case& c : cases) {
        uint16_t code;
        canonical(m, c.path, &code);
        EXPECT_EQ(code, c.code) << c.path.size();
    }
}

TEST(Paths, CurrentDirectoriesPerDrive) {
    ScratchMachine m;
    make_tree(m);
    m.start(two_drives);
    char buf[280];
    sys_query_current_dir(0, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    sys_change_dir("D:\\SUB");
    EXPECT_EQ(m.state.last_result, 0);
    EXPECT_EQ(sys_query_current_disk(), 3) << "changing D:'s directory leaves the default drive";
    sys_query_current_dir(4, buf, sizeof buf);
    EXPECT_STREQ(buf, "Sub");
    sys_change_dir("docs");
    sys_query_current_dir(0, buf, sizeof buf);
    EXPECT_STREQ(buf, "Docs");
    uint16_t code;
    EXPECT_EQ(canonical(m, "report.txt", &code), "C:\\Docs\\Report.TXT");
    EXPECT_EQ(canonical(m, "..", &code), "C:\\");
    EXPECT_EQ(canonical(m, "D:x", &code), "D:\\Sub\\x");
    sys_query_current_dir(0, buf, 4);
    EXPECT_EQ(m.state.last_result, ERROR_BUFFER_OVERFLOW);
    struct Case {
        const char* path;
        uint16_t code;
    } refused[] = {
        {"C:\\LinkDir", ERROR_PATH_NOT_FOUND}, {"C:\\README", ERROR_PATH_NOT_FOUND},
        {"C:\\nothere", ERROR_PATH_NOT_FOUND}, {"", ERROR_PATH_NOT_FOUND},
        {"Q:\\", ERROR_INVALID_DRIVE},
    };
    for (const Case& c : refused) {
        sys_change_dir(c.path);
        EXPECT_EQ(m.state.last_result, c.code) << c.path;
    }
    sys_query_current_dir(0, buf, sizeof buf);
    EXPECT_STREQ(buf, "Docs") << "a failed change leaves the directory";
}

// A file of drive C: given text and a user xattr "n" holding the same text.
bool put_tagged(ScratchMachine& m, const std::string& rel, const std::string& text) {
    m.put(rel, text);
    return setxattr(m.host(rel).c_str(), "user.n", text.data(), text.size(), 0) == 0;
}

// What the calls that look a name up make of path: the open's result and
// what it reads, the attribute query's result, the extended-attribute
// query's result and its value of "n".
struct Seen {
    uint16_t open_code;
    std::string content;
    uint16_t mode_code;
    uint16_t ea_code;
    std::string ea;
};

// The extended-attribute query of path: its result, and its value of "n".
std::string ea_value(ScratchMachine& m, const char* path, uint16_t* code) {
    uint16_t seg = sys_alloc_segment(65535, 0);
    uint8_t* list = sys_segment_address(seg);
    list[0] = 0xFF, list[1] = 0xFF, list[2] = list[3] = 0;
    EaQueryBlock q = {0, sys_far_address(seg, 0), 0};
    sys_query_path_info(path, PATH_INFO_ALL_EAS, &q, sizeof q);
    *code = m.state.last_result;
    // One attribute: 4 bytes of size, then flags, name length, value
    // length, "n", NUL and the value.
    std::string value;
    if (!*code && list[0] > 10) value.assign(reinterpret_cast<char*>(list) + 10, size_t(list[0] - 10));
    sys_free_segment(seg);
    return value;
}

Seen look_at(ScratchMachine& m, const char* path) {
    Seen s;
    uint16_t h = sys_open(path, OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
    s.open_code = m.state.last_result;
    if (!s.open_code) {
        char buf[16] = {};
        s.content.assign(buf, sys_read(h, buf, sizeof buf));
        sys_close(h);
    }
    sys_query_file_mode(path);
    s.mode_code = m.state.last_result;
    s.ea = ea_value(m, path, &s.ea_code);
    return s;
}

// The directory the lookups of a walk keep (and hold open, to look names up
// relative to it) is checked by its path at every call: whatever is renamed,
// removed or put in place between two calls is seen by the next call, with
// the answer a first lookup would give. A handle opened before the change
// tells whether its name still stands for its file; while it is open, the
// extended attributes asked for under its name are those of the file it
// opened, and once it is closed those of whatever the name now stands for.
TEST(Paths, AKeptDirectoryIsLookedAtAfreshByEveryCall) {
    struct Case {
        const char* change;
        std::function<void(ScratchMachine&)> apply;
        uint16_t code;        // of each of the three calls
        const char* content;  // read by the open, and the value of "n"
        uint8_t changed;      // the handle's file no longer under its name
    } cases[] = {
        {"nothing", [](ScratchMachine&) {}, 0, "one", 0},
        {"the directory renamed away",
         [](ScratchMachine& m) { rename(m.host("c/Dir").c_str(), m.host("c/Gone").c_str()); }, ERROR_PATH_NOT_FOUND, "",
         1},
        {"the directory renamed to another case",
         [](ScratchMachine& m) { rename(m.host("c/Dir").c_str(), m.host("c/DIR").c_str()); }, 0, "one", 0},
        {"another directory renamed into its place",
         [](ScratchMachine& m) {
             rename(m.host("c/Dir").c_str(), m.host("c/Gone").c_str());
             rename(m.host("c/Other").c_str(), m.host("c/Dir").c_str());
         },
         0, "two", 1},
        {"the directory removed and made again",
         [](ScratchMachine& m) {
             std::filesystem::remove_all(m.host("c/Dir"));
             put_tagged(m, "c/Dir/File.TXT", "three");
         },
         0, "three", 1},
        {"the directory replaced by a link to another",
         [](ScratchMachine& m) {
             rename(m.host("c/Dir").c_str(), m.host("c/Gone").c_str());
             symlink(m.host("c/Other").c_str(), m.host("c/Dir").c_str());
         },
         ERROR_PATH_NOT_FOUND, "", 1},
        {"the directory moved out of the drive, a link to it left in its place",
         [](ScratchMachine& m) {
             rename(m.host("c/Dir").c_str(), m.host("Moved").c_str());
             symlink(m.host("Moved").c_str(), m.host("c/Dir").c_str());
         },
         ERROR_PATH_NOT_FOUND, "", 1},
        {"another file of the same size and time renamed over the file",
         [](ScratchMachine& m) {
             put_tagged(m, "c/Dir/New.TXT", "uno");
             struct stat st;
             stat(m.host("c/Dir/File.TXT").c_str(), &st);
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             utimensat(AT_FDCWD, m.host("c/Dir/New.TXT").c_str(), times, 0);
             rename(m.host("c/Dir/New.TXT").c_str(), m.host("c/Dir/File.TXT").c_str());
         },
         0, "uno", 1},
        {"the file replaced by a link to a directory",
         [](ScratchMachine& m) {
             unlink(m.host("c/Dir/File.TXT").c_str());
             symlink(m.host("c/Other").c_str(), m.host("c/Dir/File.TXT").c_str());
         },
         ERROR_FILE_NOT_FOUND, "", 1},
        {"the file replaced by a link to another file",
         [](ScratchMachine& m) {
             unlink(m.host("c/Dir/File.TXT").c_str());
             symlink(m.host("c/Other/File.TXT").c_str(), m.host("c/Dir/File.TXT").c_str());
         },
         0, "two", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        ScratchMachine m;
        if (!put_tagged(m, "c/Dir/File.TXT", "one") || !put_tagged(m, "c/Other/File.TXT", "two"))
            GTEST_SKIP() << "no user xattrs on the scratch file system";
        m.start("[drive C]\npath = c\n");
        const char* path = "C:\\Dir\\File.TXT";
        // Looked at twice, so that the second round goes through the kept directory.
        for (int round = 0; round < 2; round++) {
            Seen s = look_at(m, path);
            ASSERT_EQ(s.open_code, 0);
            ASSERT_EQ(s.content, "one");
            ASSERT_EQ(s.ea, "one");
        }
        uint16_t h = sys_open(path, OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
        ASSERT_EQ(m.state.last_result, 0);
        c.apply(m);
        Seen s = look_at(m, path);
        EXPECT_EQ(s.open_code, c.code);
        EXPECT_EQ(s.content, c.content);
        EXPECT_EQ(s.mode_code, c.code);
        EXPECT_EQ(s.ea_code, 0);
        EXPECT_EQ(s.ea, "one");
        EXPECT_EQ(sys_query_file_changed(h, 3), c.changed);
        EXPECT_EQ(m.state.last_result, 0);
        sys_close(h);
        uint16_t code;
        EXPECT_EQ(ea_value(m, path, &code), c.content);
        EXPECT_EQ(code, c.code);
    }
}

// A walk that moves on to the directory beside the one it was in looks up
// only that directory in their parent, which is looked at by its path as
// the kept directory is: a parent renamed away, or replaced by a link to
// another directory, is seen as a first lookup sees it.
TEST(Paths, TheParentOfAKeptDirectoryIsLookedAtAfresh) {
    struct Case {
        const char* change;
        std::function<void(ScratchMachine&)> apply;
        uint16_t code;        // of the query of the next directory
        uint16_t attributes;  // what it reads
    } cases[] = {
        {"nothing", [](ScratchMachine&) {}, 0, ATTR_DIRECTORY | ATTR_ARCHIVE},
        {"the parent renamed away",
         [](ScratchMachine& m) { rename(m.host("c/Top").c_str(), m.host("c/Gone").c_str()); }, ERROR_PATH_NOT_FOUND, 0},
        {"the parent replaced by a link to a copy of it",
         [](ScratchMachine& m) {
             rename(m.host("c/Top").c_str(), m.host("c/Gone").c_str());
             symlink(m.host("c/Copy").c_str(), m.host("c/Top").c_str());
         },
         ERROR_PATH_NOT_FOUND, 0},
        {"another parent renamed into its place",
         [](ScratchMachine& m) {
             rename(m.host("c/Top").c_str(), m.host("c/Gone").c_str());
             rename(m.host("c/Copy").c_str(), m.host("c/Top").c_str());
         },
         0, ATTR_DIRECTORY | ATTR_ARCHIVE | ATTR_READ_ONLY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        ScratchMachine m;
        for (const char* rel : {"c/Top/A/File.TXT", "c/Top/B/File.TXT", "c/Copy/A/File.TXT", "c/Copy/B/File.TXT"})
            m.put(rel, "x");
        chmod(m.host("c/Copy/B").c_str(), 0555);
        m.start("[drive C]\npath = c\n");
        for (const char* path : {"C:\\Top\\A", "C:\\Top\\A\\File.TXT", "C:\\Top\\A\\File.TXT"}) {
            sys_query_file_mode(path);
            ASSERT_EQ(m.state.last_result, 0);
        }
        c.apply(m);
        uint16_t attributes = sys_query_file_mode("C:\\Top\\B");
        EXPECT_EQ(m.state.last_result, c.code);
        if (!c.code) {
            EXPECT_EQ(attributes, c.attributes);
        }
    }
}

// Host descriptors of this process open on something under host.
int descriptors_under(const std::string& path) {
    std::string host = std::filesystem::canonical(path).string() + "/";
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && (target + "/").compare(0, host.size(), host) == 0) n++;
    }
    return n;
}

// A directory of a fixed drive is held open while its names are looked up
// (from the second name on: a directory passed through is not); nothing of
// a diskette is, since a real medium in the bay must come out of it at the
// next prompt.
TEST(Paths, NothingOfADisketteIsHeldOpen) {
    ScratchMachine m;
    m.put("c/Dir/File.TXT", "one");
    m.diskette("disk1");
    m.put("disk1/Dir/File.TXT", "one");
    m.insert("bays/a", "disk1");
    m.start("[drive A]\ntype = diskette\npath = bays/a\n[drive C]\npath = c\n");
    for (const char* path : {"C:\\Dir\\File.TXT", "A:\\Dir\\File.TXT"}) {
        for (int round = 0; round < 3; round++) {
            sys_query_file_mode(path);
            ASSERT_EQ(m.state.last_result, 0) << path;
        }
        EXPECT_EQ(descriptors_under(m.host(path[0] == 'C' ? "c" : "disk1")), path[0] == 'C' ? 1 : 0) << path;
    }
}

TEST(Paths, NothingOutsideTheDrive) {
    ScratchMachine m;
    make_tree(m);
    m.start(two_drives);
    sys_open("C:\\..\\..\\outside.txt", OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
    EXPECT_EQ(m.state.last_result, ERROR_FILE_NOT_FOUND);
    // A link to a file outside may be read, never written through.
    uint16_t h = sys_open("C:\\OUT.LNK", OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
    ASSERT_EQ(m.state.last_result, 0);
    char buf[16] = {};
    EXPECT_EQ(sys_read(h, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "outside");
    sys_close(h);
    sys_open("C:\\out.lnk", OPEN_CREATE_OR_REPLACE, ATTR_ARCHIVE, OPEN_MODE_NEW_DISK_FILE, 0);
    EXPECT_EQ(m.state.last_result, ERROR_ACCESS_DENIED);
    sys_set_file_mode("C:\\out.lnk", ATTR_READ_ONLY);
    EXPECT_EQ(m.state.last_result, ERROR_ACCESS_DENIED);
    EXPECT_EQ(m.get("outside.txt"), "outside");
    // Through a directory link nothing is made.
    sys_open("C:\\LinkDir\\new.txt", OPEN_CREATE_OR_REPLACE, 0, OPEN_MODE_NEW_DISK_FILE, 0);
    EXPECT_EQ(m.state.last_result, ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(m.exists("c/Docs/new.txt"));
    // Deleting the link removes the link, not its target.
    sys_delete("C:\\out.lnk");
    EXPECT_EQ(m.state.last_result, 0);
    EXPECT_EQ(m.get("outside.txt"), "outside");
}

TEST(Paths, CodePagesDecideCaseAndSeparators) {
    ScratchMachine m;
    m.put(std::string("c/\x81\x5C"
                      "A"),
          "dbcs");
    m.put(std::string("c/\x81\x61"), "trail a");
    m.put(std::string("c/caf\x82"), "cafe");
    struct Case {
        const char* code_page;
        std::string path;
        uint16_t code;
    } cases[] = {
        // 0x5C after a lead byte is the character's second byte, not a separator.
        {"932",
         std::string("C:\\\x81\x5C"
                     "A"),
         0},
        {"none",
         std::string("C:\\\x81\x5C"
                     "A"),
         ERROR_PATH_NOT_FOUND},
        // The second byte of a double-byte character is never case-mapped.
        {"932", std::string("C:\\\x81\x61"), 0},
        {"932", std::string("C:\\\x81\x41"), ERROR_FILE_NOT_FOUND},
        // 850 knows the capital of e-acute (0x82 -> 0x90); no code page does not.
        {"850", std::string("C:\\CAF\x90"), 0},
        {"none", std::string("C:\\CAF\x90"), ERROR_FILE_NOT_FOUND},
        {"none", std::string("C:\\CAF\x82"), 0},
    };
    for (const Case& c : cases) {
        m.start(std::string("[country]\ncode_page = ") + c.code_page + "\n[drive C]\npath = c\n");
        uint16_t h = sys_open(c.path.c_str(), OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
        EXPECT_EQ(m.state.last_result, c.code) << c.code_page << " " << c.path;
        if (!m.state.last_result) sys_close(h);
    }
}

}  // namespace
