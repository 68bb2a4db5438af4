// Showing messages and collecting replies.
#ifndef VELDAR_MSG_DISPLAY_H
#define VELDAR_MSG_DISPLAY_H

#include <cstdint>

#include "core/message_numbers.h"

// Reply modes of display_message.
enum : uint16_t {
    REPLY_NONE = 0,
    REPLY_LINE = 1,
    REPLY_YES_NO = 2,
    REPLY_TEXT = 3,
    REPLY_ANY_KEY = 4,
    REPLY_ABORT_RETRY_IGNORE = 5
};

// Shows message number by the dispatch table; returns only when that worked.
void show_message(uint16_t number);
// Retrieves, writes, and collects the reply; 0 or a result code.
uint16_t display_message(const char* const* inserts, uint16_t insert_count, uint16_t number, const char* file_name,
                         uint16_t to_stderr, uint16_t reply_mode, void* out, uint16_t out_length);
// Shows a path on a line of its own on standard output, then message
// number, which says what stands in its way. last_result is kept as it was,
// since the caller decides on it.
void report_path(const char* path, uint16_t number);
// Shows a directory that cannot be reached: report_path with message 3.
void report_unreachable_path(const char* path);
// Changes the current directory; the result stays in last_result. A failure
// with a non-empty path shows the path and message 3 and is not fatal here.
void change_dir_reporting(const char* path);
// The disk number n as the prompts insert it: rs.msg.disk_number_text after
// format_disk_number, from its second character below 100 (01 .. 99, then
// 100 and up).
const char* disk_number_insert_text(unsigned n);
// The reply show_message collects after message number: REPLY_LINE for the
// prompts that wait for Enter, REPLY_NONE for every other number.
uint16_t message_reply_mode(uint16_t number);
// Writes n into rs.msg.disk_number_text as three digits ("001"), more from 1000 on.
void format_disk_number(unsigned n);

#endif
