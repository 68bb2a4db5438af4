// The transfer operations: every read of a source file and every write of a
// record, patch, listing line or log line goes through here, with the
// command's rule for its failure. They sit directly above the platform, so
// that every room can write without reaching into the copy engine.
//
// target_write_pending_or_failed tells the clean-up whether the target may still be
// touched. It is set while a write to the target (control file, data file, a
// log kept on the target) is being issued and stays set when that write
// fails, so that a medium in an unknown state is left alone. Writes to
// standard output or to a log elsewhere never touch it: a closed output pipe
// must not keep a sound set from being finished.
#include "transfer/transfer.h"

#include <cstring>

#include "core/ending.h"
#include "core/message_numbers.h"
#include "core/run_state.h"
#include "sys/sys.h"

// The line break of pseudo-message 106: CR LF on standard output. It is no
// write to the target, so it leaves target_write_pending_or_failed as a failing write
// before it left it.
void write_line_break() {
    const bool target_write = rs.transfer.target_write_pending_or_failed;
    write_sync(STDOUT_HANDLE, 2, rs.msg.crlf_text);
    rs.transfer.target_write_pending_or_failed = target_write;
}

// The control file or the data file of the current disk.
static bool is_disk_file(uint16_t handle) {
    return (rs.disk.control_file_open && handle == rs.disk.control_handle) ||
           (rs.disk.data_file_open && handle == rs.disk.data_handle);
}

// A handle whose writes change the target medium.
static bool writes_to_target(uint16_t handle) {
    return is_disk_file(handle) || (rs.log.on_target && rs.log.file_open && handle == rs.log.handle);
}

// Shows the line break of a failure path without disturbing
// target_write_pending_or_failed: the flag that a failing write left set must still be
// set when the clean-up looks at it.
static void show_failure_line_break() {
    const bool in_progress = rs.transfer.target_write_pending_or_failed;
    rs.transfer.failure_line_break = true;
    write_line_break();
    rs.transfer.failure_line_break = false;
    rs.transfer.target_write_pending_or_failed = in_progress;
}

// A write has failed: a line break, then the fatal message. Never returns.
void fail_write() {
    show_failure_line_break();
    fatal_error(MSG_DISK_WRITE_ERROR);
}

// No asynchronous write is outstanding at the start of a run.
void start_transfer() {
    sys_sem_clear(&rs.transfer.write_sem);
}

// From here on the clean-up leaves the target exactly as it stands.
void leave_target_alone() {
    rs.transfer.target_write_pending_or_failed = true;
}

// Waits until no asynchronous write is outstanding. A wait that comes back
// with an error while the write is still under way is simply repeated; one
// that errs after the write has finished has nothing left to wait for.
//
// Ctrl+Break can be delivered at the very start of issuing a write, when the
// semaphore is already owned for it but nothing was sent: no completion will
// ever clear it then, and the handler's own line break must not wait for it.
void wait_write_sem() {
    if (!rs.transfer.write_outstanding) {
        if (rs.transfer.write_sem.value.load() != 0) sys_sem_clear(&rs.transfer.write_sem);
        return;
    }
    sys_sem_wait(&rs.transfer.write_sem, SEM_WAIT_FOREVER);
    while (rs.last_result != NO_ERROR && rs.transfer.write_sem.value.load() != 0)
        sys_sem_wait(&rs.transfer.write_sem, SEM_WAIT_FOREVER);
    rs.transfer.write_outstanding = false;
}

// The clean-up's last look at the data file: waits for the asynchronous
// write that may still be outstanding and tells whether it, or the last
// one, failed or fell short. A failure is consumed here, so it is reported
// once. A wait that itself fails leaves the write's fate unknown, which
// counts as failed; unlike the waits of a running copy it is not repeated,
// since nothing is written after it.
bool last_async_write_failed() {
    sys_sem_wait(&rs.transfer.write_sem, SEM_WAIT_FOREVER);
    if (rs.last_result != 0) return true;
    bool failed = rs.transfer.async_write_result != 0 || rs.transfer.async_write_count < rs.transfer.async_write_asked;
    rs.transfer.async_write_result = 0;
    rs.transfer.async_write_asked = rs.transfer.async_write_count;
    return failed;
}

// Waits for the outstanding asynchronous write and judges it: true when it
// wrote everything it was given. A failure is reported once only, so the
// result and the count asked are cleared with it.
bool async_write_succeeded() {
    wait_write_sem();
    if (rs.transfer.async_write_result == NO_ERROR && rs.transfer.async_write_count >= rs.transfer.async_write_asked)
        return true;
    rs.transfer.async_write_result = NO_ERROR;
    rs.transfer.async_write_asked = 0;
    rs.transfer.async_write_count = 0;
    return false;
}

// The waits of the copy loop and of a directory's list: a failed write ends
// the run, and target_write_pending_or_failed stays as it is (clear), so the clean-up
// still finishes the set with every file that was stored whole.
void await_data_write() {
    if (!async_write_succeeded()) fail_write();
}

// Commits one file of the current disk, and its directory entry, to the
// medium. A diskette may be pulled as soon as the next one is asked for, and
// a finished run is believed: what the records say must be on the medium by
// then. A commit that fails is a write error like any other.
void commit_disk_file(uint16_t handle) {
    rs.transfer.target_write_pending_or_failed = true;
    if (!async_write_succeeded()) fail_write();
    sys_commit(handle);
    if (rs.last_result != NO_ERROR) fail_write();
    rs.transfer.target_write_pending_or_failed = false;
}

// Patches length bytes of the current control file at offset, leaving its
// position at the end where the next record goes. Every later field of a
// record is written this way; a patch that fails or falls short is a write
// error, and the target is left as it is.
void patch_control_file(uint32_t offset, const void* bytes, uint16_t length) {
    rs.transfer.target_write_pending_or_failed = true;
    if (!async_write_succeeded()) fail_write();
    const uint16_t n = sys_write_at(rs.disk.control_handle, offset, bytes, length);
    if (rs.last_result != NO_ERROR || n != length) fail_write();
    rs.transfer.target_write_pending_or_failed = false;
}

// Free bytes on the target drive, and in *unit (when given) the bytes of one
// allocation unit, at least 1. Offsets in the format are 32-bit, so the
// answer never exceeds what the data file can still grow by: a data file
// about to pass 0xFFFFFFFF bytes finds its disk full.
uint32_t query_free_space_and_unit(uint32_t* unit) {
    FsAllocation allocation;
    memset(&allocation, 0, sizeof allocation);
    sys_query_fs_info(uint16_t(rs.opt.target_drive[0] - 64), FS_INFO_ALLOCATION, &allocation, sizeof allocation);
    // Without the answer no write can be fitted to the disk: the target is
    // in an unknown state, as after a failed write.
    if (rs.last_result != NO_ERROR) {
        rs.transfer.target_write_pending_or_failed = true;
        fail_write();
    }
    const uint64_t unit_bytes = uint64_t(allocation.bytes_per_sector) * allocation.sectors_per_unit;
    uint64_t free = 0;
    if (unit_bytes != 0) {
        const uint64_t units = allocation.available_units;
        free = units > UINT32_MAX / unit_bytes ? UINT32_MAX : unit_bytes * units;
    }
    const uint32_t room = UINT32_MAX - rs.disk.data_file_size;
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
// A failed asynchronous write found by the wait leaves target_write_pending_or_failed set:
// the data file on the target is not what the records say.
uint16_t write_sync(uint16_t handle, uint16_t count, const void* buffer) {
    const bool to_target = writes_to_target(handle);
    const bool disk_file = is_disk_file(handle);
    if (to_target) rs.transfer.target_write_pending_or_failed = true;
    if (!async_write_succeeded()) {
        rs.transfer.target_write_pending_or_failed = true;
        fail_write();
    }
    uint16_t n = 0;
    if (count != 0) {
        n = sys_write(handle, buffer, count);
        if (rs.last_result != NO_ERROR || (disk_file && n != count)) {
            // The line break of a failure path cannot be written either.
            if (rs.transfer.failure_line_break || (handle == STDOUT_HANDLE && buffer == rs.msg.crlf_text))
                fatal_error(MSG_DISK_WRITE_ERROR);
            fail_write();
        }
    }
    if (to_target) rs.transfer.target_write_pending_or_failed = false;
    return n;
}

// Issues one asynchronous write to the data file. The buffer given is
// being written until the write is waited for; the copy engine fills its
// other buffer meanwhile. Whoever issues it has waited for the previous
// one; the wait here only makes sure that never more than one is
// outstanding.
void write_async(uint16_t handle, uint16_t count, const void* buffer) {
    rs.transfer.target_write_pending_or_failed = true;
    if (count == 0) {
        rs.transfer.target_write_pending_or_failed = false;
        return;
    }
    if (!async_write_succeeded()) fail_write();
    rs.transfer.async_write_result = NO_ERROR;
    rs.transfer.async_write_count = 0;
    rs.transfer.async_write_asked = 0;
    sys_sem_set(&rs.transfer.write_sem);
    sys_write_async(handle, &rs.transfer.write_sem, &rs.transfer.async_write_result, buffer, count,
                    &rs.transfer.async_write_count);
    const uint16_t issued = rs.last_result;
    if (issued != NO_ERROR) {
        // Nothing is outstanding after all: the semaphore must not stay owned,
        // or the line break below would wait for it forever.
        sys_sem_clear(&rs.transfer.write_sem);
        fail_write();
    }
    // Only the waits read these, and only once the write has been issued.
    rs.transfer.async_write_asked = count;
    rs.transfer.write_outstanding = true;
    rs.transfer.target_write_pending_or_failed = false;
}

// Moves the file position. A failed seek on a file of the target leaves
// the next write to land in the wrong place: it is a write error.
uint32_t seek_file(uint16_t handle, uint16_t origin, int32_t distance) {
    const uint32_t at = sys_seek(handle, origin, distance);
    if (rs.last_result != NO_ERROR && writes_to_target(handle)) {
        rs.transfer.target_write_pending_or_failed = true;
        fail_write();
    }
    return at;
}
