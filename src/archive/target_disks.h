// Preparing, emptying and finishing target disks.
#ifndef VELDAR_ARCHIVE_TARGET_DISKS_H
#define VELDAR_ARCHIVE_TARGET_DISKS_H

#include <cstddef>
#include <cstdint>

// Full name of one of the current disk's files into out (size bytes):
// "X:\WORD.nnn" on a diskette, "X:\VELDAR\WORD.nnn" on a fixed disk; word is
// CONTROL_FILE_WORD or DATA_FILE_WORD, nnn is rs.msg.disk_number_text, which
// the caller formed. A name longer than size is cut short.
void form_disk_file_name(char* out, size_t size, const char* word);
// Prepares the first disk of the run (a diskette or \VELDAR) and, unless the
// run appends, writes its ControlHeader and first DirectoryRecord. Leaves
// both disk files open; every failure ends the run with its message.
void open_first_target_disk();
// After end_target_disk: prompts for, prepares and opens the next diskette,
// repeats the logging notice and the listing line of a file that continues
// on it, and writes the header and the records of the current directory and
// entry. Leaves both disk files open.
void next_target_disk();
// Asks for a diskette until one is present, formats it when it cannot be
// read, checks an old set's last disk when appending, empties the
// root and opens the disk's two files, with data_file_size and
// control_file_size set. A refused diskette is asked for again; a
// write-protected one or a formatter failure ends the run.
void prepare_diskette();
// Readies \VELDAR of a fixed target: creates it, or empties it after a
// warning unless the run appends, and opens the disk's two files. No prompt
// and no medium test: a fixed disk is always there.
void prepare_fixed_disk_target();
// Creates (or replaces) the current disk's data file, then its control file;
// on the first disk of /A reopens the old disk's files instead. A file that
// cannot be created ends the run with 1690.
void create_disk_files();
// Reopens the two files of a set's last disk at their ends after checking
// the control file; a refused or unopenable one ends the run (1669, 1690)
// with the files closed and their attributes as they were.
void reopen_disk_files_for_append();
// Deletes every file of the target root or \VELDAR; subdirectories stay. A
// write-protected medium (19) or a file on another file system (1690) ends
// the run.
void empty_target();
// 0 when the target root can be searched (an empty root counts), else the search's code.
uint16_t test_target_medium();
// test_target_medium reduced to 21 or 26; every other result gives 0.
uint16_t target_medium_missing();
// True when a search with mask 0x16 finds anything; the search is closed.
bool path_exists(const char* pattern);
// Closes the current disk's control file, then its data file, where open,
// and clears their open flags; false when a close failed (the caller treats
// that as a write error).
bool close_disk_files();
// The clean-up's end of the last disk's data file: committed to the medium,
// then closed; false when the close failed. A failed commit ends the run
// with 2095.
bool close_last_data_file();
// The clean-up's end of the last disk's control file: finished as the last
// disk of the set, committed, closed and, with the data file, marked; false
// when the close failed. A failed patch or commit ends the run with 2095.
bool close_last_control_file();
// Makes a finished disk's closed files read-only and labels a diskette the
// formatter did not label; failures change nothing in the set and are ignored.
void mark_disk_files();
// Labels the target diskette "VELDAR  nnn"; the result is not tested.
void write_volume_label();

#endif
