// Appending to an existing set.
#ifndef VELDAR_ARCHIVE_APPEND_H
#define VELDAR_ARCHIVE_APPEND_H

#include <cstdint>

// Ends the run unless the diskette holds the last disk of a set; sets disk_index.
void check_last_disk();
// 0 when the reopened control file can be extended, else the refusing message.
uint16_t check_appended_control_file();
// Points the chain's last DirectoryRecord at the record just written at next.
void link_appended_records(uint32_t next);

#endif
