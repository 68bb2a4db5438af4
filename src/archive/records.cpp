// The records of a control file: each is built in a heap block of exactly its
// length, written with one write through the copy engine and freed; the
// fields whose values are known only later (counts, links, part flags and
// lengths, the last-disk flag) are patched in place when they become known.
//
// Two flags tie the patches to the disk they belong to: dir_record_on_disk
// (this run has written a DirectoryRecord on the current disk, the one at
// dir_record_offset) and file_record_on_disk (the current entry's FileRecord
// stands on it, at file_record_offset). A patch whose record is not on the
// current disk is never written: it would land in another file's bytes.
#include "archive/records.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/append.h"
#include "archive/archive_format.h"
#include "archive/copy_engine.h"
#include "archive/eas.h"
#include "archive/target_disks.h"
#include "core/ending.h"
#include "core/message_numbers.h"
#include "core/run_state.h"
#include "log/log.h"
#include "msg/display.h"
#include "source/walk.h"
#include "sys/sys.h"
#include "transfer/transfer.h"

// A zero-filled heap block of exactly length bytes for one record.
static uint8_t* alloc_record(size_t length) {
    uint8_t* block = static_cast<uint8_t*>(std::calloc(1, length));
    if (!block) fatal_error(MSG_NO_STORAGE);
    return block;
}

// n rounded up to whole allocation units.
static uint64_t round_up(uint64_t n, uint32_t unit) {
    return (n + unit - 1) / unit * unit;
}

// The current directory as a DirectoryRecord names it: source_dir without
// drive, colon and leading backslash ("" for the root).
static const char* directory_path() {
    return strlen(rs.walk.source_dir) > 3 ? rs.walk.source_dir + 3 : "";
}

static uint16_t directory_record_length() {
    return uint16_t(strlen(directory_path()) + DIRECTORY_RECORD_FIXED);
}

static uint16_t file_record_length() {
    return uint16_t(strlen(rs.walk.found_entry.name) + FILE_RECORD_FIXED);
}

// Room a DirectoryRecord's list asks for besides the record: a list that is
// stored is counted in whole allocation units, because it goes to the data
// file while the record goes to the control file, and the record must still
// fit after it. An empty list counts with its four bytes.
static uint64_t directory_list_need(uint32_t list, uint32_t unit) {
    return list > EA_LIST_EMPTY ? round_up(list, unit) : list;
}

// Queries the current directory's list into the directory buffer. A failed
// query stores nothing, whatever the buffer holds.
static uint32_t query_directory_list() {
    query_eas(rs.walk.source_dir, EA_DIR_BUFFER);
    if (rs.last_result != NO_ERROR) set_ea_list_size(EA_DIR_BUFFER, EA_LIST_EMPTY);
    const uint32_t list = ea_list_size(EA_DIR_BUFFER);
    return list > BUFFER_SIZE ? EA_LIST_EMPTY : list;
}

// Whether a fresh disk can take the whole of its opening: the header, the
// current directory's list and record, the record of the entry being handled,
// the file's list when it goes here, and at least one byte of a file that
// has bytes left (a part must hold something, or the disk holds nothing of
// the file and a continued file could not go on). The writes of the opening
// are played through against the free space as each of them will find it:
// both files grow by whole allocation units, and every write must fit into
// the units still free. So none of the free-space tests that follow can fail
// half-way through the opening and end a disk whose records are not all
// there, and a disk on which they all fit is never refused.
static bool opening_fits() {
    uint32_t unit = 1;
    const uint64_t free = query_free_space_and_unit(&unit);
    uint64_t control = 0, data = 0;  // bytes of the two files as the opening grows them
    auto fits = [&](uint64_t need) {
        const uint64_t used = round_up(control, unit) + round_up(data, unit);
        return used <= free && need <= free - used;
    };
    const uint32_t list = query_directory_list();
    if (!fits(CONTROL_HEADER_LENGTH)) return false;
    control += CONTROL_HEADER_LENGTH;
    if (!fits(directory_record_length() + directory_list_need(list, unit))) return false;
    if (list > EA_LIST_EMPTY) data += list;
    if (!fits(directory_record_length())) return false;
    control += directory_record_length();
    if (rs.walk.no_file_found_in_dir) return true;
    if (!fits(file_record_length())) return false;
    control += file_record_length();
    if (rs.copy.file_has_eas) {
        const uint32_t file_list = ea_list_size(EA_FILE_BUFFER);
        if (!fits(file_list)) return false;
        data += file_list;
    }
    return rs.walk.found_entry.file_size == rs.copy.file_bytes_stored || fits(1);
}

// Gives up a fresh disk that cannot take its opening. Its two files, still
// empty, are closed and removed. A diskette is replaced: the operator is told
// that it cannot be used and is asked for another one under the same disk
// number. A fixed disk is simply full, and the run ends as for any full
// fixed disk, with nothing on it.
static void refuse_fresh_disk() {
    close_disk_files();
    format_disk_number(rs.disk.disk_index + 1u);
    char name[24];
    form_disk_file_name(name, sizeof name, CONTROL_FILE_WORD);
    sys_delete(name);
    form_disk_file_name(name, sizeof name, DATA_FILE_WORD);
    sys_delete(name);

    show_message(MSG_NEW_LINE);
    if (!rs.opt.target_removable) {
        show_message(MSG_LAST_FILE_NOT_BACKED_UP);
        fatal_error(MSG_TARGET_HARD_DISK_FULL);
    }
    // The next diskette gets the log afresh, and a label unless formatted.
    close_log_on_target();
    show_message(MSG_TARGET_CANNOT_BE_USED);
    rs.disk.disk_formatted_labelled = false;
    prepare_diskette();
    // As after any other disk change, the user is told again where the
    // file that goes on here stands.
    if (!rs.disk.first_disk && logging()) show_message(MSG_LOGGING_TO);
    if (rs.copy.file_continues) list_entry();
}

// The 139 bytes of a ControlHeader for the current disk.
static uint8_t* build_control_header(uint8_t last_disk_flag) {
    uint8_t* header = alloc_record(CONTROL_HEADER_LENGTH);
    header[offsetof(ControlHeader, header_length)] = CONTROL_HEADER_LENGTH;
    memcpy(header + offsetof(ControlHeader, signature), CONTROL_SIGNATURE, sizeof ControlHeader::signature);
    header[offsetof(ControlHeader, disk_number)] = uint8_t(rs.disk.disk_index + 1);
    header[offsetof(ControlHeader, last_disk_flag)] = last_disk_flag;
    return header;
}

// Starts the control file of a fresh disk: the ControlHeader, then the
// DirectoryRecord of the directory that is current in the walk, which every
// disk begins with. A disk too small for its opening is refused first (see
// opening_fits), so the records that follow it always stand on it together.
void write_control_header() {
    while (!opening_fits()) refuse_fresh_disk();
    uint8_t* header = build_control_header(0);
    write_control_record(header, CONTROL_HEADER_LENGTH);
    std::free(header);
    write_directory_record();
}

// Writes the current directory's list (if it has one) to the data file and
// its DirectoryRecord to the control file, closing the previous
// DirectoryRecord of this disk (its count, and its link to this one). When
// the pair does not fit, the disk is ended and the next disk's header brings
// this directory's record with it.
//
// The list is written and waited for before anything in the control file
// changes, and the old set's chain (when appending) and the previous record
// are linked only right before the new record is written: a failed list
// write leaves a chain that ends where the records end.
void write_directory_record() {
    const char* path = directory_path();
    const uint16_t path_length = uint16_t(strlen(path));
    const uint16_t length = uint16_t(path_length + DIRECTORY_RECORD_FIXED);
    const uint32_t list = query_directory_list();

    uint32_t unit = 1;
    const uint64_t free = query_free_space_and_unit(&unit);
    if (free < length + directory_list_need(list, unit)) {
        end_target_disk(END_RECORD_DID_NOT_FIT);
        next_target_disk();
        return;
    }

    uint8_t* record = alloc_record(length);
    put_le16(record + offsetof(DirectoryRecord, record_length), length);
    put_le32(record + offsetof(DirectoryRecord, next_dir_offset), NO_NEXT_RECORD);
    record[offsetof(DirectoryRecord, dir_marker)] = DIR_MARKER;
    put_le16(record + offsetof(DirectoryRecord, path_length), path_length);
    memcpy(record + offsetof(DirectoryRecord, path), path, path_length + 1u);

    if (list > EA_LIST_EMPTY) {
        put_le32(record + offsetof(DirectoryRecord, ea_offset), rs.disk.data_file_size);
        put_le32(record + offsetof(DirectoryRecord, ea_length), list);
        write_async(rs.disk.data_handle, uint16_t(list), sys_segment_address(rs.copy.dir_ea_seg));
        rs.disk.data_file_size += list;
        // Until the record that claims them is written, the list's bytes
        // belong to nothing: a run that ended in between and finished the set
        // would leave them behind. The target counts as being written.
        leave_target_alone();
        await_data_write();
    } else {
        set_ea_list_size(EA_DIR_BUFFER, 0);
    }

    // The record is written before anything links to it: however the run
    // ends, the chain ends at a record that is there.
    // The old last disk of an appended set stops saying that it ends the set
    // before anything of this run is written on it.
    if (rs.opt.append && rs.disk.first_disk) write_last_disk_flag(0);
    const uint8_t disk = rs.disk.disk_index;
    const uint32_t offset = rs.disk.control_file_size;
    write_control_record(record, length);
    std::free(record);
    if (rs.disk.disk_index != disk) return;  // written on the next disk instead

    if (rs.opt.append && rs.disk.first_disk) link_appended_records(offset);
    if (rs.records.dir_record_on_disk)
        patch_directory_count_and_link(rs.records.dir_record_offset, rs.records.dir_file_count, offset);
    rs.records.dir_record_offset = offset;
    note_dir_record_written();
    rs.records.dir_file_count = 0;
    rs.records.last_dir_record_offset = rs.records.dir_record_offset;
    rs.records.dir_record_on_disk = true;
}

// Writes the FileRecord of the current part of the entry in found_entry,
// after its directory's record when that is due. Every FileRecord follows a
// DirectoryRecord of its own directory on the same disk, so a disk without
// one of this run (the old last disk of an appended set) gets it first.
// An empty-directory entry gets its DirectoryRecord only: a FileRecord would
// carry another file's name. A file with a list reserves the list's place
// in the data file; its data follows the list.
void write_file_record() {
    if (rs.walk.dir_record_due || !rs.records.dir_record_on_disk) {
        const uint8_t disk = rs.disk.disk_index;
        write_directory_record();
        // The disk was full: the next one already holds this entry's record.
        if (rs.disk.disk_index != disk) return;
    }
    rs.records.file_record_offset = rs.disk.control_file_size;
    if (rs.walk.no_file_found_in_dir) return;

    uint32_t list = 0;
    if (rs.copy.file_has_eas) {
        list = ea_list_size(EA_FILE_BUFFER);
        rs.records.file_ea_offset = rs.disk.data_file_size;
        rs.disk.data_file_size += list;
    } else {
        rs.records.file_ea_offset = 0;
        set_ea_list_size(EA_FILE_BUFFER, 0);
    }

    const FoundEntry& entry = rs.walk.found_entry;
    const uint16_t name_length = uint16_t(strlen(entry.name));
    const uint16_t length = uint16_t(name_length + FILE_RECORD_FIXED);
    uint8_t* record = alloc_record(length);
    put_le16(record + offsetof(FileRecord, record_length), length);
    record[offsetof(FileRecord, part_flag)] = PART_LAST;
    put_le32(record + offsetof(FileRecord, file_size), entry.file_size);
    put_le16(record + offsetof(FileRecord, part_number), rs.records.file_part_number);
    put_le32(record + offsetof(FileRecord, data_offset), rs.disk.data_file_size);
    // What is left of the file; the whole of it for a file that starts here.
    put_le32(record + offsetof(FileRecord, part_length), entry.file_size - rs.copy.file_bytes_stored);
    put_le16(record + offsetof(FileRecord, attributes), entry.attributes);
    put_le16(record + offsetof(FileRecord, write_time), entry.write_time);
    put_le16(record + offsetof(FileRecord, write_date), entry.write_date);
    put_le32(record + offsetof(FileRecord, ea_offset), rs.records.file_ea_offset);
    put_le32(record + offsetof(FileRecord, ea_length), list);
    put_le16(record + offsetof(FileRecord, name_length), name_length);
    memcpy(record + offsetof(FileRecord, name), entry.name, name_length + 1u);
    rs.copy.file_continues = false;

    const uint8_t disk = rs.disk.disk_index;
    write_control_record(record, length);
    std::free(record);
    if (rs.disk.disk_index == disk) rs.records.file_record_on_disk = true;
}

// Patches file_count of the DirectoryRecord at dir_record_offset with count
// and, unless the disk has ended (the record then ends the chain), points its
// next_dir_offset at the end of the control file, where the next
// DirectoryRecord is about to go.
void close_directory_record(uint16_t count) {
    if (rs.disk.disk_ended)
        patch_directory_count(rs.records.dir_record_offset, count);
    else
        patch_directory_count_and_link(rs.records.dir_record_offset, count, rs.disk.control_file_size);
    note_dir_record_closed();
}

// Patches file_count of this run's current DirectoryRecord with the files
// counted under it so far.
void write_directory_count() {
    patch_directory_count(rs.records.dir_record_offset, rs.records.dir_file_count);
}

// Each patch of a DirectoryRecord's fields is one positional write, so that
// the count and the link it goes with reach the disk together.
void patch_directory_count(uint32_t record, uint16_t count) {
    uint8_t field[2];
    put_le16(field, count);
    patch_control_file(record + DIR_FILE_COUNT_FIELD, field, sizeof field);
}

void patch_directory_link(uint32_t record, uint32_t next) {
    uint8_t field[4];
    put_le32(field, next);
    patch_control_file(record + DIR_NEXT_FIELD, field, sizeof field);
}

void patch_directory_count_and_link(uint32_t record, uint16_t count, uint32_t next) {
    static_assert(DIR_NEXT_FIELD == DIR_FILE_COUNT_FIELD + 2, "the count and the link are neighbours");
    uint8_t fields[6];
    put_le16(fields, count);
    put_le32(fields + 2, next);
    patch_control_file(record + DIR_FILE_COUNT_FIELD, fields, sizeof fields);
}

void write_last_disk_flag(uint8_t flag) {
    patch_control_file(LAST_DISK_FLAG_OFFSET, &flag, 1);
}

// Patches part_flag and part_length of the FileRecord at file_record_offset:
// continued when the file goes on to the next disk, cut off when a full disk
// ended the set in its middle, the last part otherwise; the length is what
// this disk really holds of it.
void finish_file_record() {
    uint8_t flag = rs.copy.file_continues ? PART_CONTINUED : PART_LAST;
    if (rs.disk.disk_ended && target_ends_set()) flag = PART_CUT_OFF;
    uint8_t length[4];
    put_le32(length, rs.copy.disk_bytes_stored);
    patch_control_file(rs.records.file_record_offset + FILE_PART_FLAG_FIELD, &flag, 1);
    patch_control_file(rs.records.file_record_offset + FILE_PART_LENGTH_FIELD, length, sizeof length);
}

// True while a part of the entry being handled is counted as continued (on
// this disk as it ends, or on an earlier one) and its continuation is not
// counted yet: a set that ended here would hold a continued part without
// its continuation.
static bool continuation_pending() {
    return rs.copy.file_continues || (rs.records.file_part_number > 1 && rs.copy.source_open);
}

// Ends the set on the current disk at the end of the run: the final fields
// of the current entry's record, the count of this run's last
// DirectoryRecord on it (its link stays -1), and last of all the mark that
// makes it the set's last disk, so that every prefix of these patches leaves
// a disk that reads as it stands. Records of an earlier run are left alone.
// A fresh disk whose header was never written (the run ended while it was being
// started) gets a header of its own, so the set still ends on a disk that
// says so. A run that ends while a split file is half-way onto this disk
// leaves the set unfinished instead: it can only be read up to the last
// file that it holds whole.
void finish_archive_set() {
    const bool ends_set = !continuation_pending();
    if (rs.disk.control_file_size < CONTROL_HEADER_LENGTH) {
        // The old last disk of an appended set, reopened but not yet measured,
        // holds nothing of this run and still ends its set as it did.
        if (rs.disk.control_file_size == 0 && !(rs.opt.append && rs.disk.first_disk)) {
            uint8_t* header = build_control_header(ends_set ? LAST_DISK : 0);
            rs.disk.control_file_size += write_sync(rs.disk.control_handle, CONTROL_HEADER_LENGTH, header);
            std::free(header);
        }
        return;
    }
    if (rs.records.file_record_on_disk) finish_file_record();
    if (rs.records.dir_record_on_disk) write_directory_count();
    if (ends_set) write_last_disk_flag(LAST_DISK);
}
