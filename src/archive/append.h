// Appending to an existing set.
#ifndef VELDAR_ARCHIVE_APPEND_H
#define VELDAR_ARCHIVE_APPEND_H

#include <cstdint>

// Ends the run unless the diskette holds the last disk of a set; sets disk_index.
void check_last_disk();
// 0 when the reopened control file can be extended, else the refusing message.
uint16_t check_appended_control_file();
// 0 when the control file of size bytes, the last disk (disk_number) of a
// set, with a data file of data_size bytes, can be walked record by record
// to its end and its records account for the data file; else 1690, or 1669
// for a control file of an older format. *chain_end (when given) receives
// the offset of the chain's last DirectoryRecord.
uint16_t check_control_bytes(const uint8_t* control, uint32_t size, uint64_t data_size, uint8_t disk_number, bool fixed,
                             uint32_t* chain_end);
// Points the chain's last DirectoryRecord at the record just written at next.
void link_appended_records(uint32_t next);

#endif
