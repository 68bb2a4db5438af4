// Building and patching the records of the control file.
//
// Every record goes out through write_control_record (copy_engine.h), which
// ends the disk instead when the record does not fit; every field whose
// value is known only later is patched in place through patch_control_file
// (transfer/transfer.h), whose failure ends the run with 2095 and leaves the
// target as it stands.
#ifndef VELDAR_ARCHIVE_RECORDS_H
#define VELDAR_ARCHIVE_RECORDS_H

#include <cstdint>

// Starts the control file of a fresh disk: the ControlHeader, then the
// DirectoryRecord of the walk's current directory. Needs both disk files
// open and empty. A disk too small for its whole opening is refused first:
// its files are removed and a diskette is asked for again (1690), a fixed
// disk ends the run (1692).
void write_control_header();
// Writes the DirectoryRecord of the walk's current directory, its list first
// into the data file, then links it from the previous record (and, on the
// old last disk of /A, from the old chain). Leaves dir_record_offset at it,
// dir_file_count 0 and dir_record_due clear; a record that does not fit is
// written on the next disk instead.
void write_directory_record();
// Writes the FileRecord of the current part of the entry in found_entry,
// after its directory's record when that is due or the disk has none of this
// run; an empty-directory entry gets the DirectoryRecord only. Reserves the
// place of the file's list in the data file. Leaves file_record_offset at
// the record; one that does not fit goes to the next disk.
void write_file_record();
// Patches file_count of the DirectoryRecord at dir_record_offset with count
// and, unless the disk has ended, its link to the end of the control file.
void close_directory_record(uint16_t count);
// Patches part_flag (continued, cut off or last) and part_length of the
// FileRecord at file_record_offset.
void finish_file_record();
// Ends the set on the current disk at the end of the run: the entry's last
// fields, the count of this run's last DirectoryRecord, then the last-disk
// mark, unless a split file still waits for its continuation. A fresh disk
// without a header gets one. Records of an earlier run are left alone.
void finish_archive_set();
// Patches file_count of this run's current DirectoryRecord with dir_file_count.
void write_directory_count();
// Patches file_count of the DirectoryRecord at offset record of the current
// control file (2 bytes); a failure ends the run with 2095.
void patch_directory_count(uint32_t record, uint16_t count);
// Patches next_dir_offset of the DirectoryRecord at record (4 bytes); a
// failure ends the run with 2095.
void patch_directory_link(uint32_t record, uint32_t next);
// Patches file_count and next_dir_offset of the DirectoryRecord at record in
// one write of 6 bytes; a failure ends the run with 2095.
void patch_directory_count_and_link(uint32_t record, uint16_t count, uint32_t next);
// Patches last_disk_flag of the current control file's header (LAST_DISK,
// or 0 for a disk that has successors); a failure ends the run with 2095.
void write_last_disk_flag(uint8_t flag);

#endif
