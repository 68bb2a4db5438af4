// The check of an existing control file before /A extends it: control files
// a reader could not walk to their end, or whose records do not account for
// the data file, are refused before anything is written to them.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "archive/append.h"
#include "case_names.h"
#include "archive/archive_format.h"
#include "core/message_numbers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, so 0x5421 is stored as 21 54. The damage rows rely on this order: each changes a
// single byte and leaves the other half of the field standing.
void add16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// Low word first, which puts the top byte of a directory's link at +7 of its record; 0x10 there
// turns 237 into a link far past the end.
void add32(Bytes& b, uint32_t v) {
    add16(b, uint16_t(v));
    add16(b, uint16_t(v >> 16));
}

// Bytes not set here stay zero, and the reserved-byte row depends on that.
Bytes header(uint8_t disk) {
    Bytes b(CONTROL_HEADER_LENGTH, 0);
    b[0] = CONTROL_HEADER_LENGTH;
    std::memcpy(b.data() + 1, CONTROL_SIGNATURE, 8);
    b[DISK_NUMBER_OFFSET] = disk;
    b[LAST_DISK_FLAG_OFFSET] = LAST_DISK;
    return b;
}

// The fixed fields take 19 bytes and the closing NUL one, hence path.size() + 20: 20 bytes for the
// root, 24 for DOCS. The default link marks the last directory of the chain.
void directory(Bytes& b, const std::string& path, uint16_t count, uint32_t next = NO_NEXT_RECORD) {
    add16(b, uint16_t(path.size() + 20));
    add16(b, count);
    add32(b, next);
    b.push_back(DIR_MARKER);
    add32(b, 0);
    add32(b, 0);
    add16(b, uint16_t(path.size()));
    b.insert(b.end(), path.begin(), path.end());
    b.push_back(0);
}

// 33 fixed bytes, the name and its NUL: 39 bytes for A.TXT. The size is written twice, as file
// size and as part_length, so the whole file lies in this one part.
void file(Bytes& b, const std::string& name, uint32_t size, uint32_t offset, uint8_t flag = PART_LAST) {
    add16(b, uint16_t(name.size() + 34));
    b.push_back(flag);
    add32(b, size);
    add16(b, 1);
    add32(b, offset);
    add32(b, size);
    add16(b, 0x20);
    add16(b, 0x6000);  // 12:00:00
    add16(b, 0x5421);  // 2022-01-01
    add32(b, 0);
    add32(b, 0);
    add16(b, uint16_t(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
}

// Disk 1 of a set: the root with two files of 5 and 6 bytes, then DOCS
// with one of 10 (21 data bytes in all).
Bytes sound_set() {
    Bytes b = header(1);
    // The link is the absolute position of the DOCS record, 237, and must follow any change to the
    // names before it.
    directory(b, "", 2, 139 + 20 + 39 + 39);
    file(b, "A.TXT", 5, 0);
    file(b, "B.TXT", 6, 5);
    directory(b, "DOCS", 1);
    // Data offsets run on without a gap: 5 + 6 = 11, and 11 + 10 gives the 21 bytes of SOUND_DATA.
    file(b, "README.TXT", 10, 11);
    return b;
}

// Positions in sound_set(): the root at 139, its first file at 159, DOCS at 237. The last record
// starts at 261 and the file ends at 305.
constexpr uint32_t ROOT_DIR = 139;
constexpr uint32_t FIRST_FILE = ROOT_DIR + 20;
constexpr uint32_t DOCS_DIR = FIRST_FILE + 39 + 39;
constexpr uint32_t SOUND_DATA = 21;

struct Damage {
    const char* name;
    uint32_t offset;  // byte set, or the length cut to with cut set
    // Ignored when cut is set.
    uint8_t value;
    bool cut;
    uint16_t message;  // 0: the file can be extended
};

// Each row makes one change to a fresh sound_set(). Clearing the low date byte, for example, turns
// 0x5421 into 0x5400, with month and day 0, while 2 in the low time byte only moves 12:00:00 to
// 12:00:04.
const Damage damages[] = {
    {"sound", 0, CONTROL_HEADER_LENGTH, false, 0},
    {"signature", 3, 'X', false, MSG_TARGET_CANNOT_BE_USED},
    {"header length", 0, 140, false, MSG_TARGET_CANNOT_BE_USED},
    {"disk number of another disk", 9, 2, false, MSG_TARGET_CANNOT_BE_USED},
    {"reserved byte", 70, 1, false, MSG_TARGET_CANNOT_BE_USED},
    {"not the set's last disk", 138, 0, false, MSG_TARGET_CANNOT_BE_USED},
    {"older format", 147, 0, false, MSG_OLD_FORMAT_CANNOT_APPEND},
    {"last directory cut short", DOCS_DIR + 10, 0, true, MSG_TARGET_CANNOT_BE_USED},
    {"last file cut short", DOCS_DIR + 24 + 40, 0, true, MSG_TARGET_CANNOT_BE_USED},
    {"header only", 139, 0, true, MSG_TARGET_CANNOT_BE_USED},
    {"file_count 0xFFFF", ROOT_DIR + 2, 0xFF, false, MSG_TARGET_CANNOT_BE_USED},
    {"record_length 0", FIRST_FILE, 0, false, MSG_TARGET_CANNOT_BE_USED},
    {"directory record_length 0", ROOT_DIR, 0, false, MSG_TARGET_CANNOT_BE_USED},
    {"part_flag 0", FIRST_FILE + 2, 0, false, MSG_TARGET_CANNOT_BE_USED},
    {"part_flag 9", FIRST_FILE + 2, 9, false, MSG_TARGET_CANNOT_BE_USED},
    {"continued on the set's last disk", FIRST_FILE + 2, PART_CONTINUED, false, MSG_TARGET_CANNOT_BE_USED},
    {"link backwards", ROOT_DIR + 4, 0, false, MSG_TARGET_CANNOT_BE_USED},
    {"link past the end", ROOT_DIR + 7, 0x10, false, MSG_TARGET_CANNOT_BE_USED},
    {"link into a record", ROOT_DIR + 4, uint8_t(DOCS_DIR - 1), false, MSG_TARGET_CANNOT_BE_USED},
    {"dir_marker of the second directory", DOCS_DIR + 8, 0, false, MSG_TARGET_CANNOT_BE_USED},
    {"name without its NUL", FIRST_FILE + 38, 'X', false, MSG_TARGET_CANNOT_BE_USED},
    {"data offset out of order", FIRST_FILE + 9, 3, false, MSG_TARGET_CANNOT_BE_USED},
    {"part_length past the data file", DOCS_DIR + 24 + 13, 200, false, MSG_TARGET_CANNOT_BE_USED},
    {"no valid date", FIRST_FILE + 21, 0, false, MSG_TARGET_CANNOT_BE_USED},
    {"another name is still sound", FIRST_FILE + 33, 'Z', false, 0},
    {"another time is still sound", FIRST_FILE + 19, 2, false, 0},
};

class DamagedControlFile : public testing::TestWithParam<Damage> {};

TEST_P(DamagedControlFile, IsRefusedOrExtended) {
    const Damage& d = GetParam();
    Bytes b = sound_set();
    // Offsets must stay below 305: a larger cut would lengthen the file with zeros, and the index
    // is not range-checked.
    if (d.cut)
        b.resize(d.offset);
    else
        b[d.offset] = d.value;
    uint32_t chain_end = 0;
    EXPECT_EQ(check_control_bytes(b.data(), uint32_t(b.size()), SOUND_DATA, 1, false, &chain_end), d.message);
    if (d.message == 0) {
        // An accepted file also yields the start of its last directory record, here 237; the
        // initial 0 could not pass for it.
        EXPECT_EQ(chain_end, DOCS_DIR);
    }
}

// Has to stay in the namespace of Damage, where gtest finds it by argument-dependent lookup.
void PrintTo(const Damage& c, std::ostream* os) {
    *os << c.name;
}

// Titles must remain distinct once case_name has reduced them, since gtest rejects duplicate test
// names.
INSTANTIATE_TEST_SUITE_P(Table, DamagedControlFile, testing::ValuesIn(damages),
                         [](const testing::TestParamInfo<Damage>& i) { return case_name(i.param.name); });

TEST(ControlFileCheck, RecordsAccountForTheDataFileExactly) {
    // data file size, disk, message
    struct Row {
        uint64_t data_size;
        uint16_t message;
    } rows[] = {
        {SOUND_DATA, 0}, {SOUND_DATA - 1, MSG_TARGET_CANNOT_BE_USED}, {SOUND_DATA + 1, MSG_TARGET_CANNOT_BE_USED}};
    // The records add up to 21 bytes, so data files of 20 and 22 are both refused.
    Bytes b = sound_set();
    for (const Row& r : rows)
        EXPECT_EQ(check_control_bytes(b.data(), uint32_t(b.size()), r.data_size, 1, false, nullptr), r.message)
            << r.data_size;
}

TEST(ControlFileCheck, AnUncountedRecordMayEndTheDirectory) {
    // A run that ended in the middle of a file leaves its record uncounted,
    // with from none to all of its bytes in the data file.
    for (uint64_t stored : {0, 4, 9}) {
        Bytes b = header(1);
        // Counts A.TXT only, though two file records follow.
        directory(b, "", 1);
        file(b, "A.TXT", 5, 0);
        file(b, "CUT.BIN", 9, 5);
        // Data sizes 5, 9 and 14 all pass, with the fifth argument true here and false in the
        // tests above.
        EXPECT_EQ(check_control_bytes(b.data(), uint32_t(b.size()), 5 + stored, 1, true, nullptr), 0) << stored;
    }
}

}  // namespace
