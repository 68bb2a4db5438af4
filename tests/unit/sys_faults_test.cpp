// The fault plan and the trace: which calls a fail= or short= line hits,
// write_async and write_done, break=, eject=, and the trace's lines.
#include <gtest/gtest.h>

#include <cstring>

#include "sys_test_machine.h"

namespace {

TEST(Faults, PathPatterns) {
    // The pattern must cover the whole path, without regard to case. A star takes any run of
    // characters, backslashes and nothing at all included. C:\*\X still fails on C:\X, which has
    // one backslash where the pattern needs two.
    struct Case {
        const char* pattern;
        const char* path;
        bool match;
    } cases[] = {
        {"*", "", true},
        {"*", "C:\\ANY\\THING", true},
        {"*\\VELDAR.002", "A:\\VELDAR.002", true},
        {"*\\veldar.002", "A:\\VELDAR.002", true},
        {"*\\VELDAR.002", "A:\\VELDAR.0021", false},
        {"C:\\*\\X", "C:\\A\\B\\X", true},
        {"C:\\*\\X", "C:\\X", false},
        {"A:*", "B:\\X", false},
        {"", "", true},
        {"", "A:", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fault_path_match(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

// Result codes of five opens of C:\X.TXT under the plan line fail.
std::vector<uint16_t> five_opens(const std::string& fail) {
    ScratchMachine m;
    m.put("c/X.TXT", "x");
    m.put("c/Y.TXT", "y");
    m.start("[drive C]\npath = c\n[faults]\n" + fail + "\n");
    std::vector<uint16_t> codes;
    for (int i = 0; i < 5; i++) {
        uint16_t h = sys_open("C:\\x.txt", OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
        codes.push_back(m.state.last_result);
        if (!m.state.last_result) sys_close(h);
        // These opens fall between the counted ones. If they counted too, a plan for the third
        // call would hit the second open of X.TXT.
        h = sys_open("C:\\Y.TXT", OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);  // never matches the path
        EXPECT_EQ(m.state.last_result, 0) << fail;
        if (!m.state.last_result) sys_close(h);
    }
    return codes;
}

TEST(Faults, WhichCallsFail) {
    struct Case {
        const char* line;
        // One code for each open of X.TXT. A call is picked by number (3), open range (3-), closed
        // range (2-4) or star for all. The name may carry the sys_ prefix, and a rule for read
        // leaves opens alone.
        std::vector<uint16_t> codes;
    } cases[] = {
        {"fail = open *\\X.TXT 3 29", {0, 0, 29, 0, 0}},     {"fail = open *\\X.TXT 3- 29", {0, 0, 29, 29, 29}},
        {"fail = open *\\X.TXT 2-4 32", {0, 32, 32, 32, 0}}, {"fail = open *\\x.txt * 5", {5, 5, 5, 5, 5}},
        {"fail = sys_open C:\\X.TXT 1 2", {2, 0, 0, 0, 0}},  {"fail = read * * 30", {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(five_opens(c.line), c.codes) << c.line;
}

TEST(Faults, ShortWritesAndAsynchronousWrites) {
    ScratchMachine m;
    m.dir("c");
    m.start(
        "[drive C]\npath = c\n[faults]\n"
        "short = write *\\LOG.TXT 1 10\n"
        "fail = write_async *\\A.DAT 1 21\n"
        "fail = write_done *\\A.DAT 2 29\n");
    uint16_t h = sys_open("C:\\LOG.TXT", OPEN_CREATE_OR_REPLACE, 0, OPEN_MODE_NEW_DISK_FILE, 0);
    std::string text(100, 'l');
    // The plan cuts only the first write, to 10 of 100 bytes, and reports no error. The second is
    // whole, which makes 110 bytes in the file.
    EXPECT_EQ(sys_write(h, text.data(), 100), 10);
    EXPECT_EQ(m.state.last_result, 0);
    EXPECT_EQ(sys_write(h, text.data(), 100), 100);
    sys_close(h);
    EXPECT_EQ(m.get("c/LOG.TXT").size(), 110u);

    h = sys_open("C:\\A.DAT", OPEN_CREATE_OR_REPLACE, 0, OPEN_MODE_NEW_DISK_FILE, 0);
    SysSem sem;
    // 99 is neither a code nor a count expected below, so a value that was not stored would show.
    uint16_t result = 99, written = 99;
    // 1: issuing fails; the semaphore is not left set, so nothing waits forever on it.
    sys_sem_set(&sem);
    sys_write_async(h, &sem, &result, "abc", 3, &written);
    EXPECT_EQ(m.state.last_result, ERROR_NOT_READY);
    EXPECT_EQ(sem.value.load(), 0u);
    // 2: issued; its completion stores the planned code.
    sys_sem_set(&sem);
    // This is completion number 2 although the first write was never issued: the failed attempt
    // used up a number in the write_done count as well.
    sys_write_async(h, &sem, &result, "abc", 3, &written);
    EXPECT_EQ(m.state.last_result, 0);
    // result and written belong to the write until the semaphore is cleared, so they are read only
    // after the wait.
    sys_sem_wait(&sem, SEM_WAIT_FOREVER);
    EXPECT_EQ(result, ERROR_WRITE_FAULT);
    EXPECT_EQ(written, 0);
    // 3: an ordinary one.
    sys_sem_set(&sem);
    sys_write_async(h, &sem, &result, "abc", 3, &written);
    sys_sem_wait(&sem, SEM_WAIT_FOREVER);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(written, 3);
    sys_close(h);
    // Only the third write reached the file; the two that failed left no bytes behind.
    EXPECT_EQ(m.get("c/A.DAT"), "abc");
}

TEST(Faults, EjectAfterTheNthWrite) {
    ScratchMachine m;
    m.dir("c");
    m.diskette("disks/d");
    m.insert("bays/a", "disks/d");
    m.start("[drive A]\ntype = diskette\npath = bays/a\n[drive C]\npath = c\n[faults]\neject = A 2\n");
    uint16_t a = sys_open("A:\\VELDAR.001", OPEN_CREATE_OR_REPLACE, 0, OPEN_MODE_NEW_DISK_FILE, 0);
    uint16_t c = sys_open("C:\\LOG.TXT", OPEN_CREATE_OR_REPLACE, 0, OPEN_MODE_NEW_DISK_FILE, 0);
    EXPECT_EQ(sys_write(a, "1", 1), 1);
    // Writes on C: do not count toward the two that trigger the ejection from A:.
    EXPECT_EQ(sys_write(c, "c", 1), 1);
    // The diskette goes after this write, not before it: the byte is stored and the result is 0.
    // The next write is the first to fail.
    EXPECT_EQ(sys_write(a, "2", 1), 1);
    EXPECT_EQ(m.state.last_result, 0);
    EXPECT_EQ(sys_write(a, "3", 1), 0);
    EXPECT_EQ(m.state.last_result, ERROR_NOT_READY);
    sys_seek(a, SEEK_FROM_START, 0);
    EXPECT_EQ(m.state.last_result, ERROR_NOT_READY);
    FoundEntry e;
    sys_find_first("A:\\*", SEARCH_MEDIUM_TEST, &e);
    EXPECT_EQ(m.state.last_result, ERROR_NOT_READY);
    FsAllocation alloc;
    // Filled with a pattern so that the comparison below proves the failed query cleared the
    // record itself.
    memset(&alloc, 0xAB, sizeof alloc);
    sys_query_fs_info(1, FS_INFO_ALLOCATION, &alloc, sizeof alloc);
    EXPECT_EQ(m.state.last_result, ERROR_NOT_READY);
    FsAllocation zero = {};
    EXPECT_EQ(memcmp(&alloc, &zero, sizeof alloc), 0);
    EXPECT_EQ(sys_write(c, "c", 1), 1) << "other drives carry on";
    sys_close(a);
    sys_close(c);
    EXPECT_EQ(m.get("disks/d/VELDAR.001"), "12");
}

// Global because the handler takes no arguments and has no other way to report. The test resets it
// before use.
int breaks_seen;
void count_break() {
    breaks_seen++;
}

TEST(Faults, BreakBeforeTheNthCall) {
    ScratchMachine m;
    m.dir("c");
    m.start("[drive C]\npath = c\n[faults]\nbreak = 3\n");
    breaks_seen = 0;
    sys_set_break_handler(SIG_CTRL_BREAK, SIG_ACTION_HANDLER, count_break);  // call 1
    sys_query_current_disk();                                                // call 2
    EXPECT_EQ(breaks_seen, 0);
    // The handler runs before the call does its work, and only once: the fourth call leaves the
    // count at 1.
    sys_query_current_disk();  // call 3: the break comes first
    EXPECT_EQ(breaks_seen, 1);
    sys_query_current_disk();
    EXPECT_EQ(breaks_seen, 1);
    // Puts the default back, so that count_break is not left installed when the test ends.
    sys_set_break_handler(SIG_CTRL_BREAK, SIG_ACTION_DEFAULT, nullptr);
}

TEST(Faults, TraceLines) {
    ScratchMachine m;
    m.put("c/Data.txt", "x");
    m.start("[machine]\ntrace = trace.txt\n[drive C]\npath = c\n");
    uint16_t h = sys_open("C:\\data.txt", OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
    char buf[4];
    // Four bytes are asked for, but the file holds one, hence the 1 in the trace line.
    sys_read(h, buf, 4);
    sys_close(h);
    sys_delete("C:\\nothere");
    std::vector<std::string> lines;
    std::istringstream in(m.get("trace.txt"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u);
    // The trace shows the name as the host spells it, not as the caller did. The handle's value is
    // not fixed, so only the two ends of the line are compared. The missing file in the last line
    // keeps the caller's spelling.
    EXPECT_EQ(lines[0].substr(0, 19), "1 open C:\\Data.txt ");
    EXPECT_EQ(lines[0].substr(lines[0].size() - 2), " 0");
    EXPECT_EQ(lines[1].substr(0, 7), "2 read ");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 4), " 1 0") << "bytes read, then the result";
    EXPECT_EQ(lines[2].substr(0, 8), "3 close ");
    EXPECT_EQ(lines[3], "4 delete C:\\nothere 2");
}

TEST(Faults, CallFramesEndOnce) {
    ScratchMachine m;
    m.start("[machine]\ntrace = trace.txt\n");
    {
        CallFrame outer("outer");
        {
            CallFrame inner("inner");  // numbered after outer, traced before it
            EXPECT_EQ(inner.end(ERROR_NOT_READY, "x"), ERROR_NOT_READY);
            // A frame ends once: this second end writes no trace line and leaves last_result at
            // ERROR_NOT_READY.
            inner.end(NO_ERROR, "again");
        }
        EXPECT_EQ(m.state.last_result, ERROR_NOT_READY);
    }  // the scope ends outer with 0
    try {
        CallFrame carried("carried");
        // A frame left by an exception writes no line but has used its number, so the trace goes
        // from 1 to 4 without a 3.
        throw 1;
    } catch (int) {
    }
    // Set to an error first, so that the 0 stored when the next frame leaves its scope can be
    // seen.
    m.state.last_result = ERROR_WRITE_FAULT;
    { CallFrame left("left"); }
    EXPECT_EQ(m.state.last_result, NO_ERROR);
    EXPECT_EQ(m.get("trace.txt"), "2 inner x 21\n1 outer 0\n4 left 0\n");
}

TEST(Faults, NoPlanAndNoTraceInAChild) {
    ScratchMachine m;
    m.put("c/X.TXT", "x");
    // Set before the start so that it is in place when the profile is read. The plan would fail
    // every open and the trace would name a file, yet neither takes effect.
    setenv("VELDAR_PLATFORM_CHILD", "1", 1);
    m.start("[machine]\ntrace = trace.txt\n[drive C]\npath = c\n[faults]\nfail = open * * 29\n");
    uint16_t h = sys_open("C:\\X.TXT", OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
    EXPECT_EQ(m.state.last_result, 0);
    sys_close(h);
    // The environment belongs to the whole process, so a later test would otherwise also run
    // without its plan and trace.
    unsetenv("VELDAR_PLATFORM_CHILD");
    EXPECT_FALSE(m.exists("trace.txt"));
}

}  // namespace
