// The copy engine: one selected entry at a time goes from the source into the
// current target disk. Two data buffers alternate, so that reading the next
// block overlaps the asynchronous write of the one before; free space is
// asked before every write, and a block that does not fit on a diskette is
// split across the disk change. Here too live the transfer operations through
// which every record, patch, listing line and log line is written.
//
// write_in_progress tells the clean-up whether the target may still be
// touched. It is set while a write to the target (control file, data file, a
// log kept on the target) is being issued and stays set when that write
// fails, so that a medium in an unknown state is left alone. Writes to
// standard output or to a log elsewhere never touch it: a closed output pipe
// must not keep a sound set from being finished.
#include "archive/copy_engine.h"

#include <cstring>

#include "archive/archive_format.h"
#include "archive/eas.h"
#include "archive/records.h"
#include "archive/target_disks.h"
#include "log/log.h"
#include "msg/display.h"
#include "msg/message_numbers.h"
#include "run/run.h"
#include "run/run_state.h"
#include "source/select.h"
#include "sys/sys.h"

// Exit code of an entry that was not copied in full.
constexpr uint16_t EXIT_FILE_NOT_COPIED = 2;

// A source file that another process holds gets this many attempts, with a
// pause after each failed one.
constexpr int OPEN_ATTEMPTS = 5;
constexpr uint32_t OPEN_RETRY_PAUSE_MS = 1000;

// disk_index of the 255th disk: the disk number is one byte, so a set ends
// there whatever the target.
constexpr uint8_t LAST_DISK_INDEX = 254;

// The current file's list was written into the current disk's data file.
static bool file_list_on_disk;
// An asynchronous write has been issued and no wait has yet seen it end.
static bool write_outstanding;
// A line break is being shown on a failure path; if it fails in turn, the
// run ends without trying another one.
static bool failure_line_break;

// Host address of offset 0 of a buffer segment.
static uint8_t* segment(uint16_t selector) {
    return sys_segment_address(selector);
}

// The control file or the data file of the current disk.
static bool is_disk_file(uint16_t handle) {
    return (rs.control_file_open && handle == rs.control_handle) || (rs.data_file_open && handle == rs.data_handle);
}

// A handle whose writes change the target medium.
static bool writes_to_target(uint16_t handle) {
    return is_disk_file(handle) || (rs.log_on_target && rs.log_file_open && handle == rs.log_handle);
}

// Shows the line break of a failure path without disturbing
// write_in_progress: the flag that a failing write left set must still be
// set when the clean-up looks at it.
static void show_failure_line_break() {
    const uint8_t in_progress = rs.write_in_progress;
    failure_line_break = true;
    show_message(MSG_NEW_LINE);
    failure_line_break = false;
    rs.write_in_progress = in_progress;
}

// A write has failed: a line break, then the fatal message. Never returns.
[[noreturn]] static void fail_write() {
    show_failure_line_break();
    fatal_error(MSG_DISK_WRITE_ERROR);
}

// Waits until no asynchronous write is outstanding. A wait that comes back
// with an error while the write is still under way is simply repeated; one
// that errs after the write has finished has nothing left to wait for.
//
// Ctrl+Break can be delivered at the very start of issuing a write, when the
// semaphore is already owned for it but nothing was sent: no completion will
// ever clear it then, and the handler's own line break must not wait for it.
static void wait_write_sem() {
    if (!write_outstanding) {
        if (rs.write_sem.value.load() != 0) sys_sem_clear(&rs.write_sem);
        return;
    }
    sys_sem_wait(&rs.write_sem, SEM_WAIT_FOREVER);
    while (rs.last_result != NO_ERROR && rs.write_sem.value.load() != 0) sys_sem_wait(&rs.write_sem, SEM_WAIT_FOREVER);
    write_outstanding = false;
}

// Waits for the outstanding asynchronous write and judges it: true when it
// wrote everything it was given. A failure is reported once only, so the
// result and the count asked are cleared with it.
static bool async_write_succeeded() {
    wait_write_sem();
    if (rs.async_write_result == NO_ERROR && rs.async_write_count >= rs.async_write_asked) return true;
    rs.async_write_result = NO_ERROR;
    rs.async_write_asked = 0;
    rs.async_write_count = 0;
    return false;
}

// The waits of the copy loop and of a directory's list: a failed write ends
// the run, and write_in_progress stays as it is (clear), so the clean-up
// still finishes the set with every file that was stored whole.
void await_data_write() {
    if (!async_write_succeeded()) fail_write();
}

bool target_ends_set() {
    return !rs.target_removable || rs.disk_index >= LAST_DISK_INDEX;
}

// Counts n bytes just sent to the data file; file bytes also count for the
// current file on this disk and on all disks.
static void note_stored(uint16_t n, bool counted) {
    if (counted) {
        rs.disk_bytes_stored += n;
        rs.file_bytes_stored += n;
    }
    rs.data_file_size += n;
}

// Writes the current file's list into the data file ahead of its data, at
// the place its FileRecord reserved. A list is never split: when it does not
// fit, write_data moves all of it to the next disk, whose FileRecord has
// reserved it there. The buffer switch of the write is undone, so the two
// data buffers keep alternating.
static void write_file_list() {
    const uint32_t list = ea_list_size(EA_FILE_BUFFER);
    const uint16_t data_buffer = rs.current_buffer_seg;
    rs.ea_write = 1;
    rs.current_buffer_seg = rs.file_ea_seg;
    write_data(uint16_t(list), false);
    rs.data_file_size -= list;
    rs.current_buffer_seg = data_buffer;
    rs.file_has_eas = 0;
    file_list_on_disk = true;
}

// Opens the entry in found_entry by its bare name (the walk keeps its
// directory current), captures its extended attributes and writes its
// FileRecord; an empty-directory entry only gets its DirectoryRecord. A
// file that cannot be opened in five attempts one second apart is listed
// with exit code 2 and gets no record. Every entry is listed and logged.
void open_source_file() {
    rs.source_open = 0;
    rs.file_continues = 0;
    rs.file_has_eas = 0;
    rs.file_part_number = 1;
    rs.disk_bytes_stored = 0;
    rs.file_bytes_stored = 0;
    rs.file_record_on_disk = 0;
    file_list_on_disk = false;

    for (int tries = 0;;) {
        rs.exit_code = 0;
        if (rs.dir_has_no_files) {
            write_file_record();
            break;
        }
        const uint16_t handle = sys_open(rs.found_entry.name, OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
        if (rs.last_result != NO_ERROR) {
            sys_sleep(OPEN_RETRY_PAUSE_MS);
            if (++tries == OPEN_ATTEMPTS) {
                rs.exit_code = EXIT_FILE_NOT_COPIED;
                break;
            }
            continue;
        }
        rs.source_handle = handle;
        rs.source_open = 1;

        // The file buffer may still be the source of the last write.
        wait_write_sem();
        set_ea_list_size(EA_FILE_BUFFER, 0);
        query_eas(rs.found_entry.name, EA_FILE_BUFFER);
        if (rs.last_result != NO_ERROR) {
            // Whatever a failed query left in the buffer is not a list.
            rs.exit_code = EXIT_FILE_NOT_COPIED;
            set_ea_list_size(EA_FILE_BUFFER, 0);
        }
        if (ea_list_size(EA_FILE_BUFFER) > EA_LIST_EMPTY) rs.file_has_eas = 1;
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
    rs.disk_bytes_stored = 0;
    rs.file_bytes_stored = 0;
    if (!rs.source_open) return;
    if (rs.file_has_eas) write_file_list();

    uint32_t remaining = rs.found_entry.file_size;
    bool whole = true;
    while (remaining != 0) {
        const uint16_t want = remaining < BUFFER_SIZE ? uint16_t(remaining) : BUFFER_SIZE;
        uint16_t n = read_source(rs.source_handle, want, segment(rs.current_buffer_seg));
        if (n < want) {
            whole = false;
            const uint16_t missing = uint16_t(want - n);
            memset(segment(rs.current_buffer_seg) + n, 0, missing);
            n = want;
        }
        await_data_write();
        write_data(n, true);
        remaining -= n;
        if (!whole) break;
    }
    while (remaining != 0) {
        const uint16_t n = remaining < BUFFER_SIZE ? uint16_t(remaining) : BUFFER_SIZE;
        memset(segment(rs.current_buffer_seg), 0, n);
        await_data_write();
        write_data(n, true);
        remaining -= n;
    }
    await_data_write();

    // A file that was changed while it was copied (or between its listing
    // and its opening) is not what the set holds: it keeps its archive bit.
    if (sys_query_file_changed(rs.source_handle, rs.found_entry.file_size) != 0) whole = false;
    sys_close(rs.source_handle);
    rs.source_open = 0;
    // The count that makes the file part of the set reaches the disk before
    // its archive bit goes: however the run ends from here on, a file whose
    // bit is clear is one a reader finds whole.
    rs.dir_file_count += 1;
    if (rs.dir_record_on_disk) write_directory_count();
    if (whole) {
        clear_archive_bit(rs.found_entry.name);
    } else {
        rs.exit_code = EXIT_FILE_NOT_COPIED;
        show_message(MSG_NEW_LINE);
        show_message(MSG_CANNOT_BACK_UP_NOW);
    }
}

// Writes length bytes from current_buffer_seg to the data file; file bytes
// are counted for the current file when counted is set. When they do not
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
        if (!rs.ea_write) {
            const uint16_t n = write_sync(rs.data_handle, uint16_t(free), segment(rs.current_buffer_seg) + start);
            note_stored(n, counted);
            length = uint16_t(length - n);
            start = uint16_t(start + n);
        }
        const bool list_write = rs.ea_write;
        end_target_disk(END_DATA_DID_NOT_FIT);
        next_target_disk();
        if (!list_write && rs.file_has_eas) write_file_list();
    }
    write_async(rs.data_handle, length, segment(rs.current_buffer_seg) + start);
    note_stored(length, counted);
    rs.ea_write = 0;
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
    rs.control_file_size += write_sync(rs.control_handle, length, record);
}

// Writes last_disk_flag of the current control file.
static void write_last_disk_flag(uint8_t flag) {
    patch_control_file(LAST_DISK_FLAG_OFFSET, &flag, 1);
}

// Commits one file of the current disk, and its directory entry, to the
// medium. A diskette may be pulled as soon as the next one is asked for, and
// a finished run is believed: what the records say must be on the medium by
// then. A commit that fails is a write error like any other.
void commit_disk_file(uint16_t handle) {
    rs.write_in_progress = 1;
    if (!async_write_succeeded()) fail_write();
    sys_commit(handle);
    if (rs.last_result != NO_ERROR) fail_write();
    rs.write_in_progress = 0;
}

// Patches length bytes of the current control file at offset, leaving its
// position at the end where the next record goes. Every later field of a
// record is written this way; a patch that fails or falls short is a write
// error, and the target is left as it is.
void patch_control_file(uint32_t offset, const void* bytes, uint16_t length) {
    rs.write_in_progress = 1;
    if (!async_write_succeeded()) fail_write();
    const uint16_t n = sys_write_at(rs.control_handle, offset, bytes, length);
    if (rs.last_result != NO_ERROR || n != length) fail_write();
    rs.write_in_progress = 0;
}

// Ends the current disk because a record or data did not fit: writes the
// fields whose values are now known, closes both files, makes them read-only
// and labels a diskette, and closes a log kept on the target. A diskette is
// then followed by next_target_disk (the caller's call). A fixed disk, or the
// 255th diskette, ends the set instead: it is marked as the last disk, the
// file being copied keeps what fitted as a cut-off part, and the run ends.
void end_target_disk(EndDiskCase which) {
    const bool set_ends = target_ends_set();
    rs.disk_ended = 1;
    if (which == END_RECORD_DID_NOT_FIT) {
        // The last complete DirectoryRecord gets its count and ends the chain.
        // A disk on which this run has written none (the old last disk of an
        // appended set) has nothing of this run to close.
        if (rs.dir_record_on_disk) {
            uint8_t patch[6];
            put_u16(patch, rs.dir_file_count);
            put_u32(patch + 2, NO_NEXT_RECORD);
            patch_control_file(rs.last_dir_record_offset + DIR_FILE_COUNT_FIELD, patch, sizeof patch);
        }
    } else {
        // The part's flag and length come before the count that makes it
        // part of the set, so no prefix of these patches counts a record
        // that claims bytes the data file does not hold.
        if (rs.disk_bytes_stored != 0) {
            rs.file_continues = 1;
        } else if (!rs.ea_write && rs.file_bytes_stored == 0 && file_list_on_disk) {
            rs.file_has_eas = 1;
        }
        if (rs.file_record_on_disk) finish_file_record();
        if (rs.disk_bytes_stored != 0) rs.dir_file_count += 1;
        if (rs.dir_file_count > 0 && rs.dir_record_on_disk) close_directory_record(rs.dir_file_count);
    }
    if (set_ends)
        write_last_disk_flag(LAST_DISK);
    else if (rs.opt_append && rs.first_disk)
        write_last_disk_flag(0);  // the old last disk now has successors

    // Nothing may still be on its way into the data file when it is closed,
    // and both files are on the medium before the next one is asked for.
    if (rs.data_file_open && !async_write_succeeded()) {
        rs.write_in_progress = 1;
        fail_write();
    }
    if (rs.data_file_open) commit_disk_file(rs.data_handle);
    if (rs.control_file_open) commit_disk_file(rs.control_handle);
    if (!close_disk_files()) {
        rs.write_in_progress = 1;
        fail_write();
    }
    if (rs.file_continues) rs.file_part_number += 1;
    mark_disk_files();
    if (rs.log_on_target && rs.log_file_open) {
        sys_close(rs.log_handle);
        rs.log_file_open = 0;
    }
    rs.dir_record_on_disk = 0;
    rs.file_record_on_disk = 0;
    file_list_on_disk = false;

    if (set_ends) {
        show_message(MSG_NEW_LINE);
        if (!rs.target_removable) {
            show_message(MSG_LAST_FILE_NOT_BACKED_UP);
            fatal_error(MSG_TARGET_HARD_DISK_FULL);
        }
        fatal_error(MSG_LAST_FILE_SHOWN_NOT_BACKED_UP);
    }
    rs.disk_index += 1;
}

// Free bytes on the target drive, and in *unit (when given) the bytes of one
// allocation unit, at least 1. Offsets in the format are 32-bit, so the
// answer never exceeds what the data file can still grow by: a data file
// about to pass 0xFFFFFFFF bytes finds its disk full.
uint32_t query_free_space_and_unit(uint32_t* unit) {
    FsAllocation allocation;
    memset(&allocation, 0, sizeof allocation);
    sys_query_fs_info(uint16_t(rs.target_drive[0] - 64), FS_INFO_ALLOCATION, &allocation, sizeof allocation);
    // Without the answer no write can be fitted to the disk: the target is
    // in an unknown state, as after a failed write.
    if (rs.last_result != NO_ERROR) {
        rs.write_in_progress = 1;
        fail_write();
    }
    const uint64_t unit_bytes = uint64_t(allocation.bytes_per_sector) * allocation.sectors_per_unit;
    uint64_t free = 0;
    if (unit_bytes != 0) {
        const uint64_t units = allocation.available_units;
        free = units > UINT32_MAX / unit_bytes ? UINT32_MAX : unit_bytes * units;
    }
    const uint32_t room = UINT32_MAX - rs.data_file_size;
    if (free > room) free = room;
    if (unit) *unit = unit_bytes == 0 ? 1 : unit_bytes > UINT32_MAX ? UINT32_MAX : uint32_t(unit_bytes);
    return uint32_t(free);
}

// Free bytes on the target drive, asked anew for every write.
uint32_t query_free_space() {
    return query_free_space_and_unit(nullptr);
}

// Reads up to count bytes; a failed read ends the run with 2094.
uint16_t read_source(uint16_t handle, uint16_t count, void* buffer) {
    const uint16_t n = sys_read(handle, buffer, count);
    if (rs.last_result != NO_ERROR) {
        show_failure_line_break();
        fatal_error(MSG_DISK_READ_ERROR);
    }
    return n;
}

// Writes count bytes synchronously and returns the count written, after the
// outstanding asynchronous write has completed, so that nothing overtakes a
// pending data write. A failed write ends the run with 2095, as does a short
// one to the control or data file (a short log line is the log's to judge).
// A failed asynchronous write found by the wait leaves write_in_progress set:
// the data file on the target is not what the records say.
uint16_t write_sync(uint16_t handle, uint16_t count, const void* buffer) {
    const bool to_target = writes_to_target(handle);
    const bool disk_file = is_disk_file(handle);
    if (to_target) rs.write_in_progress = 1;
    if (!async_write_succeeded()) {
        rs.write_in_progress = 1;
        fail_write();
    }
    uint16_t n = 0;
    if (count != 0) {
        n = sys_write(handle, buffer, count);
        if (rs.last_result != NO_ERROR || (disk_file && n != count)) {
            // The line break of a failure path cannot be written either.
            if (failure_line_break || (handle == STDOUT_HANDLE && buffer == rs.crlf_text))
                fatal_error(MSG_DISK_WRITE_ERROR);
            fail_write();
        }
    }
    if (to_target) rs.write_in_progress = 0;
    return n;
}

// Issues one asynchronous write to the data file and switches the data
// buffers: the one just given is now being written, the other is filled
// next. Whoever issues it has waited for the previous one; the wait here only
// makes sure that never more than one is outstanding.
void write_async(uint16_t handle, uint16_t count, const void* buffer) {
    rs.write_in_progress = 1;
    if (count == 0) {
        rs.write_in_progress = 0;
        return;
    }
    if (!async_write_succeeded()) fail_write();
    rs.async_write_result = NO_ERROR;
    rs.async_write_count = 0;
    rs.async_write_asked = 0;
    sys_sem_set(&rs.write_sem);
    sys_write_async(handle, &rs.write_sem, &rs.async_write_result, buffer, count, &rs.async_write_count);
    const uint16_t issued = rs.last_result;
    rs.current_buffer_seg = rs.current_buffer_seg == rs.buffer_seg_a ? rs.buffer_seg_b : rs.buffer_seg_a;
    if (issued != NO_ERROR) {
        // Nothing is outstanding after all: the semaphore must not stay owned,
        // or the line break below would wait for it forever.
        sys_sem_clear(&rs.write_sem);
        fail_write();
    }
    // Only the waits read these, and only once the write has been issued.
    rs.async_write_asked = count;
    write_outstanding = true;
    rs.write_in_progress = 0;
}

// Moves the file position. A failed seek on a file of the target leaves
// the next write to land in the wrong place: it is a write error.
uint32_t seek_file(uint16_t handle, uint16_t origin, int32_t distance) {
    const uint32_t at = sys_seek(handle, origin, distance);
    if (rs.last_result != NO_ERROR && writes_to_target(handle)) {
        rs.write_in_progress = 1;
        fail_write();
    }
    return at;
}
