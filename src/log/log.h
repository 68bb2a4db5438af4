// The progress listing and the log file.
#ifndef VELDAR_LOG_LOG_H
#define VELDAR_LOG_LOG_H

// Opens (or reopens on a new target disk) the log; the piece is "/L" or "/L:NAME".
void open_log(const char* piece);
void make_log_path_absolute();
void write_log_heading();
// The listing line of the current entry, and its log line.
void list_entry();

#endif
