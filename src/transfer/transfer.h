// The transfer operations: reads, writes, seeks, patches, commits and the
// free-space queries of the target, each with the command's failure rule.
#ifndef VELDAR_TRANSFER_TRANSFER_H
#define VELDAR_TRANSFER_TRANSFER_H

#include <cstdint>

// Reads up to count bytes of handle into buffer and returns the count read
// (short at the end of the file). A failed read shows a line break and ends
// the run with 2094.
uint16_t read_source(uint16_t handle, uint16_t count, void* buffer);
// Writes count bytes synchronously, after the outstanding asynchronous write
// has completed, and returns the count written. A failed write ends the run
// with 2095, as does a short one to the control or data file (a short log
// line is the log's to judge). target_write_pending_or_failed is set while a write to the
// target is issued and stays set when it fails.
uint16_t write_sync(uint16_t handle, uint16_t count, const void* buffer);
// Issues one asynchronous write of count bytes to handle (the data file);
// buffer stays in use until the write is waited for. An earlier write that
// failed, or an issue that fails, ends the run with 2095; count 0 issues
// nothing.
void write_async(uint16_t handle, uint16_t count, const void* buffer);
// Moves the position of handle and returns the new one. A failed seek on a
// file of the target ends the run with 2095; elsewhere last_result tells.
uint32_t seek_file(uint16_t handle, uint16_t origin, int32_t distance);
// Waits for the outstanding asynchronous data-file write; one that failed or
// wrote fewer bytes than it was given ends the run with 2095.
void await_data_write();
// Waits until no asynchronous write is outstanding, without judging it.
void wait_write_sem();
// Waits for the outstanding asynchronous write; true when it wrote all it was
// given. A failure is consumed: the next call sees none.
bool async_write_succeeded();
// The clean-up's wait for the last asynchronous write: true when it, or the
// one before, failed or fell short, or the wait failed. A failure is
// consumed: the next call sees none.
bool last_async_write_failed();
// Clears the write semaphore: no write is outstanding at the start of a run.
void start_transfer();
// Sets target_write_pending_or_failed for good: the target may hold what
// the run cannot vouch for, and the clean-up leaves it as it stands.
void leave_target_alone();
// A write to the target has failed: a line break, then 2095. Never returns.
[[noreturn]] void fail_write();
// Writes CR LF to standard output, leaving target_write_pending_or_failed as it was.
void write_line_break();
// Free bytes on the target drive, asked anew for every write; never more
// than the data file can still grow by. A failed query ends the run with
// 2095 and leaves target_write_pending_or_failed set.
uint32_t query_free_space();
// query_free_space, also giving the bytes of one allocation unit in *unit
// (when unit is not null), at least 1.
uint32_t query_free_space_and_unit(uint32_t* unit);
// Writes length bytes at offset of the current control file (a patch of a
// field written before its value was known), leaving the file position
// where it was; a failed or short patch ends the run with 2095.
void patch_control_file(uint32_t offset, const void* bytes, uint16_t length);
// Commits a file of the current disk to the medium after the outstanding
// asynchronous write; a failure of either ends the run with 2095.
void commit_disk_file(uint16_t handle);

#endif
