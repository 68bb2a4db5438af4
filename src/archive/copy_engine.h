// The copy engine: one selected entry at a time onto the target disks.
#ifndef VELDAR_ARCHIVE_COPY_ENGINE_H
#define VELDAR_ARCHIVE_COPY_ENGINE_H

#include <cstdint>

// Cases of end_target_disk.
enum EndDiskCase { END_RECORD_DID_NOT_FIT = 0, END_DATA_DID_NOT_FIT = 1 };

void open_source_file();
void copy_file_data();
void write_control_record(const void* record, uint16_t length);
// Writes length bytes from rs.copy.current_buffer_seg:0 to the data file.
void write_data(uint16_t length, bool counted);
void end_target_disk(EndDiskCase which);

// True when filling the current disk ends the set: a fixed disk, or a
// diskette with the last disk number a set can have.
bool target_ends_set();

#endif
