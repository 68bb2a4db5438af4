// The bound message table read back in its stored form by an independent
// reader and held against the shipped message file, and retrieval through
// the platform: inserts, the growing buffer, the zero-byte rule, the
// message-file lookups and the replies a display collects.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include "core/message_numbers.h"
#include "core/run_state.h"
#include "msg/catalogue.h"
#include "msg/display.h"
#include "sys/machine/machine.h"

namespace {

uint16_t u16_at(uint32_t offset) {
    return uint16_t(bound_message_table[offset] | (bound_message_table[offset + 1] << 8));
}

// One message as read from the stored table.
struct StoredMessage {
    char message_class;  // class letter
    std::string text;    // text without the class letter
};

// Reads the stored table, checking its layout on the way: the component,
// the count, offsets that point at records lying back to back in ascending
// number order, and a table that ends where the last record does.
std::map<uint16_t, StoredMessage> read_bound_table() {
    std::map<uint16_t, StoredMessage> messages;
    EXPECT_EQ(std::memcmp(bound_message_table, "SYS", 3), 0);
    uint16_t count = u16_at(3);
    EXPECT_EQ(count, 68);
    uint32_t expected_offset = 5 + 2u * count;
    int previous = -1;
    for (uint16_t i = 0; i < count; i++) {
        uint32_t offset = u16_at(5 + 2u * i);
        EXPECT_EQ(offset, expected_offset) << "record " << i;
        if (offset != expected_offset || offset + 5 > bound_message_table_size) break;
        uint16_t number = u16_at(offset);
        uint16_t length = u16_at(offset + 2);
        EXPECT_GT(int(number), previous) << "record " << i;
        previous = number;
        EXPECT_GE(length, 1);
        StoredMessage m;
        m.message_class = char(bound_message_table[offset + 4]);
        m.text.assign(reinterpret_cast<const char*>(bound_message_table + offset + 5), length - 1u);
        messages[number] = m;
        expected_offset = offset + 4 + length;
    }
    EXPECT_EQ(expected_offset, bound_message_table_size);
    return messages;
}

TEST(BoundTable, LayoutAndNumbers) {
    const uint16_t numbers[] = {0,    2,    3,    4,    5,    8,    12,   15,   19,   20,   21,   23,   24,   25,
                                26,   27,   28,   29,   30,   31,   32,   33,   36,   82,   89,   108,  112,  113,
                                123,  125,  154,  396,  397,  401,  1036, 1044, 1069, 1210, 1390, 1665, 1667, 1668,
                                1669, 1671, 1672, 1676, 1677, 1678, 1679, 1680, 1681, 1682, 1683, 1684, 1685, 1686,
                                1687, 1688, 1689, 1690, 1691, 1692, 1693, 2056, 2093, 2094, 2095, 3018};
    std::map<uint16_t, StoredMessage> messages = read_bound_table();
    ASSERT_EQ(messages.size(), std::size(numbers));
    for (uint16_t n : numbers) {
        ASSERT_EQ(messages.count(n), 1u) << n;
        const StoredMessage& m = messages[n];
        EXPECT_NE(std::strchr("EIP", m.message_class), nullptr) << n;
        ASSERT_GE(m.text.size(), 2u) << n;
        EXPECT_EQ(m.text.substr(m.text.size() - 2), "\r\n") << n;
        EXPECT_EQ(m.text.find('\0'), std::string::npos) << n;
    }
    // Texts that only the message file holds are not bound.
    for (uint16_t n : {1001, 1664, 65, 1511}) EXPECT_EQ(messages.count(n), 0u) << n;
}

// The message file the command ships, read line by line: NUMBER, TAB,
// class, TAB, the text with its escapes left as they stand.
std::map<uint16_t, StoredMessage> read_shipped_file() {
    std::map<uint16_t, StoredMessage> messages;
    std::ifstream in(VELDAR_SHIPPED_MESSAGE_FILE, std::ios::binary);
    EXPECT_TRUE(in.good()) << VELDAR_SHIPPED_MESSAGE_FILE;
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        EXPECT_TRUE(tab != std::string::npos && tab + 2 < line.size() && line[tab + 2] == '\t') << line;
        if (tab == std::string::npos || tab + 2 >= line.size()) continue;
        uint16_t number = uint16_t(std::stoul(line.substr(0, tab)));
        EXPECT_EQ(messages.count(number), 0u) << "twice in the file: " << number;
        messages[number] = StoredMessage{line[tab + 1], line.substr(tab + 3)};
    }
    return messages;
}

// The numbers the command shows: every named message, the reply letters
// (0) and the stand-in for a code without a text of its own (1511).
const uint16_t shown_numbers[] = {
    0,
    MSG_FILE_NOT_FOUND,
    MSG_PATH_NOT_FOUND,
    MSG_NO_STORAGE,
    MSG_INVALID_DRIVE,
    MSG_WRITE_PROTECTED,
    MSG_NOT_READY,
    MSG_INCORRECT_PARAMETER,
    MSG_BAD_DATE,
    MSG_BAD_TIME,
    MSG_UNC_PATH,
    MSG_WRONG_VERSION,
    MSG_INTERRUPTED,
    MSG_LOG_FELL_SHORT,
    MSG_NO_SOURCE,
    MSG_NO_TARGET,
    MSG_OLD_FORMAT_CANNOT_APPEND,
    MSG_SAME_DRIVES,
    MSG_NO_FORMATTER,
    MSG_CANNOT_OPEN_LOG,
    MSG_CANNOT_FORMAT,
    MSG_LAST_DISKETTE_NOT_INSERTED,
    MSG_LOGGING_TO,
    MSG_ROOT_WILL_BE_ERASED,
    MSG_VELDAR_DIR_WILL_BE_ERASED,
    MSG_BACKING_UP_TO,
    MSG_DISKETTE_NUMBER,
    MSG_NO_FILES,
    MSG_INSERT_SOURCE_DISKETTE,
    MSG_INSERT_DISKETTE,
    MSG_CANNOT_BACK_UP_NOW,
    MSG_INSERT_LAST_DISKETTE,
    MSG_TARGET_CANNOT_BE_USED,
    MSG_LAST_FILE_NOT_BACKED_UP,
    MSG_TARGET_HARD_DISK_FULL,
    MSG_UNEXPECTED_END_OF_INPUT,
    MSG_LAST_FILE_SHOWN_NOT_BACKED_UP,
    MSG_DISK_READ_ERROR,
    MSG_DISK_WRITE_ERROR,
    1511,
};

// The bound table and the shipped message file divide the texts between
// them: a number in both would never show the file's text, a number in
// neither shows the platform's "no text" report instead of a message.
TEST(BoundTable, SharesTheTextsWithTheShippedMessageFile) {
    std::map<uint16_t, StoredMessage> bound = read_bound_table();
    std::map<uint16_t, StoredMessage> shipped = read_shipped_file();
    ASSERT_FALSE(shipped.empty());
    for (const auto& [number, m] : shipped) {
        EXPECT_EQ(bound.count(number), 0u) << "bound and in the file: " << number;
        EXPECT_NE(std::strchr("EIP", m.message_class), nullptr) << number;
        ASSERT_GE(m.text.size(), 4u) << number;
        EXPECT_EQ(m.text.substr(m.text.size() - 4), "\\r\\n") << number;
    }
    for (uint16_t n : shown_numbers)
        EXPECT_EQ(bound.count(n) + shipped.count(n), 1u)
            << "shown but held " << bound.count(n) + shipped.count(n) << " times: " << n;
}

// Retrieval through the platform, with a message file of test texts.
class Retrieval : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("veldar-catalogue-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_ / "c");
        std::ofstream messages(dir_ / "RUV001.MSG", std::ios::binary);
        // 254 characters and CR LF: exactly the 256 bytes of the start buffer.
        messages << "7001\tI\t" << std::string(254, 'x') << "\\r\\n\n";
        messages << "7002\tI\t" << std::string(255, 'y') << "\\r\\n\n";
        messages << "7003\tE\tFile %1 on drive %2:\\r\\n\n";
        messages.close();
        std::ofstream profile(dir_ / "machine.ini");
        profile << "[machine]\nmessage_file = " << (dir_ / "RUV001.MSG").string() << "\n"
                << "[drive C]\ntype = fixed\npath = " << (dir_ / "c").string() << "\n";
        profile.close();

        reset_run_state();
        sys_start_with_profile(&rs, (dir_ / "machine.ini").c_str(), "veldar");
        bind_message_table();
        rs.msg.buffer_seg = sys_alloc_segment(rs.msg.buffer_size, 0);
        ASSERT_EQ(rs.last_result, 0);
        rs.msg.buffer = reinterpret_cast<char*>(sys_segment_address(rs.msg.buffer_seg));
    }
    void TearDown() override {
        sys_free_segment(rs.msg.buffer_seg);
        std::filesystem::remove_all(dir_);
    }
    std::string buffer_text() const { return std::string(rs.msg.buffer, rs.msg.length); }

    std::filesystem::path dir_;
};

TEST_F(Retrieval, BoundTextWithInsert) {
    const char* inserts[] = {COMMAND_NAME};
    ASSERT_EQ(fetch_message(inserts, 1, 2056, MESSAGE_FILE_NAME), 0);
    EXPECT_EQ(buffer_text(),
              "Error VELDAR encountered an unexpected end of file\r\non the redirected input. The process has "
              "stopped.\r\n");
    EXPECT_EQ(rs.msg.buffer[rs.msg.length], 0);
}

// Every bound text reaches the buffer as the independent reader found it
// stored; inserts that stand for themselves keep each %n in place.
TEST_F(Retrieval, EveryBoundTextIsRetrievedAsStored) {
    const char* inserts[] = {"%1", "%2", "%3", "%4", "%5", "%6", "%7", "%8", "%9"};
    rs.msg.buffer_growable = true;
    for (const auto& [number, m] : read_bound_table()) {
        ASSERT_EQ(fetch_message(inserts, 9, number, MESSAGE_FILE_NAME), 0) << number;
        EXPECT_EQ(buffer_text(), m.text) << number;
    }
}

// Standard input and output through pipes for one display: the reply
// lines go in first, what was shown is read back afterwards.
class PipedConsole {
public:
    explicit PipedConsole(const std::string& replies) {
        int in[2];
        int out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(write(in[1], replies.data(), replies.size()), ssize_t(replies.size()));
        close(in[1]);
        saved_in_ = dup(STDIN_FILENO);
        saved_out_ = dup(STDOUT_FILENO);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(in[0]);
        close(out[1]);
        shown_ = out[0];
    }
    ~PipedConsole() {
        restore();
        close(shown_);
    }
    // Puts the standard handles back and returns what was written.
    std::string shown() {
        restore();
        std::string text;
        char chunk[512];
        for (ssize_t n; (n = read(shown_, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
        return text;
    }

private:
    void restore() {
        if (saved_in_ < 0) return;
        dup2(saved_in_, STDIN_FILENO);
        dup2(saved_out_, STDOUT_FILENO);
        close(saved_in_);
        close(saved_out_);
        saved_in_ = saved_out_ = -1;
    }
    int saved_in_ = -1;
    int saved_out_ = -1;
    int shown_ = -1;
};

// The reply modes that hand a reply back: the reply arrives in the caller's
// place, and a caller without one gets 87 once the text is shown, where the
// reply would otherwise be stored through a null pointer.
TEST_F(Retrieval, RepliesArriveInTheCallersPlace) {
    struct ReplyCase {
        uint16_t reply_mode;  // mode asked for
        const char* replies;  // what the user types
        bool with_place;      // the caller passes its byte or buffer
        uint16_t result;      // expected result of the display
        const char* reply;    // expected reply: the byte as a digit, or the text
        int prompts;          // times the text is shown
    };
    const ReplyCase cases[] = {
        {REPLY_YES_NO, "x\r\ny\r\n", true, 0, "0", 2},
        {REPLY_YES_NO, "N\r\n", true, 0, "1", 1},
        {REPLY_ABORT_RETRY_IGNORE, "\r\nr\r\n", true, 0, "3", 2},
        {REPLY_TEXT, "LABEL\r\n", true, 0, "LABEL", 1},
        {REPLY_YES_NO, "y\r\n", false, ERROR_INVALID_PARAMETER, "", 1},
        {REPLY_ABORT_RETRY_IGNORE, "i\r\n", false, ERROR_INVALID_PARAMETER, "", 1},
        {REPLY_TEXT, "LABEL\r\n", false, ERROR_INVALID_PARAMETER, "", 1},
    };
    const std::string prompt = "File 02 on drive A:\r\n";
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.reply_mode) + " " + c.replies);
        const char* inserts[] = {"02", "A"};
        char place[16] = {};
        uint16_t result = 0;
        std::string shown;
        {
            PipedConsole console(c.replies);
            result = display_message(inserts, 2, 7003, MESSAGE_FILE_NAME, 0, c.reply_mode,
                                     c.with_place ? place : nullptr, sizeof place);
            shown = console.shown();
        }
        EXPECT_EQ(result, c.result);
        std::string reply = c.reply_mode == REPLY_TEXT ? std::string(place) : std::string();
        if (c.reply_mode != REPLY_TEXT && c.with_place) reply = std::to_string(int(place[0]));
        EXPECT_EQ(reply, c.reply);
        std::string expected_shown;
        for (int k = 0; k < c.prompts; k++) expected_shown += prompt;
        EXPECT_EQ(shown, expected_shown);
    }
}

TEST_F(Retrieval, MessageFileTextWithTwoInserts) {
    const char* inserts[] = {"02", "A"};
    ASSERT_EQ(fetch_message(inserts, 2, 7003, MESSAGE_FILE_NAME), 0);
    EXPECT_EQ(buffer_text(), "File 02 on drive A:\r\n");
}

TEST_F(Retrieval, TextFillingTheBufferLosesItsLastCharacter) {
    ASSERT_EQ(fetch_message(nullptr, 0, 7001, MESSAGE_FILE_NAME), 0);
    EXPECT_EQ(rs.msg.buffer_size, 256);
    EXPECT_EQ(buffer_text(), std::string(254, 'x') + "\r");
    EXPECT_EQ(rs.msg.buffer[255], 0);
}

TEST_F(Retrieval, LongerTextGrowsTheBufferBy256) {
    ASSERT_EQ(fetch_message(nullptr, 0, 7002, MESSAGE_FILE_NAME), 0);
    EXPECT_EQ(rs.msg.buffer_size, 512);
    EXPECT_EQ(buffer_text(), std::string(255, 'y') + "\r\n");
    EXPECT_EQ(rs.msg.buffer[257], 0);
}

TEST_F(Retrieval, FixedBufferNeverGrows) {
    rs.msg.buffer = rs.msg.fixed_buffer;
    rs.msg.buffer_growable = false;
    EXPECT_EQ(fetch_message(nullptr, 0, 7002, MESSAGE_FILE_NAME), ERROR_MR_MSG_TOO_LONG);
    EXPECT_EQ(rs.msg.buffer_size, 256);
}

TEST_F(Retrieval, UnknownNumberIsReportedAndReturned) {
    testing::internal::CaptureStderr();
    uint16_t result = fetch_message(nullptr, 0, 7999, MESSAGE_FILE_NAME);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, ERROR_MR_MID_NOT_FOUND);
    EXPECT_NE(report.find("7999"), std::string::npos) << report;
}

TEST_F(Retrieval, ResolveMessageNumber) {
    EXPECT_EQ(resolve_message_number(65), 1511);
    EXPECT_EQ(resolve_message_number(7003), 7003);
    EXPECT_EQ(resolve_message_number(21), 21);
}

}  // namespace
