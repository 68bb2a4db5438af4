// Attributes: user.DOSATTRIB in its text and binary forms, read-only as the
// owner's write bit, dot-names, and the archive bit coming back after an edit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "sys/codec/dosattrib.h"
#include "sys_test_machine.h"

namespace {

// A DOSATTRIB value: text, NUL, then an NDR-laid-out binary record of
// version holding words.
std::string blob(const std::string& text, uint16_t version, std::vector<uint32_t> words) {
    // The NUL is added even after an empty text. The version is two-byte aligned and written
    // twice, as the record's own field and as the selector of the union that follows, and the
    // words are four-byte aligned. "0x20" takes 5 bytes, is padded to 6, reaches 10 with the
    // versions and is padded to 12 before the first word.
    std::string s = text + '\0';
    if (s.size() % 2) s += '\0';
    for (uint16_t v : {version, version}) s += std::string{char(v & 0xFF), char(v >> 8)};
    while (s.size() % 4) s += '\0';
    // Lowest byte first, whatever the byte order of the machine running the test.
    for (uint32_t w : words)
        for (int i = 0; i < 4; i++) s += char(w >> (8 * i));
    return s;
}

struct ParseCase {
    const char* name;
    std::string value;
    bool ok;
    uint32_t attributes;
};

TEST(Attributes, DosAttribForms) {
    // Where text and record disagree, the record wins: version 3 with text 0x20 and record 0x24
    // gives 0x24. From version 3 on, the first word holds flags, and bit 0x1 says that the
    // attribute word is valid; without it, or with a record cut short, the text is used. An
    // unknown version with an empty text leaves nothing to read and fails. Strings containing NUL
    // are given with their length, or they would end there.
    const ParseCase cases[] = {
        {"text without NUL", "0x20", true, 0x20},
        {"text with NUL", std::string("0x22\0", 5), true, 0x22},
        {"capital X", "0X3", true, 0x3},
        {"not hex", "0xZZ", false, 0},
        {"not text", "junk", false, 0},
        {"empty", "", false, 0},
        {"version 1", blob("0x0", 1, {0x26, 0, 0, 0}), true, 0x26},
        {"version 2", blob("", 2, {0, 0x22, 0}), true, 0x22},
        {"version 3", blob("0x20", 3, {0x1, 0x24}), true, 0x24},
        {"version 4", blob("", 4, {0x1, 0x27, 0, 0}), true, 0x27},
        {"version 5 as written", blob("", 5, {0x11, 0x10, 0, 0}), true, 0x10},
        {"version 3 without a valid attribute", blob("0x20", 3, {0x0, 0x24}), true, 0x20},
        {"cut-off record", std::string("0x21\0\0\x03", 7), true, 0x21},
        {"unknown version", blob("", 9, {0x1, 0x24}), false, 0},
    };
    for (const ParseCase& c : cases) {
        uint32_t a = 0;
        bool ok = dosattrib_parse(reinterpret_cast<const uint8_t*>(c.value.data()), c.value.size(), &a);
        EXPECT_EQ(ok, c.ok) << c.name;
        // The attributes are compared only when parsing succeeded as expected; otherwise the check
        // above has already reported the row and the value means nothing.
        if (ok && c.ok) {
            EXPECT_EQ(a, c.attributes) << c.name;
        }
    }
}

class FileAttributes : public testing::Test {
protected:
    void SetUp() override {
        m.put("c/file.txt", "data");
        m.put("c/.profile", "dot");
        m.start("[drive C]\npath = c\n");
    }
    uint16_t mode(const char* path) {
        uint16_t a = sys_query_file_mode(path);
        EXPECT_EQ(m.state.last_result, 0) << path;
        return a;
    }
    std::string xattr(const std::string& rel, const char* name) {
        char buf[256];
        ssize_t n = getxattr(m.host(rel).c_str(), name, buf, sizeof buf);
        return n < 0 ? "<none>" : std::string(buf, size_t(n));
    }
    mode_t host_mode(const std::string& rel) {
        struct stat st;
        stat(m.host(rel).c_str(), &st);
        return st.st_mode & 0777;
    }
    ScratchMachine m;
};

TEST_F(FileAttributes, DefaultsWithoutDosAttrib) {
    EXPECT_EQ(mode("C:\\FILE.TXT"), ATTR_ARCHIVE);
    EXPECT_EQ(mode("C:\\.PROFILE"), ATTR_ARCHIVE | ATTR_HIDDEN);
    EXPECT_EQ(mode("C:\\"), ATTR_DIRECTORY | ATTR_ARCHIVE);
    // A missing last name and a missing directory on the way to it are reported with different
    // codes.
    sys_query_file_mode("C:\\missing");
    EXPECT_EQ(m.state.last_result, ERROR_FILE_NOT_FOUND);
    sys_query_file_mode("C:\\missing\\x");
    EXPECT_EQ(m.state.last_result, ERROR_PATH_NOT_FOUND);
}

TEST_F(FileAttributes, StoredAsHexTextWithoutNul) {
    struct Case {
        uint16_t set;
        const char* text;
    } cases[] = {{ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE, "0x26"}, {ATTR_SYSTEM, "0x4"}, {0, "0x0"}};
    for (const Case& c : cases) {
        sys_set_file_mode("C:\\file.txt", c.set);
        EXPECT_EQ(m.state.last_result, 0);
        // The comparison covers the length too, so a stored trailing NUL would fail it.
        EXPECT_EQ(xattr("c/file.txt", "user.DOSATTRIB"), c.text);
        EXPECT_EQ(mode("C:\\file.txt"), c.set);
    }
    // Values another program wrote are read in every accepted form.
    std::string with_nul("0x2\0", 4);
    setxattr(m.host("c/file.txt").c_str(), "user.DOSATTRIB", with_nul.data(), with_nul.size(), 0);
    EXPECT_EQ(mode("C:\\file.txt"), ATTR_HIDDEN);
    std::string samba = blob("", 5, {0x11, 0x24, 0, 0});
    setxattr(m.host("c/file.txt").c_str(), "user.DOSATTRIB", samba.data(), samba.size(), 0);
    EXPECT_EQ(mode("C:\\file.txt"), ATTR_SYSTEM | ATTR_ARCHIVE);
}

// Writing attributes back keeps the form found: Samba's record in its
// version, every word but the attribute word as it was.
TEST(Attributes, DosAttribWrittenBackInTheFormFound) {
    struct Case {
        const char* name;
        std::string found;  // the value on the file; "" for none
        uint32_t attributes;
        std::string written;
    } cases[] = {
        {"no value", "", 0x04, "0x4"},
        {"text", "0x20", 0x02, "0x2"},
        {"text with NUL", std::string("0x22\0", 5), 0x0, "0x0"},
        {"version 1", blob("0x20", 1, {0x20, 7, 8, 9}), 0x01, blob("0x1", 1, {0x01, 7, 8, 9})},
        {"version 2", blob("0x20", 2, {0x5, 0x30, 7}), 0x04, blob("0x14", 2, {0x5, 0x14, 7})},
        {"version 3", blob("0x20", 3, {0x11, 0x2a, 7, 8}), 0x0, blob("0x8", 3, {0x11, 0x08, 7, 8})},
        {"version 4", blob("", 4, {0x51, 0xa0, 7, 8, 9}), 0x02, blob("", 4, {0x51, 0x82, 7, 8, 9})},
        {"version 5", blob("", 5, {0x11, 0x20, 7, 8}), 0x0, blob("", 5, {0x11, 0x0, 7, 8})},
        {"version 5 without a valid word", blob("", 5, {0x10, 0x24, 7}), 0x20, blob("", 5, {0x11, 0x20, 7})},
    };
    const uint32_t mask = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE;
    for (const Case& c : cases) {
        DosAttrib found = DosAttrib();
        bool readable = !c.found.empty() &&
                        dosattrib_decode(reinterpret_cast<const uint8_t*>(c.found.data()), c.found.size(), &found);
        EXPECT_EQ(dosattrib_encode(readable || found.binary ? &found : nullptr, c.attributes, mask), c.written)
            << c.name;
    }
}

TEST(Attributes, DotNamesReadAsHidden) {
    for (const char* name : {".profile", ".a", "..x"}) EXPECT_TRUE(dosattrib_hidden_name(name)) << name;
    for (const char* name : {"", ".", "..", "a.", "file"}) EXPECT_FALSE(dosattrib_hidden_name(name)) << name;
}

TEST_F(FileAttributes, ReadOnlyIsTheOwnersWriteBit) {
    // Starts with group write set to show that the round trip is not exact: read-only removes
    // every write bit, giving 0444, and clearing it gives back the owner's alone, so the mode ends
    // as 0644 and not 0664.
    chmod(m.host("c/file.txt").c_str(), 0664);
    sys_set_file_mode("C:\\file.txt", ATTR_READ_ONLY | ATTR_ARCHIVE);
    EXPECT_EQ(host_mode("c/file.txt"), 0444u);
    EXPECT_EQ(mode("C:\\file.txt"), ATTR_READ_ONLY | ATTR_ARCHIVE);
    // Hidden on a read-only file: the xattr is still stored, R stays.
    sys_set_file_mode("C:\\file.txt", ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_ARCHIVE);
    EXPECT_EQ(m.state.last_result, 0);
    EXPECT_EQ(mode("C:\\file.txt"), ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_ARCHIVE);
    // Linux asks for write permission on a file before it stores a user attribute, so a 0444 file
    // may need more than a plain call. Whatever is done for that, the mode has to be 0444 again
    // afterwards.
    EXPECT_EQ(host_mode("c/file.txt"), 0444u);
    sys_set_file_mode("C:\\file.txt", ATTR_ARCHIVE);
    EXPECT_EQ(host_mode("c/file.txt"), 0644u) << "clearing R gives the owner write again";
}

// The stamp stored with a clear archive bit is "SIZE SECONDS.NANOS" with
// nine digits of nanoseconds, for times before 1970 too; a file keeps its
// clear bit while the stamp matches it.
TEST_F(FileAttributes, TheArchiveStampSpellsSizeAndTime) {
    // The stamp spells the two fields of the time one after the other. For {-86401, 120000000}
    // that is "-86401.120000000", not the arithmetic sum -86400.88.
    struct Case {
        const char* content;
        struct timespec mtime;
        const char* stamp;
    } cases[] = {
        {"", {0, 0}, "0 0.000000000"},
        {"12345", {1700000000, 5}, "5 1700000000.000000005"},
        {"1234567890", {4102444800, 999999999}, "10 4102444800.999999999"},
        {"x", {-86401, 120000000}, "1 -86401.120000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        m.put("c/file.txt", c.content);
        struct timespec times[2] = {c.mtime, c.mtime};
        // The time is set after the content, since writing changes it, and before the archive bit
        // is cleared, since the stamp records the time the file has at that moment.
        ASSERT_EQ(utimensat(AT_FDCWD, m.host("c/file.txt").c_str(), times, 0), 0);
        sys_set_file_mode("C:\\file.txt", 0);
        ASSERT_EQ(m.state.last_result, 0);
        EXPECT_EQ(xattr("c/file.txt", "user.veldar.archived"), c.stamp);
        EXPECT_EQ(mode("C:\\file.txt"), 0);
    }
}

TEST_F(FileAttributes, ArchiveBitComesBackAfterAnEdit) {
    struct Case {
        const char* name;
        void (*edit)(const std::string& host);
    } cases[] = {
        {"append", [](const std::string& h) { std::ofstream(h, std::ios::app) << "more"; }},
        {"new time",
         [](const std::string& h) {
             // This time lies in 2001, before the file was written, so a difference in either
             // direction has to bring the bit back, not just a newer time.
             struct timespec t[2] = {{1000000000, 0}, {1000000000, 0}};
             utimensat(AT_FDCWD, h.c_str(), t, 0);
         }},
        {"same size rewritten later",
         [](const std::string& h) {
             struct stat st;
             stat(h.c_str(), &st);
             std::ofstream(h, std::ios::trunc) << "DATA";
             // Moves the time on by five seconds from the one read before the rewrite. Size is
             // unchanged here, and a rewrite straight after the first write could fall into the
             // same tick of the file system's clock and leave the time equal as well.
             struct timespec t[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
             utimensat(AT_FDCWD, h.c_str(), t, 0);
         }},
    };
    for (const Case& c : cases) {
        m.put("c/file.txt", "data");
        sys_set_file_mode("C:\\file.txt", 0);
        EXPECT_EQ(mode("C:\\file.txt"), 0) << c.name;
        c.edit(m.host("c/file.txt"));
        EXPECT_EQ(mode("C:\\file.txt"), ATTR_ARCHIVE) << c.name;
    }
}

// Storing what a file already holds leaves it alone: nothing is written
// again. An immutable file, on which every xattr write fails, shows it; a
// value that differs in any way is still stored (and fails there).
TEST_F(FileAttributes, AttributesAlreadyHeldAreNotRewritten) {
    std::string host = m.host("c/file.txt");
    // Reads the flags first and changes one bit, so the others survive. Opening read-only is
    // enough for the ioctl and still works while the file is immutable. Returns false where the
    // caller lacks the right or the file system lacks the flag.
    auto immutable = [&](bool on) {
        int fd = open(host.c_str(), O_RDONLY);
        int flags = 0;
        bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) close(fd);
        return ok;
    };
    if (!immutable(true)) GTEST_SKIP() << "immutable files need root and a file system that has them";
    // The trial above left the flag on, and the first store of the loop needs a file that can be
    // changed.
    immutable(false);
    struct Case {
        const char* name;
        uint16_t attributes;
    } cases[] = {
        {"archive bit clear, stamped", 0},
        {"hidden and system", ATTR_HIDDEN | ATTR_SYSTEM},
        {"read-only", ATTR_READ_ONLY},
        {"archive bit set", ATTR_ARCHIVE | ATTR_HIDDEN},
    };
    for (const Case& c : cases) {
        sys_set_file_mode("C:\\file.txt", c.attributes);
        ASSERT_EQ(m.state.last_result, 0) << c.name;
        std::string stamp = xattr("c/file.txt", "user.veldar.archived");
        ASSERT_TRUE(immutable(true));
        // Any attribute or mode change on the immutable file would fail, so success here means
        // that nothing was written.
        sys_set_file_mode("C:\\file.txt", c.attributes);
        EXPECT_EQ(m.state.last_result, 0) << c.name << ": nothing was to change";
        // Flipping one bit gives a different value whatever the row holds: hidden and system
        // becomes hidden alone, and 0 becomes system.
        sys_set_file_mode("C:\\file.txt", c.attributes ^ ATTR_SYSTEM);
        EXPECT_NE(m.state.last_result, 0) << c.name << ": a change is still stored";
        // Taken off before the next row stores its attributes and before the scratch directory is
        // removed. The checks since the flag was set do not end the test on failure, so this line
        // is still reached.
        ASSERT_TRUE(immutable(false));
        // The refused change must not have been stored in part: attributes and stamp are as they
        // were before it.
        EXPECT_EQ(mode("C:\\file.txt"), c.attributes) << c.name;
        EXPECT_EQ(xattr("c/file.txt", "user.veldar.archived"), stamp) << c.name;
    }
    // A stamp that no longer matches and a text in another form are stored afresh.
    sys_set_file_mode("C:\\file.txt", 0);
    // The file holds 4 bytes, so a stamp for size 1 does not match and the archive bit reads as
    // set although the stored text still says 0x0. The next store of 0 may not be skipped on the
    // strength of that text.
    setxattr(host.c_str(), "user.veldar.archived", "1 2.3", 5, 0);
    EXPECT_EQ(mode("C:\\file.txt"), ATTR_ARCHIVE);
    sys_set_file_mode("C:\\file.txt", 0);
    EXPECT_EQ(mode("C:\\file.txt"), 0);
    EXPECT_NE(xattr("c/file.txt", "user.veldar.archived"), "1 2.3");
    // Reads as the same attributes but is not the form that is written, so storing 0 replaces it
    // with the bare text.
    std::string with_nul("0x0\0", 4);
    setxattr(host.c_str(), "user.DOSATTRIB", with_nul.data(), with_nul.size(), 0);
    sys_set_file_mode("C:\\file.txt", 0);
    EXPECT_EQ(xattr("c/file.txt", "user.DOSATTRIB"), "0x0");
}

TEST_F(FileAttributes, NewFilesHaveTheArchiveBit) {
    struct Case {
        const char* path;
        uint16_t attribute, reads;
    } cases[] = {
        {"C:\\NEW1.DAT", 0, ATTR_ARCHIVE},
        {"C:\\NEW2.DAT", ATTR_ARCHIVE, ATTR_ARCHIVE},
        {"C:\\NEW3.DAT", ATTR_HIDDEN, ATTR_HIDDEN | ATTR_ARCHIVE},
        {"C:\\NEW4.DAT", ATTR_READ_ONLY, ATTR_READ_ONLY | ATTR_ARCHIVE},
    };
    for (const Case& c : cases) {
        uint16_t h = sys_open(c.path, OPEN_CREATE_OR_REPLACE, c.attribute, OPEN_MODE_NEW_DISK_FILE, 0);
        ASSERT_EQ(m.state.last_result, 0) << c.path;
        // Access is decided when a file is opened, so the handle keeps its right to write after
        // the file has become read-only.
        EXPECT_EQ(sys_write(h, "abc", 3), 3) << "the creating handle writes even a read-only file";
        sys_close(h);
        EXPECT_EQ(mode(c.path), c.reads) << c.path;
    }
    // Replacing a file whose archive bit was cleared gives it back.
    sys_set_file_mode("C:\\NEW1.DAT", 0);
    uint16_t h = sys_open("C:\\NEW1.DAT", OPEN_CREATE_OR_REPLACE, ATTR_ARCHIVE, OPEN_MODE_NEW_DISK_FILE, 0);
    sys_close(h);
    EXPECT_EQ(mode("C:\\NEW1.DAT"), ATTR_ARCHIVE);
}

// Runs the all-attributes query of path into a fresh segment whose size
// field says room; gives the list's bytes (as its size field tells).
std::string ea_list(ScratchMachine& m, const char* path, uint32_t room, uint16_t* code) {
    uint16_t seg = sys_alloc_segment(65535, 0);
    EXPECT_EQ(m.state.last_result, 0);
    uint8_t* list = sys_segment_address(seg);
    // The first four bytes of the list carry the caller's room on the way in and the size of the
    // list on the way out, lowest byte first.
    for (int i = 0; i < 4; i++) list[i] = uint8_t(room >> (8 * i));
    EaQueryBlock q = {0, sys_far_address(seg, 0), 0};
    sys_query_path_info(path, PATH_INFO_ALL_EAS, &q, sizeof q);
    *code = m.state.last_result;
    uint32_t size = uint32_t(list[0]) | uint32_t(list[1]) << 8 | uint32_t(list[2]) << 16 | uint32_t(list[3]) << 24;
    // Capped at the length of the segment, so a wrong size field cannot make the copy run past it.
    // The copy is made before the segment is freed.
    std::string bytes(reinterpret_cast<char*>(list), std::min<uint32_t>(size, 65535));
    sys_free_segment(seg);
    return bytes;
}

// One list entry as the layout has it.
std::string ea_entry(const std::string& name, const std::string& value) {
    // A zero flag byte, one byte for the length of the name, two for that of the value, then name,
    // NUL and value. The NUL is not counted in the name's length: "a" with "one" has lengths 1 and
    // 3 and takes 9 bytes.
    std::string e = {'\0', char(name.size()), char(value.size() & 0xFF), char(value.size() >> 8)};
    return e + name + '\0' + value;
}

std::string le32(uint32_t v) {
    return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

TEST_F(FileAttributes, ExtendedAttributeList) {
    std::string f = m.host("c/file.txt");
    // Stored with b before a, while the expected list has a first. The list drops the "user."
    // prefix but keeps "system." names whole, and it leaves out the two attributes that hold the
    // DOS attributes and the archive stamp.
    setxattr(f.c_str(), "user.b", "2", 1, 0);
    setxattr(f.c_str(), "user.a", "one", 3, 0);
    setxattr(f.c_str(), "user.DOSATTRIB", "0x20", 4, 0);
    setxattr(f.c_str(), "user.veldar.archived", "1 2.3", 5, 0);
    // An access ACL with a named user, so the file system keeps it as an xattr.
    std::string acl = le32(2);
    // Tag and permissions of each entry, in rising order of tag: owner, named user, group, mask,
    // others. Just the named user has an id, here 1000; the rest carry 0xFFFFFFFF for none.
    for (auto e : {std::pair<uint16_t, uint16_t>{0x01, 6}, {0x02, 4}, {0x04, 4}, {0x10, 4}, {0x20, 4}}) {
        acl += std::string{char(e.first), char(e.first >> 8), char(e.second), char(e.second >> 8)};
        acl += le32(e.first == 0x02 ? 1000 : 0xFFFFFFFF);
    }
    bool have_acl = setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    char stored[256];
    // Read back because the file system may hand out the value in another form than it was given.
    // Where it refuses access lists, the expected list simply goes without this entry.
    ssize_t n = have_acl ? getxattr(f.c_str(), "system.posix_acl_access", stored, sizeof stored) : 0;
    std::string body = ea_entry("a", "one") + ea_entry("b", "2");
    if (have_acl) body += ea_entry("system.posix_acl_access", std::string(stored, size_t(n)));
    uint16_t code;
    // The size counts its own four bytes, hence 4 plus the entries.
    EXPECT_EQ(ea_list(m, "C:\\FILE.TXT", 65535, &code), le32(uint32_t(4 + body.size())) + body);
    EXPECT_EQ(code, 0);

    struct Case {
        const char* path;
        uint32_t room;
        uint16_t code;
        std::string list;
    } cases[] = {
        {"C:\\.profile", 65535, 0, le32(4)},  // no attributes: 4 bytes
        {"C:\\", 65535, 0, le32(4)},          // a root directory is asked like any other
        {"C:\\missing", 65535, ERROR_FILE_NOT_FOUND, le32(4)},
        {"C:\\FILE.TXT", 20, ERROR_BUFFER_OVERFLOW, le32(4)},  // more than the room the caller has
        {"Q:\\x", 65535, ERROR_INVALID_DRIVE, le32(4)},
    };
    for (const Case& c : cases) {
        // A failed query has to leave the size field at 4, an empty list, and not at the room
        // passed in. This call also fills code, so it comes before the check of it.
        EXPECT_EQ(ea_list(m, c.path, c.room, &code), c.list) << c.path;
        EXPECT_EQ(code, c.code) << c.path;
    }
}

// Values are read whole whatever their length: the short ones in one read,
// longer ones after asking for their size, on a file opened or not.
TEST_F(FileAttributes, ValuesOfEveryLengthAreListedWhole) {
    std::string f = m.host("c/file.txt");
    std::string body;
    for (size_t length : {0u, 1u, 1024u, 1025u, 1500u}) {
        std::string name = "v" + std::to_string(10000 + length);
        std::string value(length, char('a' + length % 26));
        ASSERT_EQ(setxattr(f.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0), 0);
        body += ea_entry(name, value);
    }
    const std::string expected = le32(uint32_t(4 + body.size())) + body;
    uint16_t code;
    EXPECT_EQ(ea_list(m, "C:\\FILE.TXT", 65535, &code), expected);
    EXPECT_EQ(code, 0);
    uint16_t h = sys_open("C:\\FILE.TXT", OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
    ASSERT_EQ(m.state.last_result, 0);
    EXPECT_EQ(ea_list(m, "C:\\FILE.TXT", 65535, &code), expected);
    EXPECT_EQ(code, 0);
    sys_close(h);
}

// A file open for reading is the file the open found for a query on the
// path it was opened under: the name replaced meanwhile is not looked at
// again (the changed-file check reports it), while another spelling of the
// name, a closed file and a diskette swapped in the bay are looked at as
// they are now.
TEST(OpenFileQueries, TheAttributeListOfAnOpenFileIsTheOpenedFiles) {
    ScratchMachine m;
    for (const char* root : {"c", "disk1", "disk2"}) {
        m.put(std::string(root) + "/Dir/File.txt", root);
        setxattr(m.host(std::string(root) + "/Dir/File.txt").c_str(), "user.from", root, strlen(root), 0);
    }
    m.diskette("disk1");
    m.diskette("disk2");
    m.insert("bays/a", "disk1");
    m.start("[drive A]\ntype = diskette\npath = bays/a\n[drive C]\npath = c\n");
    uint16_t code;
    const std::string opened = le32(4 + 10) + ea_entry("from", "c");
    const std::string replaced = le32(4 + 14) + ea_entry("from", "other");

    uint16_t h = sys_open("C:\\Dir\\File.txt", OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
    ASSERT_EQ(m.state.last_result, 0);
    m.put("c/Dir/new.txt", "other");
    setxattr(m.host("c/Dir/new.txt").c_str(), "user.from", "other", 5, 0);
    ASSERT_EQ(rename(m.host("c/Dir/new.txt").c_str(), m.host("c/Dir/File.txt").c_str()), 0);
    EXPECT_EQ(ea_list(m, "C:\\Dir\\File.txt", 65535, &code), opened);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ea_list(m, "C:\\DIR\\FILE.TXT", 65535, &code), replaced);
    EXPECT_EQ(sys_query_file_changed(h, 1), 1);
    sys_close(h);
    EXPECT_EQ(ea_list(m, "C:\\Dir\\File.txt", 65535, &code), replaced);

    h = sys_open("A:\\Dir\\File.txt", OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
    ASSERT_EQ(m.state.last_result, 0);
    EXPECT_EQ(ea_list(m, "A:\\Dir\\File.txt", 65535, &code), le32(4 + 14) + ea_entry("from", "disk1"));
    m.insert("bays/a", "disk2");
    EXPECT_EQ(ea_list(m, "A:\\Dir\\File.txt", 65535, &code), le32(4 + 14) + ea_entry("from", "disk2"));
    EXPECT_EQ(code, 0);
    m.eject("bays/a");
    EXPECT_EQ(ea_list(m, "A:\\Dir\\File.txt", 65535, &code), le32(4));
    EXPECT_EQ(code, ERROR_NOT_READY);
    sys_close(h);
}

}  // namespace
