// Appending to an existing set: the checks that decide whether the inserted
// diskette is the last disk of a set in this format, and the one change to
// the old records that joins the new ones to them.
//
// The old records stay as they are, with a single exception: the last
// DirectoryRecord of the old chain is pointed at the end of the control file,
// where the run's first DirectoryRecord goes. Every old offset stays valid.
#include "archive/append.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "archive/archive_format.h"
#include "archive/records.h"
#include "archive/target_disks.h"
#include "core/ending.h"
#include "core/message_numbers.h"
#include "core/run_state.h"
#include "msg/display.h"
#include "sys/sys.h"
#include "transfer/transfer.h"

// Reads count bytes of handle at offset into buffer; true when all arrived.
// A seek that fails is a failed read: what would be read is not what the
// offset names.
static bool read_at(uint16_t handle, uint32_t offset, void* buffer, uint16_t count) {
    seek_file(handle, SEEK_FROM_START, int32_t(offset));
    if (rs.last_result != NO_ERROR) {
        show_message(MSG_NEW_LINE);
        fatal_error(MSG_DISK_READ_ERROR);
    }
    return read_source(handle, count, buffer) == count;
}

// Ends the run unless the diskette in the target drive holds the last disk
// of a set in this format; takes the run's disk_index from it. Nothing on the
// diskette is changed here, and no file is left open.
void check_last_disk() {
    const char drive = rs.opt.target_drive[0];
    char pattern[20];

    // The marker file of a set of an older format.
    snprintf(pattern, sizeof pattern, "%c:\\VELDARID.@@@", drive);
    if (path_exists(pattern)) fatal_error(MSG_TARGET_CANNOT_BE_USED);

    snprintf(pattern, sizeof pattern, "%c:\\CONTROL.*", drive);
    FoundEntry entry;
    uint16_t search = sys_find_first(pattern, SEARCH_FILES, &entry);
    if (rs.last_result != NO_ERROR) fatal_error(MSG_LAST_DISKETTE_NOT_INSERTED);
    sys_find_close(search);

    char name[272];
    snprintf(name, sizeof name, "%c:\\%s", drive, entry.name);
    uint16_t handle = sys_open(name, OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
    // A control file that another run is writing is no finished set to extend.
    if (rs.last_result == ERROR_SHARING_VIOLATION) {
        report_path(name, MSG_SHARING_VIOLATION);
        fatal_error(MSG_TARGET_CANNOT_BE_USED);
    }
    if (rs.last_result != NO_ERROR) fatal_error(MSG_LAST_DISKETTE_NOT_INSERTED);

    // Disk numbers start at 1; a control file that gives none, or that does
    // not end its set, is not the disk to extend.
    uint8_t disk_number = 0;
    uint8_t last_flag = 0;
    bool numbered = read_at(handle, DISK_NUMBER_OFFSET, &disk_number, 1) && disk_number != 0;
    bool last = read_at(handle, LAST_DISK_FLAG_OFFSET, &last_flag, 1) && last_flag == LAST_DISK;
    sys_close(handle);
    if (!numbered || !last) fatal_error(MSG_LAST_DISKETTE_NOT_INSERTED);
    rs.disk.disk_index = uint8_t(disk_number - 1);
}

namespace {

// What is known while a control file is walked before it is extended.
struct ControlWalk {
    const uint8_t* c;    // the control file's bytes
    uint32_t size;       // how many
    uint64_t data_size;  // bytes in the disk's data file
    bool fixed;          // a fixed-disk set
    uint8_t disk;        // the disk's number
    uint64_t cursor;     // next data byte a record must claim
    bool slack_open;     // an uncounted record before left room behind it
    uint64_t slack;      // the highest start it allows
    bool first_counted;  // no counted FileRecord met yet on this disk
};

bool valid_time(uint16_t t) {
    return (t & 0x1F) <= 29 && (t >> 5 & 0x3F) <= 59 && (t >> 11) <= 23;
}

bool valid_date(uint16_t d) {
    const unsigned month = d >> 5 & 0x0F, day = d & 0x1F;
    return month >= 1 && month <= 12 && day >= 1;
}

// The next stretch of the data file begins at start: right where the data
// before it ended, or inside the room an uncounted record left.
bool claim(ControlWalk& w, uint64_t start) {
    if (!w.slack_open ? start != w.cursor : start < w.cursor || start > w.slack) return false;
    w.cursor = start;
    w.slack_open = false;
    return true;
}

// A DirectoryRecord could stand at off (its marker and its length agree).
bool looks_like_directory(const ControlWalk& w, uint32_t off) {
    if (uint64_t(off) + 19 > w.size) return false;
    return w.c[off + 8] == DIR_MARKER && get_le16(w.c + off) == get_le16(w.c + off + 17) + 20u;
}

// A FileRecord at off would end by end.
bool fits_as_file(const ControlWalk& w, uint32_t off, uint32_t end) {
    if (uint64_t(off) + 33 > end) return false;
    const uint32_t length = get_le16(w.c + off);
    return length == get_le16(w.c + off + 31) + 34u && uint64_t(off) + length <= end;
}

// The FileRecord at off, which must end by end; *length receives its length.
bool file_record_sound(ControlWalk& w, uint32_t off, uint32_t end, bool counted, uint32_t* length) {
    const uint8_t* c = w.c;
    if (!counted && looks_like_directory(w, off) && !fits_as_file(w, off, end)) return false;
    if (uint64_t(off) + 33 > end) return false;
    const uint8_t* r = c + off;
    const uint32_t record_length = get_le16(r), name_length = get_le16(r + 31);
    if (record_length != name_length + 34 || uint64_t(off) + record_length > end) return false;
    if (r[33 + name_length] != 0 || std::memchr(r + 33, 0, name_length) != nullptr) return false;
    const uint8_t part_flag = r[2];
    const uint32_t file_size = get_le32(r + 3), data_offset = get_le32(r + 9), part_length = get_le32(r + 13);
    const uint16_t part_number = get_le16(r + 7), attributes = get_le16(r + 17);
    const uint32_t ea_offset = get_le32(r + 23), ea_length = get_le32(r + 27);
    if (part_flag != PART_LAST && part_flag != PART_CONTINUED && part_flag != PART_CUT_OFF) return false;
    if (ea_length == 0 && ea_offset != 0) return false;
    if (ea_length != 0 && (ea_length <= EA_LIST_EMPTY || uint64_t(ea_offset) + ea_length != data_offset)) return false;
    if (!claim(w, ea_length ? ea_offset : data_offset)) return false;
    if (counted) {
        // The set ends on this disk, so every file counted on it is whole
        // here, and only the disk's first file may have begun on the disk
        // before.
        if (part_flag != PART_LAST || name_length == 0 || part_number == 0) return false;
        if (part_number != 1 && !(w.first_counted && w.disk > 1)) return false;
        if (part_number == 1 ? part_length != file_size : part_length > file_size) return false;
        if (attributes & ~(ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE)) return false;
        if (!valid_time(get_le16(r + 19)) || !valid_date(get_le16(r + 21))) return false;
        if (uint64_t(data_offset) + part_length > w.data_size) return false;
        w.cursor = uint64_t(data_offset) + part_length;
        w.first_counted = false;
    } else {
        // A file cut off by a full disk is recorded only where a set ends
        // early: on a fixed disk, or on the last disk number there is.
        if (part_flag == PART_CUT_OFF && !w.fixed && w.disk != 255) return false;
        w.slack_open = true;
        w.slack = uint64_t(data_offset) + part_length;
    }
    *length = record_length;
    return true;
}

// The DirectoryRecord at off; *length receives its length.
bool directory_record_sound(ControlWalk& w, uint32_t off, uint32_t* length) {
    if (uint64_t(off) + 19 > w.size) return false;
    const uint8_t* r = w.c + off;
    const uint32_t record_length = get_le16(r), path_length = get_le16(r + 17);
    if (r[8] != DIR_MARKER || record_length != path_length + 20 || uint64_t(off) + record_length > w.size) return false;
    const uint8_t* path = r + 19;
    if (path[path_length] != 0 || std::memchr(path, 0, path_length) != nullptr) return false;
    if (path_length > 0 && (path[0] == '\\' || path[0] == '/')) return false;
    if (path_length > 1 && path[1] == ':') return false;
    const uint32_t ea_offset = get_le32(r + 9), ea_length = get_le32(r + 13);
    if (ea_length == 0) {
        if (ea_offset != 0) return false;
    } else {
        if (ea_length <= EA_LIST_EMPTY || !claim(w, ea_offset)) return false;
        if (uint64_t(ea_offset) + ea_length > w.data_size) return false;
        w.cursor = uint64_t(ea_offset) + ea_length;
    }
    *length = record_length;
    return true;
}

}  // namespace

uint16_t check_control_bytes(const uint8_t* control, uint32_t size, uint64_t data_size, uint8_t disk_number, bool fixed,
                             uint32_t* chain_end) {
    const uint8_t* c = control;
    if (size < CONTROL_HEADER_LENGTH + DIRECTORY_RECORD_FIXED) return MSG_TARGET_CANNOT_BE_USED;
    if (c[0] != CONTROL_HEADER_LENGTH || std::memcmp(c + 1, CONTROL_SIGNATURE, 8) != 0 ||
        c[DISK_NUMBER_OFFSET] != disk_number || c[LAST_DISK_FLAG_OFFSET] != LAST_DISK)
        return MSG_TARGET_CANNOT_BE_USED;
    for (uint32_t i = DISK_NUMBER_OFFSET + 1; i < LAST_DISK_FLAG_OFFSET; i++)
        if (c[i] != 0) return MSG_TARGET_CANNOT_BE_USED;
    if (c[FIRST_DIR_MARKER_OFFSET] != DIR_MARKER) return MSG_OLD_FORMAT_CANNOT_APPEND;

    ControlWalk w = {c, size, data_size, fixed, disk_number, 0, false, 0, true};
    uint32_t off = CONTROL_HEADER_LENGTH;
    for (;;) {
        uint32_t length = 0;
        if (!directory_record_sound(w, off, &length)) return MSG_TARGET_CANNOT_BE_USED;
        const uint32_t file_count = get_le16(c + off + DIR_FILE_COUNT_FIELD);
        const uint32_t link = get_le32(c + off + DIR_NEXT_FIELD);
        const bool linked = link != NO_NEXT_RECORD;
        uint32_t pos = off + length;
        // The next record lies ahead, wholly inside the file: every step
        // moves forward, so the walk ends.
        if (linked && (link < pos || uint64_t(link) + DIRECTORY_RECORD_FIXED > size)) return MSG_TARGET_CANNOT_BE_USED;
        const uint32_t end = linked ? link : size;
        for (uint32_t i = 0; i < file_count; i++) {
            if (pos >= end || !file_record_sound(w, pos, end, true, &length)) return MSG_TARGET_CANNOT_BE_USED;
            pos += length;
        }
        while (pos < end) {
            if (!file_record_sound(w, pos, end, false, &length)) return MSG_TARGET_CANNOT_BE_USED;
            pos += length;
        }
        if (!linked) break;
        off = link;
    }
    // Every byte of the data file belongs to a record.
    if (!w.slack_open ? data_size != w.cursor : data_size < w.cursor || data_size > w.slack)
        return MSG_TARGET_CANNOT_BE_USED;
    if (chain_end) *chain_end = off;
    return 0;
}

// Reads the reopened control file of an old set's last disk before anything
// is written to it. Returns 0 when the set can be extended, else the message
// that refuses it: 1669 for a sound header followed by a control file of an
// older format (no dir_marker at offset 147), 1690 for anything a reader
// could not walk to its end, record by record, or whose records do not
// account for the data file exactly (check_control_bytes).
uint16_t check_appended_control_file() {
    const uint16_t control = rs.disk.control_handle;
    const uint32_t size = seek_file(control, SEEK_FROM_END, 0);
    const uint32_t data_size = seek_file(rs.disk.data_handle, SEEK_FROM_END, 0);
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(size);
    } catch (const std::bad_alloc&) {
        return MSG_NO_STORAGE;
    }
    seek_file(control, SEEK_FROM_START, 0);
    for (uint32_t have = 0; have < size;) {
        const uint32_t left = size - have;
        const uint16_t want = left < BUFFER_SIZE ? uint16_t(left) : BUFFER_SIZE;
        const uint16_t n = read_source(control, want, bytes.data() + have);
        if (n == 0) return MSG_TARGET_CANNOT_BE_USED;
        have += n;
    }
    const uint16_t refusal = check_control_bytes(bytes.data(), size, data_size, uint8_t(rs.disk.disk_index + 1),
                                                 !rs.opt.target_removable, &rs.records.old_chain_end);
    seek_file(control, SEEK_FROM_END, 0);
    return refusal;
}

// Joins the DirectoryRecord just written at offset next to the chain of the
// old last disk: points the chain's last DirectoryRecord at it. The disk's
// last_disk_flag was cleared before the record was written (whatever disk
// ends the run sets it again). Runs again after every
// DirectoryRecord that starts on the first disk, each time linking the
// record that then ends the chain: the old set's last one until this run has
// a DirectoryRecord on the disk, and this run's latest one after that (its
// link is still -1), so no directory costs more than the one before it.
void link_appended_records(uint32_t next) {
    if (!rs.records.dir_record_on_disk && rs.records.old_chain_end == 0) {
        uint16_t refusal = check_appended_control_file();
        if (refusal != 0) fatal_error(refusal);
    }
    const uint32_t record = rs.records.dir_record_on_disk ? rs.records.dir_record_offset : rs.records.old_chain_end;
    patch_directory_link(record, next);
}
