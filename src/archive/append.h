// Appending to an existing set.
#ifndef VELDAR_ARCHIVE_APPEND_H
#define VELDAR_ARCHIVE_APPEND_H

#include <cstdint>

// Ends the run unless the diskette in the target drive holds the last disk
// of a set in this format (1690 for a set of an older format, 1679 for any
// other diskette, 2094 for a failed read); sets disk_index from it. Changes
// nothing on the diskette and leaves no file open.
void check_last_disk();
// Reads the reopened control file of an old set's last disk before anything
// is written to it: 0 when it can be extended (and then old_chain_end is
// set), else the refusing message (1669, 1690, or 8 without the memory to
// hold it). The file position is left at the end. A failed read ends the
// run with 2094.
uint16_t check_appended_control_file();
// 0 when the control file of size bytes, the last disk (disk_number) of a
// set, with a data file of data_size bytes, can be walked record by record
// to its end and its records account for the data file; else 1690, or 1669
// for a control file of an older format. *chain_end (when given) receives
// the offset of the chain's last DirectoryRecord.
uint16_t check_control_bytes(const uint8_t* control, uint32_t size, uint64_t data_size, uint8_t disk_number, bool fixed,
                             uint32_t* chain_end);
// Points the chain's last DirectoryRecord (the old set's until this run has
// one on the disk) at the record just written at next, examining the control
// file first when that has not been done (a refusal ends the run with its
// message); a failed patch ends the run with 2095.
void link_appended_records(uint32_t next);

#endif
