// The fs sub-room of the platform: files, searches, attributes and
// extended attributes on the media below, the handle table and the writer
// thread. Included by the platform's sub-rooms above it only.
#ifndef VELDAR_SYS_FS_FS_H
#define VELDAR_SYS_FS_FS_H

#include <cstdint>
#include <string>
#include <vector>

#include "sys/media/media.h"

// ---------------------------------------------------------------------------
// Handles (files.cpp): the host descriptor behind a handle (0, 1, 2 are the
// standard handles), or -1.
int handle_fd(uint16_t handle);
// True when handle is a file open on a medium served by a record (media.h),
// which has no host descriptor of its own.
bool handle_on_record(uint16_t handle);

// ---------------------------------------------------------------------------
// Files (files.cpp) beyond handle_fd.

// Closes every handle above the standard ones and forgets the sharing table.
void files_reset();
// True when one of the platform's handles has the host file (st_dev, st_ino) open.
bool files_is_open(uint64_t dev, uint64_t ino);
// The host descriptor of one of the platform's handles on the host file
// (st_dev, st_ino), or -1 when none has it open.
int files_open_fd(uint64_t dev, uint64_t ino);
// The host descriptor of a handle open for reading only on drive under the
// path whose components below the root are names, exactly as on disk, on
// the medium whose root is medium_root ("" for a drive other than a
// diskette); -1 when there is none. A call on that path made while the file
// is open takes the file the open found (see query_all_eas).
int files_fd_opened_as(uint16_t drive, const std::vector<std::string>& names, const std::string& medium_root);
// The stamp of the host file dev/ino taken when it was last opened for
// reading (still open, or among those closed lately); false when there is none.
bool files_open_stamp(uint64_t dev, uint64_t ino, OpenStamp* stamp);
// Writes count bytes at the handle's position (as sys_write's work, also on the
// writer thread): fits the write to the medium, loops short host writes, turns
// ENOSPC into a short count. *written receives the bytes written.
uint16_t handle_write(uint16_t handle, const void* buffer, uint32_t count, uint32_t* written);
// The same at offset (a positional write that leaves the handle's position
// alone); offset -1 writes at the position.
uint16_t handle_write_at(uint16_t handle, int64_t offset, const void* buffer, uint32_t count, uint32_t* written);
// Hands a held tail (files.cpp) to the host before the operation op, unless
// op is one of the calls of a copy that the held bytes cannot matter to.
// Main thread, from the call's frame.
void files_settle_held(const char* op);
// Bytes held back for a file on the host file system fsid (statvfs's
// f_fsid): written as far as the program knows, not yet on the host.
uint64_t files_held_bytes(uint64_t fsid);
// Occupies a closed host descriptor 0, 1 or 2 with /dev/null and remembers it
// as closed; called first thing at start, before anything opens a file.
void files_guard_standard();
// Emulated path of a handle's file ("" for standard handles).
std::string handle_path(uint16_t handle);
// Drive number of a handle's file (0 for standard handles and unknown handles).
uint16_t handle_drive(uint16_t handle);
// True when handle is a host file on a fixed drive (no diskette, record,
// stream or whole drive), whose writes go to the host's page cache.
bool handle_on_fixed_file(uint16_t handle);
// True when handle is a whole-drive open; *drive receives its drive.
bool handle_whole_drive(uint16_t handle, uint16_t* drive);
// What a write to handle gets before any byte moves: 6 unknown handle, 5 not
// open for writing, 21 after an eject, 19 when its diskette has been
// write-protected since the open; 0 when the write may go ahead.
uint16_t handle_write_refusal(uint16_t handle);

// ---------------------------------------------------------------------------
// Searches (find.cpp).
// Ends every open search.
void find_reset();
// Writes the count of the entries searches have named as ones a set cannot
// hold, if any, to standard error, and forgets them. Called as the program
// ends.
void find_report_passed_over();

// ---------------------------------------------------------------------------
// Asynchronous writes (async_write.cpp).
// Waits until no asynchronous write is outstanding on handle, or on any
// handle when handle is 0xFFFF (and then no writeback start either).
void async_write_drain(uint16_t handle);
// Waits until no writeback start handed to the writer is under way on
// handle: before its descriptor is closed.
void async_write_back_drain(uint16_t handle);
// Starts the host's writeback of len bytes of fd from from (the descriptor
// of handle), on the writer thread where a second processor can take it;
// the copy goes on meanwhile.
void async_start_write_back(uint16_t handle, int fd, off_t from, off_t len);
// Wakes a main-thread wait that sleeps (for a write or a semaphore) so that
// it looks again; the host signal handler calls it. Async-signal-safe.
void async_wake_main();

#endif
