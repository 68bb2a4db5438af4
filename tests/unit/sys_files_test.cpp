// Files: open actions, sharing between the platform's opens and against other
// programs' record locks, read-only files, reads, writes, seeks, the default
// drive, asynchronous writes, and the tail of large writes held back.
#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "sys_test_machine.h"

namespace {

class Files : public testing::Test {
protected:
    void SetUp() override {
        m.put("c/data.txt", "hello world");
        m.put("c/ro.txt", "read only");
        chmod(m.host("c/ro.txt").c_str(), 0444);
        m.dir("c/Dir");
        mkfifo(m.host("c/fifo").c_str(), 0644);
        m.dir("r");
        m.start("[drive C]\npath = c\n[drive R]\npath = r\nread_only = yes\n");
    }
    // Opens and returns the result code; the handle goes to *h (closed when h is null).
    uint16_t open(const char* path, uint16_t action, uint16_t mode, uint16_t* h = nullptr) {
        uint16_t handle = sys_open(path, action, ATTR_ARCHIVE, mode, 0);
        uint16_t code = m.state.last_result;
        if (h)
            *h = handle;
        else if (!code)
            sys_close(handle);
        return code;
    }
    ScratchMachine m;
};

TEST_F(Files, OpenActions) {
    struct Case {
        const char* path;
        uint16_t action;
        uint16_t code;
    } cases[] = {
        {"C:\\missing.txt", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"C:\\DATA.TXT", OPEN_EXISTING, 0},
        {"C:\\new.txt", OPEN_CREATE_OR_REPLACE, 0},
        {"C:\\data.txt", OPEN_ACTION_CREATE_IF_NEW, ERROR_FILE_EXISTS},
        {"C:\\other.txt", OPEN_ACTION_REPLACE_IF_EXISTS, ERROR_FILE_NOT_FOUND},
        {"C:\\nodir\\x.txt", OPEN_CREATE_OR_REPLACE, ERROR_PATH_NOT_FOUND},
        {"C:\\data.txt\\x", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"C:\\DIR", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"C:\\fifo", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"C:\\fifo", OPEN_CREATE_OR_REPLACE, ERROR_ACCESS_DENIED},
        {"C:\\data.txt", 0, ERROR_INVALID_PARAMETER},
        {"C:\\data.txt", 0x33, ERROR_INVALID_PARAMETER},
        {"R:\\new.txt", OPEN_CREATE_OR_REPLACE, ERROR_WRITE_PROTECT},
    };
    for (const Case& c : cases) EXPECT_EQ(open(c.path, c.action, OPEN_MODE_NEW_DISK_FILE), c.code) << c.path;
    EXPECT_TRUE(m.exists("c/new.txt"));
    EXPECT_EQ(m.get("c/data.txt"), "hello world");
}

// Two opens of one file, the first held while the second is tried.
struct SharingCase {
    uint16_t first, second;
    uint16_t code;
};
const SharingCase sharing_cases[] = {
    {0xA0, 0xA0, 0},                        // two readers that deny writing
    {0xA0, 0x41, ERROR_SHARING_VIOLATION},  // a writer meets a reader that denies writing
    {0x40, 0x41, 0},                        // nobody denies anything
    {0xA2, 0x40, 0},                        // a reader that denies nothing may join a writer
    {0xA2, 0xA0, ERROR_SHARING_VIOLATION},  // a reader may not deny writing to a writer
    {0x41, 0xA0, ERROR_SHARING_VIOLATION},  // nor to one that denies nothing
    {0x40, 0xA0, 0},                        // a reader may deny writing beside a reader
    {0x40, 0x92, ERROR_SHARING_VIOLATION},  // exclusive after a reader
    {0x92, 0x40, ERROR_SHARING_VIOLATION},  // exclusive
    // An open that denies reading meets every reader, whatever it denies.
    {0xA0, 0xB0, ERROR_SHARING_VIOLATION},
    {0xA2, 0xB0, ERROR_SHARING_VIOLATION},
    {0x40, 0xB0, ERROR_SHARING_VIOLATION},
    {0xB0, 0xA0, ERROR_SHARING_VIOLATION},
    {0xA2, 0xA2, ERROR_SHARING_VIOLATION},  // a writer that denies writing meets another
    {0x92, 0xA0, ERROR_SHARING_VIOLATION},  // exclusive before a reader that denies writing
};

TEST_F(Files, SharingBetweenOwnOpens) {
    for (const SharingCase& c : sharing_cases) {
        uint16_t h1, h2;
        ASSERT_EQ(open("C:\\data.txt", OPEN_EXISTING, c.first, &h1), 0);
        EXPECT_EQ(open("C:\\data.txt", OPEN_EXISTING, c.second, &h2), c.code)
            << std::hex << c.first << " then " << c.second;
        if (!c.code) sys_close(h2);
        sys_close(h1);
    }
}

TEST_F(Files, OpenFilesAreNeitherDeletedNorReplaced) {
    uint16_t h;
    ASSERT_EQ(open("C:\\data.txt", OPEN_EXISTING, OPEN_MODE_SOURCE, &h), 0);
    sys_delete("C:\\DATA.TXT");
    EXPECT_EQ(m.state.last_result, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(open("C:\\data.txt", OPEN_CREATE_OR_REPLACE, 0x42), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(m.get("c/data.txt"), "hello world");
    sys_close(h);
    sys_delete("C:\\DATA.TXT");
    EXPECT_EQ(m.state.last_result, 0);
    EXPECT_FALSE(m.exists("c/data.txt"));
}

TEST_F(Files, ReadOnlyFilesAreRefusedWhatRootWouldAllow) {
    EXPECT_EQ(open("C:\\ro.txt", OPEN_EXISTING, OPEN_MODE_SOURCE), 0);
    EXPECT_EQ(open("C:\\ro.txt", OPEN_EXISTING, OPEN_MODE_LOG), ERROR_ACCESS_DENIED);
    EXPECT_EQ(open("C:\\ro.txt", OPEN_CREATE_OR_REPLACE, OPEN_MODE_NEW_DISK_FILE), ERROR_ACCESS_DENIED);
    sys_delete("C:\\ro.txt");
    EXPECT_EQ(m.state.last_result, ERROR_ACCESS_DENIED);
    EXPECT_EQ(m.get("c/ro.txt"), "read only");
    sys_set_file_mode("C:\\ro.txt", 0);
    sys_delete("C:\\ro.txt");
    EXPECT_EQ(m.state.last_result, 0);
}

// Runs body while a child process holds what hold() takes there (true when
// it took it); returns what body returns.
template <typename Hold, typename F>
auto with_child_holding(Hold hold, F body) {
    int ready[2], done[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char ok = hold() ? 'y' : 'n';
        ssize_t r = write(ready[1], &ok, 1);
        r = read(done[0], &ok, 1);
        (void)r;
        _exit(0);
    }
    char ok = 'n';
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    auto result = body();
    ssize_t r = write(done[1], "x", 1);
    (void)r;
    waitpid(pid, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    return result;
}

// Runs body while a child process holds a record lock of type on the file;
// returns what body returns.
template <typename F>
auto with_foreign_lock(const std::string& file, short type, F body) {
    return with_child_holding(
        [&] {
            int fd = ::open(file.c_str(), O_RDWR);
            struct flock fl = {};
            fl.l_type = type;
            fl.l_whence = SEEK_SET;
            return fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0;
        },
        body);
}

TEST_F(Files, OtherProgramsRecordLocks) {
    struct Case {
        short lock;
        uint16_t mode;
        uint16_t code;
    } cases[] = {
        {F_WRLCK, OPEN_MODE_SOURCE, ERROR_SHARING_VIOLATION},
        {F_WRLCK, 0x40, ERROR_SHARING_VIOLATION},
        {F_RDLCK, OPEN_MODE_SOURCE, 0},
        {F_RDLCK, OPEN_MODE_LOG, ERROR_SHARING_VIOLATION},
        {F_RDLCK, 0x41, ERROR_SHARING_VIOLATION},
    };
    for (const Case& c : cases) {
        uint16_t code = with_foreign_lock(m.host("c/data.txt"), c.lock,
                                          [&] { return open("C:\\data.txt", OPEN_EXISTING, c.mode); });
        EXPECT_EQ(code, c.code) << "lock " << c.lock << " mode " << std::hex << c.mode;
    }
    // Our open that denies writing keeps other programs from locking for writing.
    uint16_t h;
    ASSERT_EQ(open("C:\\data.txt", OPEN_EXISTING, OPEN_MODE_SOURCE, &h), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(m.host("c/data.txt").c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        _exit(fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    sys_close(h);
}

// Runs body while a child process holds the platform's open of path in
// mode; returns what body returns.
template <typename F>
auto with_open_elsewhere(const char* path, uint16_t mode, F body) {
    return with_child_holding(
        [&] {
            sys_open(path, OPEN_EXISTING, 0, mode, 0);
            return sys_state()->last_result == 0;
        },
        body);
}

TEST_F(Files, SharingBetweenProcesses) {
    for (const SharingCase& c : sharing_cases) {
        uint16_t code =
            with_open_elsewhere("C:\\data.txt", c.first, [&] { return open("C:\\data.txt", OPEN_EXISTING, c.second); });
        EXPECT_EQ(code, c.code) << std::hex << c.first << " elsewhere, then " << c.second;
    }
    // Whatever another process's open allows, the file is neither deleted nor replaced under it.
    for (uint16_t mode : {0x40, 0x41, 0xA0, 0xA2}) {
        auto tries = with_open_elsewhere("C:\\data.txt", mode, [&] {
            sys_delete("C:\\data.txt");
            uint16_t deleted = m.state.last_result;
            return std::make_pair(deleted, open("C:\\data.txt", OPEN_CREATE_OR_REPLACE, 0x42));
        });
        EXPECT_EQ(tries.first, ERROR_SHARING_VIOLATION) << std::hex << mode;
        EXPECT_EQ(tries.second, ERROR_SHARING_VIOLATION) << std::hex << mode;
        EXPECT_EQ(m.get("c/data.txt"), "hello world");
    }
    // Once the other process has ended, its open no longer counts.
    sys_delete("C:\\data.txt");
    EXPECT_EQ(m.state.last_result, 0);
}

// Writes a file of a new set onto drive A and closes it, as a run does
// with a finished diskette; true when all went well.
static bool write_and_close_set_file() {
    uint16_t h = sys_open("A:\\CONTROL.001", OPEN_CREATE_OR_REPLACE, ATTR_ARCHIVE, OPEN_MODE_NEW_DISK_FILE, 0);
    if (sys_state()->last_result) return false;
    sys_write(h, "set", 3);
    bool written = sys_state()->last_result == 0;
    sys_close(h);
    return written;
}

// A diskette that another process has written stays its own, its files
// closed, until that process sees another diskette in the drive: deleting,
// replacing and creating files there, an open that denies writing and
// formatting fail with 32; a reader that denies nothing still reads. Then
// the diskette is free again, wherever it is put.
TEST(HeldDiskette, AnotherProcessKeepsWhatItWroteUntilItSeesItTakenOut) {
    for (const std::string disk : {"disks/folder", "disks/image.img"}) {
        ScratchMachine m;
        m.diskette("disks/folder");
        m.diskette("disks/other");
        const std::string profile =
            "[drive A]\ntype = diskette\npath = bays/a\n"
            "[drive B]\ntype = diskette\npath = bays/b\n";
        m.start(profile);
        m.insert("bays/a", disk);
        if (disk.size() > 4 && disk.substr(disk.size() - 4) == ".img") {
            sys_format_diskette(1, 1440, "", nullptr);
            ASSERT_EQ(m.state.last_result, 0);
            m.start(profile);  // nothing of the formatting is held on
        }
        auto tries = with_child_holding(write_and_close_set_file, [&] {
            std::vector<uint16_t> codes;
            sys_delete("A:\\CONTROL.001");
            codes.push_back(m.state.last_result);
            const struct {
                const char* name;
                uint16_t action, mode;
            } opens[] = {
                {"A:\\CONTROL.001", OPEN_EXISTING, OPEN_MODE_SOURCE},                  // a reader that denies writing
                {"A:\\CONTROL.001", OPEN_CREATE_OR_REPLACE, OPEN_MODE_NEW_DISK_FILE},  // replacing it
                {"A:\\NEW.001", OPEN_CREATE_OR_REPLACE, OPEN_MODE_NEW_DISK_FILE},      // a new file beside it
                {"A:\\CONTROL.001", OPEN_EXISTING, 0x40},                              // a reader that denies nothing
            };
            for (const auto& o : opens) {
                uint16_t h = sys_open(o.name, o.action, ATTR_ARCHIVE, o.mode, 0);
                codes.push_back(m.state.last_result);
                if (!m.state.last_result) sys_close(h);
            }
            DisketteSurvey survey = {};
            sys_survey_diskette(1, &survey);
            codes.push_back(m.state.last_result);
            codes.push_back(strcmp(survey.stopped_at, survey.host_path) == 0 ? 0 : 1);
            sys_format_diskette(1, 1440, "", nullptr);
            codes.push_back(m.state.last_result);
            return codes;
        });
        const uint16_t in_use = ERROR_SHARING_VIOLATION;
        // The delete, the four opens, the survey, its naming of the diskette itself, and formatting.
        EXPECT_EQ(tries, (std::vector<uint16_t>{in_use, in_use, in_use, in_use, 0, in_use, 0, in_use})) << disk;

        // The other process has seen the diskette go: in drive B it may be used.
        auto after = with_child_holding(
            [&] {
                if (!write_and_close_set_file()) return false;
                m.insert("bays/a", "disks/other");
                FoundEntry entry;
                sys_find_first("A:\\*", SEARCH_FILES, &entry);
                return true;
            },
            [&] {
                m.insert("bays/b", disk);
                sys_delete("B:\\CONTROL.001");
                return m.state.last_result;
            });
        EXPECT_EQ(after, 0) << disk;
    }
}

// The bytes of the file at path as the platform reads them ("" when it cannot be opened).
std::string read_through_platform(const char* path) {
    uint16_t h = sys_open(path, OPEN_EXISTING, 0, 0x40, 0);
    if (sys_state()->last_result) return "";
    char buf[64];
    uint16_t got = sys_read(h, buf, sizeof buf);
    sys_close(h);
    return std::string(buf, got);
}

// A file on a diskette, a folder one or one inside an image, keeps the same
// sharing rules between processes as a host file: the opens of another
// process stand in the way of opens its modes keep out, of deleting and
// replacing the file, and of formatting the diskette.
TEST(FilesOnDiskettes, SharingBetweenProcesses) {
    for (const char* disk : {"disks/folder", "disks/d.img"}) {
        SCOPED_TRACE(disk);
        ScratchMachine m;
        m.dir("c");
        m.dir("disks");
        m.start("[drive A]\ntype = diskette\npath = bays/a\n[drive C]\npath = c\n");
        if (std::string(disk).ends_with(".img")) {
            m.insert("bays/a", disk);
            sys_format_diskette(1, 360, "");
        } else {
            m.diskette(disk, 360);
            m.insert("bays/a", disk);
        }
        ASSERT_EQ(m.state.last_result, 0);
        uint16_t h = sys_open("A:\\DATA.TXT", OPEN_CREATE_OR_REPLACE, ATTR_ARCHIVE, OPEN_MODE_NEW_DISK_FILE, 0);
        ASSERT_EQ(m.state.last_result, 0);
        EXPECT_EQ(sys_query_handle_type(h), HANDLE_TYPE_FILE);
        EXPECT_EQ(m.state.last_result, 0);
        sys_write(h, "hello world", 11);
        sys_close(h);
        for (const SharingCase& c : sharing_cases) {
            uint16_t code = with_open_elsewhere("A:\\DATA.TXT", c.first, [&] {
                uint16_t got = sys_open("A:\\DATA.TXT", OPEN_EXISTING, 0, c.second, 0);
                uint16_t result = m.state.last_result;
                if (!result) sys_close(got);
                return result;
            });
            EXPECT_EQ(code, c.code) << std::hex << c.first << " elsewhere, then " << c.second;
        }
        for (uint16_t mode : {0x40, 0x41, 0xA0, 0xA2}) {
            struct Tries {
                uint16_t deleted, replaced, surveyed;
                std::string stopped_at;
            };
            Tries t = with_open_elsewhere("A:\\DATA.TXT", mode, [&] {
                Tries r;
                sys_delete("A:\\DATA.TXT");
                r.deleted = m.state.last_result;
                uint16_t got = sys_open("A:\\DATA.TXT", OPEN_CREATE_OR_REPLACE, ATTR_ARCHIVE, 0x42, 0);
                r.replaced = m.state.last_result;
                if (!r.replaced) sys_close(got);
                static DisketteSurvey survey;
                sys_format_diskette(1, 360, "ERASED", &survey);
                r.surveyed = m.state.last_result;
                r.stopped_at = survey.stopped_at;
                return r;
            });
            EXPECT_EQ(t.deleted, ERROR_SHARING_VIOLATION) << std::hex << mode;
            EXPECT_EQ(t.replaced, ERROR_SHARING_VIOLATION) << std::hex << mode;
            EXPECT_EQ(t.surveyed, ERROR_SHARING_VIOLATION) << std::hex << mode;
            EXPECT_TRUE(t.stopped_at.ends_with("DATA.TXT")) << t.stopped_at;
            EXPECT_EQ(read_through_platform("A:\\DATA.TXT"), "hello world");
        }
        // Once the other process has ended, its open no longer counts.
        sys_delete("A:\\DATA.TXT");
        EXPECT_EQ(m.state.last_result, 0);
    }
}

TEST_F(Files, ReadWriteSeek) {
    uint16_t h;
    ASSERT_EQ(open("C:\\data.txt", OPEN_EXISTING, OPEN_MODE_REOPEN_DISK_FILE, &h), 0);
    char buf[32] = {};
    EXPECT_EQ(sys_read(h, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    struct Case {
        uint16_t origin;
        int32_t distance;
        uint16_t code;
        uint32_t position;
    } seeks[] = {
        {SEEK_FROM_CURRENT, 1, 0, 6}, {SEEK_FROM_END, -3, 0, 8},
        {SEEK_FROM_START, 2, 0, 2},   {SEEK_FROM_START, -1, ERROR_NEGATIVE_SEEK, 0},
        {SEEK_FROM_END, 0, 0, 11},
    };
    for (const Case& c : seeks) {
        uint32_t at = sys_seek(h, c.origin, c.distance);
        EXPECT_EQ(m.state.last_result, c.code) << c.origin << " " << c.distance;
        if (!c.code) {
            EXPECT_EQ(at, c.position) << c.origin << " " << c.distance;
        }
    }
    EXPECT_EQ(sys_write(h, "!", 1), 1);
    EXPECT_EQ(sys_read(h, buf, sizeof buf), 0) << "end of file";
    EXPECT_EQ(m.state.last_result, 0);
    sys_close(h);
    EXPECT_EQ(m.get("c/data.txt"), "hello world!");
    ASSERT_EQ(open("C:\\data.txt", OPEN_EXISTING, OPEN_MODE_LOG, &h), 0);
    sys_read(h, buf, 1);
    EXPECT_EQ(m.state.last_result, ERROR_ACCESS_DENIED) << "a handle open for writing only";
    sys_close(h);
    for (uint16_t bad : {uint16_t(h), uint16_t(999), uint16_t(60000)}) {
        sys_read(bad, buf, 1);
        EXPECT_EQ(m.state.last_result, ERROR_INVALID_HANDLE) << bad;
        sys_write(bad, buf, 1);
        EXPECT_EQ(m.state.last_result, ERROR_INVALID_HANDLE) << bad;
    }
}

// The handle table grows as handles are taken: every handle, wherever its
// slot lies, reads its own file, is seen by the sharing rules of later opens,
// and the table holds 1024 handles, the standard three among them.
TEST_F(Files, HandlesAcrossTheWholeTable) {
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    struct rlimit raised = lim;
    if (raised.rlim_max == RLIM_INFINITY || raised.rlim_max > 1200) raised.rlim_cur = 1200;
    setrlimit(RLIMIT_NOFILE, &raised);
    std::vector<uint16_t> handles;
    uint16_t code = 0;
    while (handles.size() < 2000) {
        uint16_t h;
        code = open("C:\\data.txt", OPEN_EXISTING, 0x40, &h);
        if (code) break;
        handles.push_back(h);
    }
    if (raised.rlim_cur >= 1100) {
        EXPECT_EQ(code, ERROR_TOO_MANY_OPEN_FILES);
        EXPECT_EQ(handles.size(), 1021u);
    }
    ASSERT_GE(handles.size(), 100u) << "descriptor limit too low for this test";
    for (size_t i = 0; i < handles.size(); i += 37) {
        char buf[8] = {};
        EXPECT_EQ(sys_seek(handles[i], SEEK_FROM_START, int32_t(i % 11)), i % 11);
        EXPECT_EQ(sys_read(handles[i], buf, 1), 1);
        EXPECT_EQ(buf[0], "hello world"[i % 11]) << handles[i];
    }
    // Only the last handle left open: an exclusive open must still meet it.
    for (size_t i = 0; i + 1 < handles.size(); i++) sys_close(handles[i]);
    EXPECT_EQ(open("C:\\data.txt", OPEN_EXISTING, 0x92), ERROR_SHARING_VIOLATION);
    sys_close(handles.back());
    uint16_t again;
    EXPECT_EQ(open("C:\\data.txt", OPEN_EXISTING, 0x92, &again), 0);
    EXPECT_EQ(again, handles.front()) << "the lowest free slot is taken first";
    sys_close(again);
    setrlimit(RLIMIT_NOFILE, &lim);
}

TEST_F(Files, DefaultDrive) {
    m.state.restore_default_drive = 0;
    EXPECT_EQ(sys_query_current_disk(), 3);
    EXPECT_EQ(m.state.restore_default_drive, 1);
    for (uint16_t d : {0, 1, 27, 500}) {
        sys_select_disk(d);
        EXPECT_EQ(m.state.last_result, ERROR_INVALID_DRIVE) << d;
    }
    EXPECT_EQ(sys_query_current_disk(), 3);
    sys_select_disk(18);
    EXPECT_EQ(m.state.last_result, 0);
    EXPECT_EQ(sys_query_current_disk(), 18);
}

TEST_F(Files, AsynchronousWrites) {
    uint16_t h;
    ASSERT_EQ(open("C:\\out.dat", OPEN_CREATE_OR_REPLACE, OPEN_MODE_NEW_DISK_FILE, &h), 0);
    SysSem sem;
    sem.value = 0;
    std::string blocks[3] = {std::string(65535, 'a'), std::string(1000, 'b'), "end"};
    for (const std::string& b : blocks) {
        uint16_t result = 99, written = 0;
        sys_sem_set(&sem);
        sys_write_async(h, &sem, &result, b.data(), uint16_t(b.size()), &written);
        EXPECT_EQ(m.state.last_result, 0);
        sys_sem_wait(&sem, SEM_WAIT_FOREVER);
        EXPECT_EQ(m.state.last_result, 0);
        EXPECT_EQ(sem.value.load(), 0u);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(written, b.size());
    }
    // One issued right after another waits for it; the bytes stay in order.
    uint16_t r1, r2, w1, w2;
    SysSem s2;
    s2.value = 0;
    sys_sem_set(&sem);
    sys_write_async(h, &sem, &r1, "12", 2, &w1);
    sys_sem_set(&s2);
    sys_write_async(h, &s2, &r2, "34", 2, &w2);
    sys_sem_wait(&s2, SEM_WAIT_FOREVER);
    sys_sem_wait(&sem, SEM_WAIT_FOREVER);
    sys_close(h);
    EXPECT_EQ(m.get("c/out.dat"), blocks[0] + blocks[1] + blocks[2] + "1234");
    // A wait with a time-out on a semaphore nobody clears ends with the time-out.
    sys_sem_set(&s2);
    sys_sem_wait(&s2, 50);
    EXPECT_EQ(m.state.last_result, 121);
}

// A stream of blocks written as the copy writes them, two buffers in turn,
// with a record written to another file between blocks: on a fixed drive
// (its writes done where they are issued, the host's writeback started on
// the writer every 8 MiB) and on a diskette (its writes on the writer,
// writeback every 256 KiB). The bytes arrive whole and in order, and a close
// right after the last write neither hangs nor loses anything.
TEST(AsynchronousStreams, BlocksArriveInOrderAcrossWritebackStartsOnEveryKindOfDrive) {
    ScratchMachine m;
    m.dir("c");
    m.diskette("d1");
    m.insert("bay", "d1");
    m.start("[drive C]\npath = c\n[drive A]\ntype = diskette\npath = bay\n");
    struct Case {
        const char* path;
        const char* host;
        const char* records;
        const char* records_host;
        int blocks;
    } cases[] = {
        {"C:\\STREAM.DAT", "c/STREAM.DAT", "C:\\RECORDS.DAT", "c/RECORDS.DAT", 330},   // 21.6 MB: two writeback starts
        {"A:\\STREAM.DAT", "d1/STREAM.DAT", "A:\\RECORDS.DAT", "d1/RECORDS.DAT", 20},  // 1.3 MB: five
    };
    for (const Case& c : cases) {
        uint16_t h = sys_open(c.path, OPEN_CREATE_OR_REPLACE, ATTR_ARCHIVE, OPEN_MODE_NEW_DISK_FILE, 0);
        ASSERT_EQ(m.state.last_result, 0) << c.path;
        uint16_t r = sys_open(c.records, OPEN_CREATE_OR_REPLACE, ATTR_ARCHIVE, OPEN_MODE_NEW_DISK_FILE, 0);
        ASSERT_EQ(m.state.last_result, 0) << c.records;
        SysSem sem;
        sem.value = 0;
        uint16_t result = 0, written = 0;
        std::string buffers[2] = {std::string(65535, ' '), std::string(65535, ' ')};
        std::string expected, records;
        for (int i = 0; i < c.blocks; i++) {
            std::string& b = buffers[i % 2];
            for (size_t k = 0; k < b.size(); k += 4096) b[k] = char('A' + (i + int(k / 4096)) % 26);
            b[b.size() - 1] = char('a' + i % 26);
            sys_sem_wait(&sem, SEM_WAIT_FOREVER);
            ASSERT_EQ(m.state.last_result, 0) << c.path << " block " << i;
            ASSERT_EQ(result, 0) << c.path << " block " << i;
            if (i > 0) {
                ASSERT_EQ(written, 65535) << c.path << " block " << i;
            }
            if (i % 7 == 0) {
                const std::string line = std::to_string(i) + "\n";
                ASSERT_EQ(size_t(sys_write(r, line.data(), uint16_t(line.size()))), line.size()) << c.records;
                records += line;
            }
            sys_sem_set(&sem);
            sys_write_async(h, &sem, &result, b.data(), uint16_t(b.size()), &written);
            ASSERT_EQ(m.state.last_result, 0) << c.path << " block " << i;
            expected += b;
        }
        sys_close(h);
        EXPECT_EQ(m.state.last_result, 0) << c.path;
        EXPECT_EQ(sem.value.load(), 0u) << c.path;
        EXPECT_EQ(written, 65535) << c.path;
        sys_close(r);
        EXPECT_TRUE(m.get(c.host) == expected) << c.path;
        EXPECT_EQ(m.get(c.records_host), records) << c.records;
    }
}

// The host's size of a scratch file.
static off_t host_size(const ScratchMachine& m, const std::string& rel) {
    struct stat st;
    return stat(m.host(rel).c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(HeldTail, LargeWritesReachTheHostOnBoundariesAndAnyOtherCallTakesTheRest) {
    ScratchMachine m;
    m.dir("c");
    m.diskette("d1");
    m.insert("bay", "d1");
    m.dir("e");
    m.start(
        "[drive C]\npath = c\n[drive A]\ntype = diskette\npath = bay\n"
        "[drive E]\npath = e\ncapacity = 8388608\n");
    const std::string block(65535, 'x');
    struct Case {
        const char* path;
        const char* host;
        bool holds;
    } cases[] = {
        {"C:\\OUT.DAT", "c/OUT.DAT", true},
        {"A:\\OUT.DAT", "d1/OUT.DAT", false},  // a diskette can be swapped between two calls
        {"E:\\OUT.DAT", "e/OUT.DAT", false},   // a counted capacity counts what is on the host
    };
    for (const Case& c : cases) {
        uint16_t h = sys_open(c.path, OPEN_CREATE_OR_REPLACE, ATTR_ARCHIVE, OPEN_MODE_NEW_DISK_FILE, 0);
        ASSERT_EQ(m.state.last_result, 0) << c.path;
        std::string all;
        for (int i = 0; i < 3; i++) {
            std::string b = block;
            b[0] = char('0' + i);
            ASSERT_EQ(sys_write(h, b.data(), uint16_t(b.size())), 65535) << c.path;
            all += b;
        }
        // 196,605 bytes written: the host has them up to the last 64 KiB boundary.
        EXPECT_EQ(host_size(m, c.host), c.holds ? 131072 : 196605) << c.path;
        FoundEntry e;
        uint16_t search = sys_find_first(c.path, 0x07, &e);
        ASSERT_EQ(m.state.last_result, 0) << c.path;
        EXPECT_EQ(uint32_t(e.file_size), 196605u) << c.path;
        EXPECT_EQ(host_size(m, c.host), 196605) << c.path;
        sys_find_close(search);
        // A small write goes straight through; a large one holds again, and a
        // write of another file first hands the held bytes over.
        ASSERT_EQ(sys_write(h, "tail", 4), 4);
        ASSERT_EQ(sys_write(h, block.data(), 65535), 65535);
        all += "tail" + block;
        uint16_t other = sys_open("C:\\OTHER.DAT", OPEN_CREATE_OR_REPLACE, ATTR_ARCHIVE, OPEN_MODE_NEW_DISK_FILE, 0);
        ASSERT_EQ(m.state.last_result, 0);
        EXPECT_EQ(sys_write_at(other, 0, "!", 1), 1);
        EXPECT_EQ(host_size(m, c.host), off_t(all.size())) << c.path;
        sys_close(other);
        sys_close(h);
        EXPECT_EQ(m.state.last_result, 0);
        EXPECT_EQ(m.get(c.host), all) << c.path;
    }
}

TEST(HeldTail, HeldBytesTheHostRefusesFailEveryLaterWriteOnTheirDrive) {
    ScratchMachine m;
    m.dir("c");
    m.dir("d");
    m.start("[drive C]\npath = c\n[drive D]\npath = d\n");
    uint16_t data = sys_open("C:\\DATA.DAT", OPEN_CREATE_OR_REPLACE, ATTR_ARCHIVE, OPEN_MODE_NEW_DISK_FILE, 0);
    uint16_t control = sys_open("C:\\CONTROL.DAT", OPEN_CREATE_OR_REPLACE, ATTR_ARCHIVE, OPEN_MODE_NEW_DISK_FILE, 0);
    uint16_t elsewhere = sys_open("D:\\LOG.TXT", OPEN_CREATE_OR_REPLACE, ATTR_ARCHIVE, OPEN_MODE_NEW_DISK_FILE, 0);
    ASSERT_EQ(m.state.last_result, 0);
    ASSERT_EQ(sys_write(control, "record", 6), 6);
    const std::string block(65535, 'y');
    ASSERT_EQ(sys_write(data, block.data(), 65535), 65535);
    ASSERT_EQ(sys_write(data, block.data(), 65535), 65535);
    ASSERT_EQ(host_size(m, "c/DATA.DAT"), 65536);
    // The host takes no byte past 65,536 of any file any more, as a disk
    // filled from elsewhere would.
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = {65536, old.rlim_max};
    void (*was)(int) = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    // The count of the control file must not go after bytes that are not there.
    EXPECT_EQ(sys_write_at(control, 0, "R", 1), 0);
    EXPECT_EQ(m.state.last_result, ERROR_WRITE_FAULT);
    EXPECT_EQ(sys_write(data, "z", 1), 0);
    EXPECT_EQ(m.state.last_result, ERROR_WRITE_FAULT);
    sys_commit(data);
    EXPECT_EQ(m.state.last_result, ERROR_WRITE_FAULT);
    EXPECT_EQ(sys_write(elsewhere, "fine", 4), 4) << "another drive is not concerned";
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, was);
    sys_close(data);
    EXPECT_EQ(m.state.last_result, ERROR_WRITE_FAULT);
    sys_close(control);
    EXPECT_EQ(m.state.last_result, ERROR_WRITE_FAULT);
    sys_close(elsewhere);
    EXPECT_EQ(m.state.last_result, 0);
    EXPECT_EQ(m.get("c/CONTROL.DAT"), "record");
}

}  // namespace
