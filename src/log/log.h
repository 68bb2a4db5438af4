// The progress listing and the log file.
#ifndef VELDAR_LOG_LOG_H
#define VELDAR_LOG_LOG_H

// Opens (or reopens on a new target disk) the log; the piece is "/L" or "/L:NAME".
// A log that cannot be opened or created ends the run (1677).
void open_log(const char* piece);
// Makes log.path absolute and fills log.dir and log.name.
void make_log_path_absolute();
// Writes the dated heading line to the log.
void write_log_heading();
// The listing line of the current entry, and its log line.
void list_entry();

#endif
