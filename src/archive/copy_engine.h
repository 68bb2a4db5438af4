// The copy engine: one selected entry at a time onto the target disks.
#ifndef VELDAR_ARCHIVE_COPY_ENGINE_H
#define VELDAR_ARCHIVE_COPY_ENGINE_H

#include <cstdint>

// Cases of end_target_disk.
enum EndDiskCase { END_RECORD_DID_NOT_FIT = 0, END_DATA_DID_NOT_FIT = 1 };

// Allocates one segment of buffer_size bytes into *segment; true on success.
bool alloc_buffer_segment(uint16_t* segment);
// The copy engine's start: its four buffers, in the order data A, data B,
// directory list, file list (a failure ends the run with 8), the two list
// queries pointed at their buffers, and data buffer A filled first.
void alloc_copy_buffers();

// Opens the entry in found_entry by its bare name (the walk keeps its
// directory current), in up to five attempts one second apart, captures its
// extended-attribute list and writes its FileRecord; an empty-directory
// entry gets its DirectoryRecord only. Lists and logs the entry. A file that
// cannot be opened, or whose list cannot be read, leaves exit code 2 (and,
// unopened, no record); source_open tells whether the file is open.
void open_source_file();
// Copies the open source file into the data file, its list first, then its
// bytes in blocks of up to 65535, at the size its FileRecord gives, across
// as many diskettes as it takes, and closes it; its last write may still be
// under way, and settle_stored_file counts it and clears its archive bit. A
// file that changed or shrank meanwhile keeps its bit, with exit code 2 and
// 1688. A failed read ends the run with 2094, a failed write with 2095.
void copy_file_data();

// Settles the file copy_file_data stored last, once its write is due to be
// waited for: the write awaited (2095 when it failed), the file counted in
// its directory's record on the disk and then its archive bit cleared, or
// for a file that changed, exit code 2 and 1688. The walk must still be in
// that file's directory. Nothing to do when no file is pending.
void settle_stored_file();
// Writes one record of length bytes to the control file and counts it in
// control_file_size. A record that does not fit ends the disk instead; the
// next disk then receives it with the header and the current directory's
// record.
void write_control_record(const void* record, uint16_t length);
// Writes length bytes from rs.copy.current_buffer_seg:0 to the data file,
// counted for the current file when counted is set. Bytes that do not fit
// are split (a list never is) and the rest goes to the next diskette; a full
// fixed disk ends the run.
void write_data(uint16_t length, bool counted);
// Ends the current disk because a record or data did not fit: patches the
// fields now known, commits, closes and marks both files, closes a log kept
// on the target. On a diskette the caller goes on with next_target_disk; a
// fixed disk or the 255th diskette ends the set and the run (1691/1692 or
// 2093). A failed write, commit or close ends the run with 2095.
void end_target_disk(EndDiskCase which);

// True when filling the current disk ends the set: a fixed disk, or a
// diskette with the last disk number a set can have.
bool target_ends_set();

#endif
