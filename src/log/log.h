// The progress listing and the log file.
#ifndef VELDAR_LOG_LOG_H
#define VELDAR_LOG_LOG_H

// Opens (or reopens on a new target disk) the log; the piece is "/L" or "/L:NAME".
// A log that cannot be opened or created ends the run (1677).
void open_log(const char* piece);
// Closes the log where it is open; a failed close of a log on the target
// ends the run with 2095 and leaves the target alone.
void close_log();
// Makes log.path absolute and fills log.dir and log.name.
void make_log_path_absolute();
// Writes the dated heading line to the log (nothing once logging has
// stopped); a line that falls short shows 1664 and stops logging.
void write_log_heading();
// True while /L logs: the switch was given and no log line has fallen short.
bool logging();
// Closes the log when it lives on the target, as a disk is ended or given
// up: the next disk gets the log afresh. A failed close is a write error
// (2095), as close_log says.
void close_log_on_target();
// Writes the listing line of the current entry to standard output and,
// with /L, its log line with the disk number; an entry with exit code 2 is
// followed by 1688 and stays out of the log. A failed listing write ends the
// run with 2095.
void list_entry();

#endif
