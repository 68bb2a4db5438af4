// The copy engine and the transfer operations of every record and line.
#ifndef VELDAR_ARCHIVE_COPY_ENGINE_H
#define VELDAR_ARCHIVE_COPY_ENGINE_H

#include <cstdint>

// Cases of end_target_disk.
enum EndDiskCase { END_RECORD_DID_NOT_FIT = 0, END_DATA_DID_NOT_FIT = 1 };

void open_source_file();
void copy_file_data();
void write_control_record(const void* record, uint16_t length);
// Writes length bytes from rs.current_buffer_seg:0 to the data file.
void write_data(uint16_t length, bool counted);
void end_target_disk(EndDiskCase which);
uint32_t query_free_space();
uint16_t read_source(uint16_t handle, uint16_t count, void* buffer);
uint16_t write_sync(uint16_t handle, uint16_t count, const void* buffer);
void write_async(uint16_t handle, uint16_t count, const void* buffer);
uint32_t seek_file(uint16_t handle, uint16_t origin, int32_t distance);

// Waits for the outstanding asynchronous data-file write; one that failed or
// wrote fewer bytes than it was given ends the run with 2095.
void await_data_write();
// query_free_space, also giving the bytes of one allocation unit in *unit.
uint32_t query_free_space_and_unit(uint32_t* unit);
// True when filling the current disk ends the set: a fixed disk, or a
// diskette with the last disk number a set can have.
bool target_ends_set();

// Writes length bytes at offset of the current control file (a patch of a
// field written before its value was known); a failure ends the run with 2095.
void patch_control_file(uint32_t offset, const void* bytes, uint16_t length);
// Commits a file of the current disk to the medium; a failure ends the run
// with 2095.
void commit_disk_file(uint16_t handle);

#endif
