// Appending to an existing set: the checks that decide whether the inserted
// diskette is the last disk of a set in this format, and the one change to
// the old records that joins the new ones to them.
//
// The old records stay as they are, with a single exception: the last
// DirectoryRecord of the old chain is pointed at the end of the control file,
// where the run's first DirectoryRecord goes. Every old offset stays valid.
#include "archive/append.h"

#include <cstdio>

#include "archive/archive_format.h"
#include "archive/copy_engine.h"
#include "archive/target_disks.h"
#include "msg/display.h"
#include "msg/message_numbers.h"
#include "run/run.h"
#include "run/run_state.h"
#include "sys/sys.h"

// Offset within a DirectoryRecord that the chain walk checks.
constexpr uint32_t DIR_MARKER_FIELD = 8;  // dir_marker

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
    const char drive = rs.target_drive[0];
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
    if (rs.last_result != NO_ERROR) fatal_error(MSG_LAST_DISKETTE_NOT_INSERTED);

    // Disk numbers start at 1; a control file that gives none, or that does
    // not end its set, is not the disk to extend.
    uint8_t disk_number = 0;
    uint8_t last_flag = 0;
    bool numbered = read_at(handle, DISK_NUMBER_OFFSET, &disk_number, 1) && disk_number != 0;
    bool last = read_at(handle, LAST_DISK_FLAG_OFFSET, &last_flag, 1) && last_flag == LAST_DISK;
    sys_close(handle);
    if (!numbered || !last) fatal_error(MSG_LAST_DISKETTE_NOT_INSERTED);
    rs.disk_index = uint8_t(disk_number - 1);
}

// Offset of the last DirectoryRecord of the old set's chain on the disk
// being extended, found by check_appended_control_file; 0 until then.
static uint32_t old_chain_end = 0;

// Reads the reopened control file of an old set's last disk before anything
// is written to it. Returns 0 when the set can be extended, else the message
// that refuses it: 1669 for a control file of an older format (no dir_marker
// at offset 147), 1690 for a fixed disk that is not the last of its set or
// for a chain of DirectoryRecords that does not lead forward, record by
// record, to its end inside the file.
uint16_t check_appended_control_file() {
    const uint16_t control = rs.control_handle;
    uint8_t marker = 0;
    if (!read_at(control, FIRST_DIR_MARKER_OFFSET, &marker, 1) || marker != DIR_MARKER)
        return MSG_OLD_FORMAT_CANNOT_APPEND;

    // A diskette has passed check_last_disk; nothing has vouched for a
    // fixed disk yet.
    uint8_t flag = 0;
    if (!rs.target_removable && (!read_at(control, LAST_DISK_FLAG_OFFSET, &flag, 1) || flag != LAST_DISK))
        return MSG_TARGET_CANNOT_BE_USED;

    const uint32_t size = seek_file(control, SEEK_FROM_END, 0);
    uint32_t record = CONTROL_HEADER_LENGTH;
    uint8_t head[DIR_MARKER_FIELD - DIR_NEXT_FIELD + 1];  // next_dir_offset and dir_marker
    if (!read_at(control, record + DIR_NEXT_FIELD, head, sizeof head)) return MSG_TARGET_CANNOT_BE_USED;
    for (uint32_t link = get_u32(head); link != NO_NEXT_RECORD; link = get_u32(head)) {
        if (link <= record || link > size || size - link < DIRECTORY_RECORD_FIXED) return MSG_TARGET_CANNOT_BE_USED;
        record = link;
        if (!read_at(control, record + DIR_NEXT_FIELD, head, sizeof head) || head[4] != DIR_MARKER)
            return MSG_TARGET_CANNOT_BE_USED;
    }
    old_chain_end = record;
    seek_file(control, SEEK_FROM_END, 0);
    return 0;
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
    if (!rs.dir_record_on_disk && old_chain_end == 0) {
        uint16_t refusal = check_appended_control_file();
        if (refusal != 0) fatal_error(refusal);
    }
    const uint32_t record = rs.dir_record_on_disk ? rs.dir_record_offset : old_chain_end;

    uint8_t field[4];
    put_u32(field, next);
    patch_control_file(record + DIR_NEXT_FIELD, field, sizeof field);
}
