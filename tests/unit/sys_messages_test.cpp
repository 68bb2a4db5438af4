// Message retrieval: the bound table before the message file, the file's
// line form and escapes, inserts, the 316 boundary and the 317 report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sys/machine/machine.h"

namespace {

// Bound to the platform by start() and shared by all tests here; each reads last_result after the
// call it checks.
SysState state;

// One message to be packed by bound_table. The class letter is stored in the record but is not
// part of the text that retrieval gives back.
struct BoundMessage {
    uint16_t number;   // message number
    char cls;          // class letter
    std::string text;  // text as retrieved
};

// A bound table in its stored form: "SYS", count, offsets, records.
std::vector<uint8_t> bound_table(const std::vector<BoundMessage>& messages) {
    // The header takes five bytes: the identifier and the count, low byte first like the other
    // 16-bit values of the table.
    std::vector<uint8_t> t = {'S', 'Y', 'S', uint8_t(messages.size()), uint8_t(messages.size() >> 8)};
    // Records start after the header and one two-byte offset per message. With three messages the
    // first lies at 5 + 6 = 11; if its text has 11 characters, its record takes 16 bytes and the
    // next starts at 27.
    size_t offset = 5 + 2 * messages.size();
    for (const BoundMessage& m : messages) {
        t.push_back(uint8_t(offset));
        t.push_back(uint8_t(offset >> 8));
        // The 5 covers number, length and class letter. Offsets are stored in 16 bits, so a table
        // built here must stay below 64 KB.
        offset += 5 + m.text.size();
    }
    for (const BoundMessage& m : messages) {
        // The stored length counts the class letter and the text, but not the four bytes of number
        // and length before them: "seven\r\n" gives 8.
        size_t length = 1 + m.text.size();
        for (uint8_t b : {uint8_t(m.number), uint8_t(m.number >> 8), uint8_t(length), uint8_t(length >> 8)})
            t.push_back(b);
        t.push_back(uint8_t(m.cls));
        t.insert(t.end(), m.text.begin(), m.text.end());
    }
    return t;
}

// The message file of these tests, as written on disk.
const char message_file_text[] =
    "0\tI\tfile text of 0\\r\\n\n"
    "1001\tE\tThe parameter is not correct.\\r\\n\n"
    "1002\tI\tbell\\a tab\\t backslash\\\\ hex\\x41\\x7e end\\r\\n\n"
    "1003\tP\tunknown \\q stays, short \\x4\n"
    "1004\tE\tline saved with CR LF\\r\\n\r\n"
    "1005\tI\t%1 and %2, %3 unused, %1 again\\r\\n\n"
    "1006\tI\tX%1\\r\\n\n"
    "1007\tE\t\n"
    "not a message line\n"
    "1008 E spaces are not tabs\n"
    "1009\tE\tfirst\\r\\n\n"
    "1009\tE\tsecond\\r\\n\n"
    "65\tE\tNetwork access is denied.\\r\\n";

// A machine whose message file is written in its temporary directory.
class MessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/veldar-messages-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        message_file_ = dir_ / "RUV001.MSG";
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before the machine starts.
        std::ofstream(message_file_, std::ios::binary) << message_file_text;
        start(message_file_.string());
        // The table is kept in a member because its bytes must stay valid after SetUp returns,
        // until TearDown withdraws them.
        table_ = bound_table({{0, 'I', "Y N A R I\r\n"},
                              {19, 'E', "The drive is currently write-protected.\r\n"},
                              {2056, 'E', "Error %1 encountered an unexpected end of file\r\n"}});
        sys_set_bound_messages(table_.data(), uint32_t(table_.size()));
        ASSERT_EQ(state.last_result, NO_ERROR);
    }
    void TearDown() override {
        sys_set_bound_messages(nullptr, 0);  // the table dies with the test
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Tests call this again to point the running state at another message file. The profile is
    // rewritten and closed before the platform reads it.
    void start(const std::string& message_file) {
        std::ofstream(dir_ / "machine.ini") << "[machine]\nmessage_file = " << message_file << "\n";
        sys_start_with_profile(&state, (dir_ / "machine.ini").c_str(), "veldar");
    }
    // Retrieves number into a buffer of size bytes; the text comes back.
    std::string get(uint16_t number, std::vector<const char*> inserts = {}, uint16_t size = 512) {
        // One byte more than the size passed on, filled with a marker, so a write just past the
        // end changes the last byte and is caught below.
        std::vector<char> buffer(size + 1, '#');
        // A start value above the sizes used here makes a call that never sets the length fail the
        // check below.
        uint16_t length = 0xFFFF;
        // The file name passed here is the same for every test; which file is read depends on the
        // profile, as the tests with a missing or irregular file show.
        sys_get_message(inserts.data(), uint16_t(inserts.size()), buffer.data(), size, number, "RUV001.MSG", &length);
        EXPECT_LE(length, size);
        EXPECT_EQ(buffer[size], '#') << "wrote past the buffer";
        // A length beyond the buffer has already been reported as a failure; giving back an empty
        // text avoids reading past the end.
        return std::string(buffer.data(), length <= size ? length : 0);
    }

    std::filesystem::path dir_;
    std::filesystem::path message_file_;
    std::vector<uint8_t> table_;
};

// Number 0 is the row that proves the order of lookup, since it stands in both places with
// different texts. Numbers 19 and 2056 are in the table alone, the others in the file alone.
TEST_F(MessageTest, TextsFromTableAndFile) {
    // number, inserts, retrieved text
    struct Row {
        const char* name;
        uint16_t number;
        std::vector<const char*> inserts;
        std::string text;
    } rows[] = {
        {"bound text, class not added", 0, {}, "Y N A R I\r\n"},
        {"bound table before the file", 19, {}, "The drive is currently write-protected.\r\n"},
        {"bound text with insert", 2056, {"VELDAR"}, "Error VELDAR encountered an unexpected end of file\r\n"},
        {"file text", 1001, {}, "The parameter is not correct.\r\n"},
        {"escapes", 1002, {}, "bell\a tab\t backslash\\ hexA~ end\r\n"},
        {"unknown and cut escapes stay", 1003, {}, "unknown \\q stays, short \\x4"},
        {"CR LF line end of the file itself", 1004, {}, "line saved with CR LF\r\n"},
        {"inserts in order, missing one stays", 1005, {"one", "two"}, "one and two, %3 unused, one again\r\n"},
        {"inserted text is not looked at again", 1006, {"%1%2"}, "X%1%2\r\n"},
        {"empty text", 1007, {}, ""},
        {"first line of a number counts", 1009, {}, "first\r\n"},
        {"last line without a line end", 65, {}, "Network access is denied.\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(get(row.number, row.inserts), row.text);
        EXPECT_EQ(state.last_result, NO_ERROR);
    }
}

// The limit applies to the finished text, after inserts and escapes, with no room asked for a
// terminating NUL: "abc" gives 6 bytes and fits in 6, "abcd" gives 7 and does not.
TEST_F(MessageTest, BufferBoundary) {
    // "X%1\r\n" with insert "abc" is 6 bytes; the bound 19 is 41.
    struct Row {
        const char* name;
        uint16_t number;
        std::vector<const char*> inserts;
        uint16_t size;
        uint16_t result;
    } rows[] = {
        {"file text exactly as long fits", 1006, {"abc"}, 6, NO_ERROR},
        {"one byte short", 1006, {"abc"}, 5, ERROR_MR_MSG_TOO_LONG},
        {"the insert counts", 1006, {"abcd"}, 6, ERROR_MR_MSG_TOO_LONG},
        {"bound text exactly as long fits", 19, {}, 41, NO_ERROR},
        {"bound text one byte short", 19, {}, 40, ERROR_MR_MSG_TOO_LONG},
        {"nothing fits in nothing", 1001, {}, 0, ERROR_MR_MSG_TOO_LONG},
        {"an empty text fits in nothing", 1007, {}, 0, NO_ERROR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        get(row.number, row.inserts, row.size);
        // The code alone is compared here, but get still checks the reported length and the marker
        // behind the buffer, also for the rows that fail.
        EXPECT_EQ(state.last_result, row.result);
    }
}

// The last row asks for 1001, which the regular file does hold. It must not be found once the
// profile names a missing file.
TEST_F(MessageTest, NumberInNeitherPlaceGivesTheReport) {
    // message file as the profile names it, words the report must hold
    struct Row {
        const char* name;
        uint16_t number;
        bool file_exists;
        const char* words;
    } rows[] = {
        {"not in the file", 1511, true, "message 1511 in message file"},
        {"a line that is not a message does not count", 1008, true, "message 1008"},
        {"no message file at all", 1001, false, "message file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string file = row.file_exists ? message_file_.string() : (dir_ / "MISSING.MSG").string();
        // SetUp has already started with the regular file; this second start makes the row's
        // choice take effect.
        start(file);
        std::string report = get(row.number, {}, 300);
        EXPECT_EQ(state.last_result, ERROR_MR_MID_NOT_FOUND);
        EXPECT_NE(report.find(row.words), std::string::npos) << report;
        EXPECT_NE(report.find(std::to_string(row.number)), std::string::npos) << report;
        // The report must name the path from the profile, not the bare name that get passes.
        EXPECT_NE(report.find(file), std::string::npos) << report;
        // Needed before the next line, where size() - 2 would wrap around for a shorter report.
        ASSERT_GE(report.size(), 2u);
        EXPECT_EQ(report.substr(report.size() - 2), "\r\n");
        // The first line feed must also be the last character, so none can stand inside the
        // report.
        EXPECT_EQ(report.find('\n'), report.size() - 1) << "one line: " << report;
    }
}

TEST_F(MessageTest, AMessageFileThatIsNoRegularFileIsRefusedAtOnce) {
    // A FIFO would hold an open for reading until something writes to it.
    struct Row {
        const char* name;
        bool fifo;
    } rows[] = {{"a FIFO", true}, {"a directory", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::path file = dir_ / (row.fifo ? "FIFO.MSG" : "DIR.MSG");
        if (row.fifo)
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        else
            std::filesystem::create_directory(file);
        start(file.string());
        // The call runs on its own thread so that a blocked open can be noticed after five seconds
        // instead of hanging the whole test program.
        auto answer = std::async(std::launch::async, [&] { return get(1001, {}, 300); });
        // The future of std::async waits for its thread even when destroyed, so a blocked reader
        // has to be released before the test can go on.
        if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Let the blocked open go, so the test can end.
            int fd = open(file.c_str(), O_WRONLY | O_NONBLOCK);
            // Opening the write end is what wakes the reader, and closing it lets its read end.
            // With O_NONBLOCK the open fails at once if nobody is reading, hence the check.
            if (fd >= 0) close(fd);
            // This failure does not leave the function, so the thread is still joined by get()
            // below.
            ADD_FAILURE() << "the message file was waited on";
        }
        std::string report = answer.get();
        EXPECT_NE(report.find("cannot find message file " + file.string()), std::string::npos) << report;
    }
}

TEST_F(MessageTest, ReportIsCutToTheBuffer) {
    std::string report = get(4242, {}, 20);
    // A report that is cut keeps the not-found code, unlike a message text, which gives
    // ERROR_MR_MSG_TOO_LONG when it does not fit.
    EXPECT_EQ(state.last_result, ERROR_MR_MID_NOT_FOUND);
    EXPECT_EQ(report.size(), 20u);
}

TEST_F(MessageTest, TableWithoutItsIdentifierIsRefused) {
    // Number 1001 is also in the message file with another text, so the answer shows which of the
    // two was used.
    std::vector<uint8_t> wrong = bound_table({{1001, 'E', "from the table\r\n"}});
    wrong[0] = 'X';
    sys_set_bound_messages(wrong.data(), uint32_t(wrong.size()));
    EXPECT_EQ(state.last_result, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(get(1001), "The parameter is not correct.\r\n");
}

TEST_F(MessageTest, RecordsReachingPastTheTableAreNotRead) {
    // Here the records start at 5 + 4 = 9. Number 7 takes 12 bytes, number 8 runs from 21 to 33,
    // and the size handed over is 30.
    std::vector<uint8_t> t = bound_table({{7, 'E', "seven\r\n"}, {8, 'E', "eight\r\n"}});
    // Hand over the table without the last record's final bytes: 8 is cut.
    sys_set_bound_messages(t.data(), uint32_t(t.size() - 3));
    // A cut record does not make the whole table invalid: binding succeeds and the complete record
    // before it stays usable.
    ASSERT_EQ(state.last_result, NO_ERROR);
    EXPECT_EQ(get(7), "seven\r\n");
    get(8);
    // Number 8 is not in the message file either, so skipping its cut record ends in the not-found
    // report.
    EXPECT_EQ(state.last_result, ERROR_MR_MID_NOT_FOUND);
}

}  // namespace
