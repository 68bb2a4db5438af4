// Building and patching the records of the control file.
#ifndef VELDAR_ARCHIVE_RECORDS_H
#define VELDAR_ARCHIVE_RECORDS_H

#include <cstdint>

void write_control_header();
void write_directory_record();
void write_file_record();
void close_directory_record(uint16_t count);
void finish_file_record();
void finish_archive_set();
// Patches file_count of this run's current DirectoryRecord with dir_file_count.
void write_directory_count();

#endif
