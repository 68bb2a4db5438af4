// The services sub-room of the platform: the console, country conventions,
// processes and message files. Included by the machine sub-room only.
#ifndef VELDAR_SYS_SERVICES_SERVICES_H
#define VELDAR_SYS_SERVICES_SERVICES_H

#include <cstdint>
#include <string>

#include "sys/fs/fs.h"

// ---------------------------------------------------------------------------
// Country conventions (country.cpp): what a host locale's strftime formats
// say. parse_date_format gives the order of day, month and year (0 MDY,
// 1 DMY, 2 YMD) and the separator after the first of them ("%d.%m.%Y": DMY,
// '.'); parse_time_separator the one between hours and minutes.
void parse_date_format(const char* format, int* order, char* separator);
char parse_time_separator(const char* format);

// ---------------------------------------------------------------------------
// Console (console.cpp): puts the terminal back as it was; safe to call twice.
void console_restore();

// ---------------------------------------------------------------------------
// Processes (process.cpp).
// A harness that drives the command's procedures inside its own process (the
// fuzz targets) sets this to get control back where a run ends: sys_exit
// then calls it instead of ending the process, and it never returns (it
// throws).
extern void (*sys_exit_hook)(uint16_t code);

// ---------------------------------------------------------------------------
// Message files (messages.cpp).
// Reads all of a message file; false when it cannot be read or is no regular
// file (it is opened without waiting, so a FIFO never holds the run).
bool message_file_read(const std::string& path, std::string* content);
// Finds message number in the content of a message file: the text of its
// first NUMBER TAB CLASS TAB TEXT line, escapes resolved.
bool message_file_find(const std::string& content, uint16_t number, std::string* text);

#endif
