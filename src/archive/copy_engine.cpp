// The copy engine: one selected entry at a time goes from the source into the
// current target disk. Two data buffers alternate, so that reading the next
// block overlaps the asynchronous write of the one before; free space is
// asked before every write, and a block that does not fit on a diskette is
// split across the disk change.
#include "archive/copy_engine.h"

#include <cstring>

#include "archive/archive_format.h"
#include "archive/eas.h"
#include "archive/records.h"
#include "archive/target_disks.h"
#include "core/ending.h"
#include "core/message_numbers.h"
#include "core/run_state.h"
#include "log/log.h"
#include "msg/display.h"
#include "source/select.h"
#include "sys/sys.h"
#include "transfer/transfer.h"

// A source file that another process holds gets this many attempts, with a
// pause after each failed one.
constexpr int OPEN_ATTEMPTS = 5;
constexpr uint32_t OPEN_RETRY_PAUSE_MS = 1000;

// disk_index of the 255th disk: the disk number is one byte, so a set ends
// there whatever the target.
constexpr uint8_t LAST_DISK_INDEX = 254;

// Host address of offset 0 of a buffer segment.
static uint8_t* segment(uint16_t selector) {
    return sys_segment_address(selector);
}

bool target_ends_set() {
    return !rs.opt.target_removable || rs.disk.disk_index >= LAST_DISK_INDEX;
}

// Counts n bytes just sent to the data file; file bytes also count for the
// current file on this disk and on all disks.
static void note_stored(uint16_t n, bool counted) {
    if (counted) {
        rs.copy.disk_bytes_stored += n;
        rs.copy.file_bytes_stored += n;
    }
    rs.disk.data_file_size += n;
}

// Allocates one segment of rs.copy.buffer_size bytes into *segment; true when
// the platform gave one.
bool alloc_buffer_segment(uint16_t* segment) {
    *segment = sys_alloc_segment(rs.copy.buffer_size, 0);
    if (rs.last_result != 0) {
        *segment = 0;
        return false;
    }
    return true;
}

// Segments already had when one fails are freed by the clean-up, which
// frees all four fields.
void alloc_copy_buffers() {
    if (!alloc_buffer_segment(&rs.copy.buffer_seg_a)) fatal_error(MSG_NO_STORAGE);
    if (!alloc_buffer_segment(&rs.copy.buffer_seg_b)) fatal_error(MSG_NO_STORAGE);
    if (!alloc_buffer_segment(&rs.copy.dir_ea_seg)) fatal_error(MSG_NO_STORAGE);
    if (!alloc_buffer_segment(&rs.copy.file_ea_seg)) fatal_error(MSG_NO_STORAGE);

    rs.copy.dir_ea_query.result = sys_far_address(rs.copy.dir_ea_seg, 0);
    rs.copy.file_ea_query.result = sys_far_address(rs.copy.file_ea_seg, 0);
    rs.copy.current_buffer_seg = rs.copy.buffer_seg_a;
}

// Writes the current file's list into the data file ahead of its data, at
// the place its FileRecord reserved. A list is never split: when it does not
// fit, write_data moves all of it to the next disk, whose FileRecord has
// reserved it there. The buffer switch of the write is undone, so the two
// data buffers keep alternating.
static void write_file_list() {
    const uint32_t list = ea_list_size(EA_FILE_BUFFER);
    const uint16_t data_buffer = rs.copy.current_buffer_seg;
    rs.copy.ea_write = true;
    rs.copy.current_buffer_seg = rs.copy.file_ea_seg;
    write_data(uint16_t(list), false);
    rs.disk.data_file_size -= list;
    rs.copy.current_buffer_seg = data_buffer;
    rs.copy.file_has_eas = false;
    rs.copy.file_list_on_disk = true;
}

// Opens the entry in found_entry by its bare name (the walk keeps its
// directory current), captures its extended attributes and writes its
// FileRecord; an empty-directory entry only gets its DirectoryRecord. A
// file that cannot be opened in five attempts one second apart is listed
// with exit code 2 and gets no record. Every entry is listed and logged.
void open_source_file() {
    // The previous file's last write may still be under way: this file's
    // open overlaps it, and the previous file is settled before anything of
    // this one is stored or read.
    uint16_t handle = 0;
    uint16_t opened = NO_ERROR;
    if (!rs.walk.no_file_found_in_dir) {
        handle = sys_open(rs.walk.found_entry.name, OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
        opened = rs.last_result;
    }
    settle_stored_file();

    rs.copy.source_open = false;
    rs.copy.file_continues = false;
    rs.copy.file_has_eas = false;
    rs.records.file_part_number = 1;
    rs.copy.disk_bytes_stored = 0;
    rs.copy.file_bytes_stored = 0;
    rs.records.file_record_on_disk = false;
    rs.copy.file_list_on_disk = false;

    for (int tries = 0;;) {
        set_exit_code(EXIT_NORMAL);
        if (rs.walk.no_file_found_in_dir) {
            write_file_record();
            break;
        }
        if (tries != 0) {
            handle = sys_open(rs.walk.found_entry.name, OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
            opened = rs.last_result;
        }
        if (opened != NO_ERROR) {
            sys_sleep(OPEN_RETRY_PAUSE_MS);
            if (++tries == OPEN_ATTEMPTS) {
                set_exit_code(EXIT_NOT_ALL_COPIED);
                break;
            }
            continue;
        }
        rs.copy.source_handle = handle;
        rs.copy.source_open = true;

        // The file buffer may still be the source of the last write.
        wait_write_sem();
        set_ea_list_size(EA_FILE_BUFFER, 0);
        query_eas(rs.walk.found_entry.name, EA_FILE_BUFFER);
        if (rs.last_result != NO_ERROR) {
            // Whatever a failed query left in the buffer is not a list.
            set_exit_code(EXIT_NOT_ALL_COPIED);
            set_ea_list_size(EA_FILE_BUFFER, 0);
        }
        if (ea_list_size(EA_FILE_BUFFER) > EA_LIST_EMPTY) rs.copy.file_has_eas = true;
        write_file_record();
        break;
    }
    list_entry();
}

// Copies the open source file into the data file: its list first, then its
// bytes in blocks of up to 65535, each read into the buffer that is not being
// written and sent asynchronously once the previous write has completed.
//
// The file is copied at the size its FileRecord gives, since every part's
// length and every later offset rest on it. A file that grows meanwhile is
// stored as it was listed; one that shrinks is made up to its size with zero
// bytes. Either, and one rewritten in place, keeps its archive bit and is
// reported as not backed up, so the next run takes it again. The archive bit
// of a file goes only once its last block is known to be on the disk.
void copy_file_data() {
    rs.copy.disk_bytes_stored = 0;
    rs.copy.file_bytes_stored = 0;
    if (!rs.copy.source_open) return;
    if (rs.copy.file_has_eas) write_file_list();

    uint32_t remaining = rs.walk.found_entry.file_size;
    bool whole = true;
    while (remaining != 0) {
        const uint16_t want = remaining < BUFFER_SIZE ? uint16_t(remaining) : BUFFER_SIZE;
        uint16_t n = read_source(rs.copy.source_handle, want, segment(rs.copy.current_buffer_seg));
        if (n < want) {
            whole = false;
            const uint16_t missing = uint16_t(want - n);
            memset(segment(rs.copy.current_buffer_seg) + n, 0, missing);
            n = want;
        }
        await_data_write();
        write_data(n, true);
        remaining -= n;
        if (!whole) break;
    }
    while (remaining != 0) {
        const uint16_t n = remaining < BUFFER_SIZE ? uint16_t(remaining) : BUFFER_SIZE;
        memset(segment(rs.copy.current_buffer_seg), 0, n);
        await_data_write();
        write_data(n, true);
        remaining -= n;
    }

    // A file that was changed while it was copied (or between its listing
    // and its opening) is not what the set holds: it keeps its archive bit.
    if (sys_query_file_changed(rs.copy.source_handle, rs.walk.found_entry.file_size) != 0) whole = false;

    // A small file's only write goes on while the walk looks for the next
    // entry and opens it; the file is settled then (settle_stored_file). It
    // stays open until then: a split file's continuation is not counted yet,
    // and a set that ended meanwhile must not read as finished. A file that
    // keeps its bit is settled now, so its message comes where it always has.
    rs.copy.stored_file_pending = true;
    rs.copy.stored_file_whole = whole;
    rs.copy.stored_file_archived = (rs.walk.found_entry.attributes & ATTR_ARCHIVE) != 0;
    std::memcpy(rs.copy.stored_file_name, rs.walk.found_entry.name, sizeof rs.copy.stored_file_name);
    if (!whole) settle_stored_file();
}

// Settles the file whose last data write copy_file_data left under way:
// waits for the write (a failed one ends the run with 2095, and the file is
// not counted), closes the file, counts the file in its directory's record on the disk and
// only then clears its archive bit. However the run ends from here on, a
// file whose bit is clear is one a reader finds whole. The walk's current
// directory is still the file's own.
void settle_stored_file() {
    if (!rs.copy.stored_file_pending) return;
    rs.copy.stored_file_pending = false;
    await_data_write();
    sys_close(rs.copy.source_handle);
    rs.copy.source_open = false;
    rs.records.dir_file_count += 1;
    if (rs.records.dir_record_on_disk) write_directory_count();
    if (rs.copy.stored_file_whole) {
        // A bit the search found clear is clear already, with the stamp of
        // the file as it is: clearing it again would store what is there.
        // Should the file have changed since, its bit stays set and the
        // next run takes it again.
        if (rs.copy.stored_file_archived) clear_archive_bit(rs.copy.stored_file_name);
    } else {
        set_exit_code(EXIT_NOT_ALL_COPIED);
        show_message(MSG_NEW_LINE);
        show_message(MSG_CANNOT_BACK_UP_NOW);
    }
}

// Writes length bytes from current_buffer_seg to the data file, through the
// writer thread unless the file's data fits one block; file bytes are
// counted for the current file when counted is set. When they do not
// fit, what fits is written synchronously (an extended-attribute list is
// never split: all of it moves on), the disk is ended and the next one
// prepared, and the rest is tried again there, as often as it takes. A file
// whose list went to the ended disk and none of its data starts again as
// part 1 on the new disk, and its list is written there again ahead of it.
void write_data(uint16_t length, bool counted) {
    uint16_t start = 0;
    for (;;) {
        const uint32_t free = query_free_space();
        if (length <= free) break;
        if (!rs.copy.ea_write) {
            const uint16_t n =
                write_sync(rs.disk.data_handle, uint16_t(free), segment(rs.copy.current_buffer_seg) + start);
            note_stored(n, counted);
            length = uint16_t(length - n);
            start = uint16_t(start + n);
        }
        const bool list_write = rs.copy.ea_write;
        end_target_disk(END_DATA_DID_NOT_FIT);
        next_target_disk();
        if (!list_write && rs.copy.file_has_eas) write_file_list();
    }
    // A file whose data fits one block is written here and now, its list
    // too: handing a single block to the writer and waiting for it at the
    // next file costs more than the write itself, and where both share one
    // processor each hand-off waits for the scheduler. Its buffer is free
    // again at once.
    if (rs.walk.found_entry.file_size <= BUFFER_SIZE) {
        write_sync(rs.disk.data_handle, length, segment(rs.copy.current_buffer_seg) + start);
    } else {
        write_async(rs.disk.data_handle, length, segment(rs.copy.current_buffer_seg) + start);
        // The buffer just given is being written; the next read fills the other.
        if (length != 0)
            rs.copy.current_buffer_seg =
                rs.copy.current_buffer_seg == rs.copy.buffer_seg_a ? rs.copy.buffer_seg_b : rs.copy.buffer_seg_a;
    }
    note_stored(length, counted);
    rs.copy.ea_write = false;
}

// Writes one record of the control file. A record that does not fit ends the
// disk instead; the next disk then receives the header, the current
// directory's record and the current entry's record, this one among them.
void write_control_record(const void* record, uint16_t length) {
    if (length > query_free_space()) {
        end_target_disk(END_RECORD_DID_NOT_FIT);
        next_target_disk();
        return;
    }
    rs.disk.control_file_size += write_sync(rs.disk.control_handle, length, record);
}

// Ends the current disk because a record or data did not fit: writes the
// fields whose values are now known, closes both files, makes them read-only
// and labels a diskette, and closes a log kept on the target. A diskette is
// then followed by next_target_disk (the caller's call). A fixed disk, or the
// 255th diskette, ends the set instead: it is marked as the last disk, the
// file being copied keeps what fitted as a cut-off part, and the run ends.
void end_target_disk(EndDiskCase which) {
    const bool set_ends = target_ends_set();
    rs.disk.disk_ended = true;
    if (which == END_RECORD_DID_NOT_FIT) {
        // The last complete DirectoryRecord gets its count and ends the chain.
        // A disk on which this run has written none (the old last disk of an
        // appended set) has nothing of this run to close.
        if (rs.records.dir_record_on_disk)
            patch_directory_count_and_link(rs.records.last_dir_record_offset, rs.records.dir_file_count,
                                           NO_NEXT_RECORD);
    } else {
        // The part's flag and length come before the count that makes it
        // part of the set, so no prefix of these patches counts a record
        // that claims bytes the data file does not hold.
        if (rs.copy.disk_bytes_stored != 0) {
            rs.copy.file_continues = true;
        } else if (!rs.copy.ea_write && rs.copy.file_bytes_stored == 0 && rs.copy.file_list_on_disk) {
            rs.copy.file_has_eas = true;
        }
        if (rs.records.file_record_on_disk) finish_file_record();
        if (rs.copy.disk_bytes_stored != 0) rs.records.dir_file_count += 1;
        if (rs.records.dir_file_count > 0 && rs.records.dir_record_on_disk)
            close_directory_record(rs.records.dir_file_count);
    }
    if (set_ends)
        write_last_disk_flag(LAST_DISK);
    else if (rs.opt.append && rs.disk.first_disk)
        write_last_disk_flag(0);  // the old last disk now has successors

    // Nothing may still be on its way into the data file when it is closed,
    // and both files are on the medium before the next one is asked for.
    if (rs.disk.data_file_open && !async_write_succeeded()) {
        leave_target_alone();
        fail_write();
    }
    if (rs.disk.data_file_open) commit_disk_file(rs.disk.data_handle);
    if (rs.disk.control_file_open) commit_disk_file(rs.disk.control_handle);
    if (!close_disk_files()) {
        leave_target_alone();
        fail_write();
    }
    if (rs.copy.file_continues) rs.records.file_part_number += 1;
    mark_disk_files();
    close_log_on_target();
    rs.records.dir_record_on_disk = false;
    rs.records.file_record_on_disk = false;
    rs.copy.file_list_on_disk = false;

    if (set_ends) {
        show_message(MSG_NEW_LINE);
        if (!rs.opt.target_removable) {
            show_message(MSG_LAST_FILE_NOT_BACKED_UP);
            fatal_error(MSG_TARGET_HARD_DISK_FULL);
        }
        fatal_error(MSG_LAST_FILE_SHOWN_NOT_BACKED_UP);
    }
    rs.disk.disk_index += 1;
}
