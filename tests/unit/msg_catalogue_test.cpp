// The bound message table read back in its stored form by an independent
// reader, and retrieval through the platform: inserts, the growing buffer,
// the zero-byte rule and the message-file lookups.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "msg/catalogue.h"
#include "run/run_state.h"
#include "sys/sys_internal.h"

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

struct TextCase {
    uint16_t number;     // message number
    char message_class;  // expected class
    const char* text;    // expected text, byte for byte
};

const TextCase text_cases[] = {
    {0, 'I', "Y N A R I\r\n"},
    {8, 'E', "There is not enough storage available to\r\nprocess this command. All available storage is in use.\r\n"},
    {21, 'E', "The drive is not ready.\r\n"},
    {1036, 'E', "\r\nThe system cannot accept the date entered.\r\n"},
    {1044, 'E', "\r\nThe system cannot accept the time entered.\r\n"},
    {1210, 'E', "The process cannot be completed. You are using an\r\nincorrect version of the operating system.\r\n"},
    {1390, 'I', "The program ended prior to completion.\r\n"},
    {1678, 'E', "The VELDAR command cannot format\r\ndrive %1.\r\n"},
    {1681, 'I',
     "WARNING!  The files in root directory  \x07\x07\r\nof target drive %1: will be ERASED!\r\n\r\n"
     "Press Enter to continue or Ctrl+Break to cancel.\r\n"},
    {1682, 'I',
     "Warning!  The files in the \\VELDAR directory\r\nof target drive %1: will be erased.\r\n\r\n"
     "Press Enter to continue or Ctrl+Break to cancel.\r\n"},
    {1684, 'P', "Diskette number %1\r\n"},
    {1687, 'P', "Insert veldar diskette %1 in drive %2:\r\n"},
    {2056, 'E',
     "Error %1 encountered an unexpected end of file\r\non the redirected input. The process has stopped.\r\n"},
    {2095, 'I', "Disk write error, program ended.\r\n"},
    {154, 'I',
     "The volume label you entered exceeds the\r\n11 character limit.  The first 11 characters were written\r\n"
     "to disk.  Any characters that exceeded the 11 character limit\r\nwere automatically deleted.\r\n"},
    {397, 'E', "Quendra cannot open the COUNTRY.SYS file.\r\n"},
    {3018, 'P', "Insert disk with %1 in drive %2 and\r\npress any key when ready.\r\n"},
};

TEST(BoundTable, TextsByteForByte) {
    std::map<uint16_t, StoredMessage> messages = read_bound_table();
    for (const TextCase& c : text_cases) {
        ASSERT_EQ(messages.count(c.number), 1u) << c.number;
        EXPECT_EQ(messages[c.number].message_class, c.message_class) << c.number;
        EXPECT_EQ(messages[c.number].text, c.text) << c.number;
    }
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
        rs.msg_buffer_seg = sys_alloc_segment(rs.msg_buffer_size, 0);
        ASSERT_EQ(rs.last_result, 0);
        rs.msg_buffer = reinterpret_cast<char*>(sys_segment_address(rs.msg_buffer_seg));
    }
    void TearDown() override {
        sys_free_segment(rs.msg_buffer_seg);
        std::filesystem::remove_all(dir_);
    }
    std::string buffer_text() const { return std::string(rs.msg_buffer, rs.msg_length); }

    std::filesystem::path dir_;
};

TEST_F(Retrieval, BoundTextWithInsert) {
    const char* inserts[] = {COMMAND_NAME};
    ASSERT_EQ(fetch_message(inserts, 1, 2056, MESSAGE_FILE_NAME), 0);
    EXPECT_EQ(buffer_text(),
              "Error VELDAR encountered an unexpected end of file\r\non the redirected input. The process has "
              "stopped.\r\n");
    EXPECT_EQ(rs.msg_buffer[rs.msg_length], 0);
}

TEST_F(Retrieval, MessageFileTextWithTwoInserts) {
    const char* inserts[] = {"02", "A"};
    ASSERT_EQ(fetch_message(inserts, 2, 7003, MESSAGE_FILE_NAME), 0);
    EXPECT_EQ(buffer_text(), "File 02 on drive A:\r\n");
}

TEST_F(Retrieval, TextFillingTheBufferLosesItsLastCharacter) {
    ASSERT_EQ(fetch_message(nullptr, 0, 7001, MESSAGE_FILE_NAME), 0);
    EXPECT_EQ(rs.msg_buffer_size, 256);
    EXPECT_EQ(buffer_text(), std::string(254, 'x') + "\r");
    EXPECT_EQ(rs.msg_buffer[255], 0);
}

TEST_F(Retrieval, LongerTextGrowsTheBufferBy256) {
    ASSERT_EQ(fetch_message(nullptr, 0, 7002, MESSAGE_FILE_NAME), 0);
    EXPECT_EQ(rs.msg_buffer_size, 512);
    EXPECT_EQ(buffer_text(), std::string(255, 'y') + "\r\n");
    EXPECT_EQ(rs.msg_buffer[257], 0);
}

TEST_F(Retrieval, FixedBufferNeverGrows) {
    rs.msg_buffer = rs.msg_fixed_buffer;
    rs.msg_buffer_growable = 0;
    EXPECT_EQ(fetch_message(nullptr, 0, 7002, MESSAGE_FILE_NAME), ERROR_MR_MSG_TOO_LONG);
    EXPECT_EQ(rs.msg_buffer_size, 256);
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
