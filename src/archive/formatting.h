// Formatting target diskettes through the external formatter.
#ifndef VELDAR_ARCHIVE_FORMATTING_H
#define VELDAR_ARCHIVE_FORMATTING_H

void format_target_if_needed();
void run_formatter(char* command, const char* program);

#endif
