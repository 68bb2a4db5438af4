// The rules that decide which entries are copied.
#ifndef VELDAR_SOURCE_SELECT_H
#define VELDAR_SOURCE_SELECT_H

void select_entry();
bool is_excluded_system_file(const char* name);
// Clears the archive bit of a file in the current directory; failures are ignored.
void clear_archive_bit(const char* name);

#endif
