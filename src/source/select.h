// The rules that decide which entries are copied.
#ifndef VELDAR_SOURCE_SELECT_H
#define VELDAR_SOURCE_SELECT_H

// Sets entry_selected for the current entry (found_entry, or an empty-directory entry).
void select_entry();
// True when name is one of the operating system's own files, in any letter case.
bool is_excluded_system_file(const char* name);
// Clears the archive bit of a file in the current directory; failures are ignored.
void clear_archive_bit(const char* name);

#endif
