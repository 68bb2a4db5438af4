// Preparing, emptying and finishing target disks.
#ifndef VELDAR_ARCHIVE_TARGET_DISKS_H
#define VELDAR_ARCHIVE_TARGET_DISKS_H

#include <cstdint>

void open_first_target_disk();
void next_target_disk();
void prepare_diskette();
void prepare_fixed_disk_target();
void create_disk_files();
void reopen_disk_files_for_append();
void empty_target();
// 0 when the target root can be searched (an empty root counts), else the search's code.
uint16_t test_target_medium();
// test_target_medium reduced to 21 or 26; every other result gives 0.
uint16_t target_medium_missing();
// True when a search with mask 0x16 finds anything.
bool path_exists(const char* pattern);
// Closes the current disk's control file, then its data file, where open.
bool close_disk_files();
void mark_disk_files();
void write_volume_label();

#endif
