// The archive set on disk: the three records of a control file and their
// constants. Every disk of a set holds CONTROL.nnn (these records) and
// VELDAR.nnn (extended-attribute lists and file bytes, in write order).
// All integers are little-endian; records are packed byte by byte.
#ifndef VELDAR_ARCHIVE_ARCHIVE_FORMAT_H
#define VELDAR_ARCHIVE_ARCHIVE_FORMAT_H

#include <cstdint>

#include "sys/codec/byte_order.h"

// The name words of a disk's two files; the extension is the disk number.
constexpr char CONTROL_FILE_WORD[] = "CONTROL";  // CONTROL.nnn, the records
constexpr char DATA_FILE_WORD[] = "VELDAR";      // VELDAR.nnn, the lists and the file bytes

constexpr uint8_t CONTROL_HEADER_LENGTH = 139;     // header_length, and offset of the first DirectoryRecord
constexpr char CONTROL_SIGNATURE[9] = "VELDAR  ";  // signature: the program word padded with two blanks
constexpr uint32_t LAST_DISK_FLAG_OFFSET = 138;    // last_disk_flag in the header
constexpr uint32_t DISK_NUMBER_OFFSET = 9;         // disk_number in the header
constexpr uint8_t LAST_DISK = 0xFF;                // last_disk_flag of the set's last disk
constexpr uint8_t DIR_MARKER = 0xD4;               // dir_marker of every DirectoryRecord
constexpr uint32_t FIRST_DIR_NEXT_OFFSET = 143;    // next_dir_offset of the first DirectoryRecord
constexpr uint32_t FIRST_DIR_MARKER_OFFSET = 147;  // dir_marker of the first DirectoryRecord
constexpr uint32_t NO_NEXT_RECORD = 0xFFFFFFFF;    // link value: no next DirectoryRecord
constexpr uint16_t DIRECTORY_RECORD_FIXED = 20;    // record_length = path_length + 20
constexpr uint16_t FILE_RECORD_FIXED = 34;         // record_length = name_length + 34
constexpr uint32_t EA_LIST_EMPTY = 4;              // a list of 4 bytes or less is not stored

// part_flag values.
constexpr uint8_t PART_LAST = 3;       // this part ends the file
constexpr uint8_t PART_CONTINUED = 2;  // the file continues on the next disk
constexpr uint8_t PART_CUT_OFF = 1;    // a full fixed disk cut the file off

#pragma pack(push, 1)

// At offset 0 of every control file: 139 bytes.
struct ControlHeader {
    uint8_t header_length;   // 139
    char signature[8];       // "VELDAR  ", no terminator
    uint8_t disk_number;     // disk sequence number, 1 for the first
    uint8_t reserved[128];   // zero
    uint8_t last_disk_flag;  // 0 when written; 0xFF once this disk is the set's last
};
static_assert(sizeof(ControlHeader) == 139);

// One per source directory contributing entries to a disk: path_length + 20 bytes.
struct DirectoryRecord {
    uint16_t record_length;    // path_length + 20
    uint16_t file_count;       // FileRecords of this directory on this disk; patched
    uint32_t next_dir_offset;  // control-file offset of the next DirectoryRecord; -1 for the last
    uint8_t dir_marker;        // 0xD4
    uint32_t ea_offset;        // data-file offset of the directory's list; 0 for none
    uint32_t ea_length;        // length of that list; 0 for none
    uint16_t path_length;      // characters in path, without the NUL
    char path[1];              // path from the source root, no drive, no leading '\'; NUL-terminated
};
static_assert(sizeof(DirectoryRecord) == DIRECTORY_RECORD_FIXED);

// One per part of a file: name_length + 34 bytes.
struct FileRecord {
    uint16_t record_length;  // name_length + 34
    uint8_t part_flag;       // PART_LAST when written; patched to PART_CONTINUED or PART_CUT_OFF
    uint32_t file_size;      // size of the whole source file
    uint16_t part_number;    // 1 where the file starts, one more per following disk
    uint32_t data_offset;    // data-file offset of this part's first byte
    uint32_t part_length;    // bytes of the file in this part; patched at a disk end
    uint16_t attributes;     // attribute bits as found by the search
    uint16_t write_time;     // last-write time, packed
    uint16_t write_date;     // last-write date, packed
    uint32_t ea_offset;      // data-file offset of the file's list; 0 for none in this part
    uint32_t ea_length;      // length of that list; 0 for none
    uint16_t name_length;    // characters in name, without the NUL
    char name[1];            // the bare file name, NUL-terminated
};
static_assert(sizeof(FileRecord) == FILE_RECORD_FIXED);

#pragma pack(pop)

// Field offsets the patches address.
constexpr uint32_t DIR_FILE_COUNT_FIELD = 2;     // file_count within a DirectoryRecord
constexpr uint32_t DIR_NEXT_FIELD = 4;           // next_dir_offset within a DirectoryRecord
constexpr uint32_t FILE_PART_FLAG_FIELD = 2;     // part_flag within a FileRecord
constexpr uint32_t FILE_PART_LENGTH_FIELD = 13;  // part_length within a FileRecord

#endif
