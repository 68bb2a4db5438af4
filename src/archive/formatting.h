// Formatting target diskettes through the external formatter.
#ifndef VELDAR_ARCHIVE_FORMATTING_H
#define VELDAR_ARCHIVE_FORMATTING_H

// Formats the target diskette when it cannot be read (never a
// write-protected one, nor the old last disk of /A), asking for another and
// formatting again until the diskette in the drive can be read. The start
// drive is the default drive while the formatter runs, the source drive
// again afterwards. Sets disk_formatted_labelled when the formatter gave the
// diskette its label.
void format_target_if_needed();
// Runs program synchronously with the command line in command ("FORMAT " and
// the arguments in a zero-filled buffer, turned into the argument block in
// place). A formatter that cannot be started shows 1676 and ends the run with
// exit code 6; its own exit status is not looked at.
void run_formatter(char* command, const char* program);

#endif
