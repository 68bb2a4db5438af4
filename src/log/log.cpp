// The progress listing on standard output and the log file of /L.
//
// Every line the command writes itself starts with CR LF: the line break
// comes before the line, so the log never ends with one and a message shown
// after a listing line starts on a fresh line of its own. The log is a text
// file that grows from run to run; when it lives on the target drive it is
// closed at the end of every disk and opened again, with a new heading, on
// the next one, so each disk carries the lines of the entries stored on it.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/ending.h"
#include "core/message_numbers.h"
#include "core/run_state.h"
#include "log/log.h"
#include "msg/display.h"
#include "msg/text.h"
#include "transfer/transfer.h"

// The log's name when /L names none, or names only a drive or a directory.
static const char LOG_DEFAULT_NAME[] = "VELDAR.LOG";

// Set once a log line has fallen short: from then on nothing more is
// written to the log, on this disk or any later one.
static bool logging_stopped;

// The log lives on the target and this opening of it has no heading yet.
// The preparation of a diskette writes it; a fixed target has no such step,
// so the first entry line writes it instead.
static bool heading_due;

// Writes one log line; a line that does not go out whole (the log's disk is
// full) is reported once with messages 106 and 1664, and logging stops
// there while the backup itself goes on.
static void write_log_line(const std::string& line) {
    uint16_t length = static_cast<uint16_t>(line.size());
    uint16_t written = write_sync(rs.log_handle, length, line.data());
    if (written < length) {
        show_message(MSG_NEW_LINE);
        show_message(MSG_LOG_FELL_SHORT);
        rs.opt_log = 0;
        logging_stopped = true;
    }
}

// Builds log_path from the /L piece: "/L" alone gives VELDAR.LOG in the root
// of the source drive, a bare drive or a directory (trailing backslash)
// gets VELDAR.LOG in it, and anything else is taken as a file name.
static void build_log_path(const char* piece) {
    if (std::strlen(piece) <= 2) {
        std::snprintf(rs.log_path, sizeof rs.log_path, "%c:\\%s", rs.source_drive, LOG_DEFAULT_NAME);
        return;
    }
    const char* name = piece + 3;
    size_t length = std::strlen(name);
    // Room for the name and the default name behind a backslash.
    if (length + sizeof LOG_DEFAULT_NAME + 1 > sizeof rs.log_path) fatal_error(MSG_CANNOT_OPEN_LOG);
    std::memcpy(rs.log_path, name, length + 1);
    if (length == 2 && rs.log_path[1] == ':') std::strcat(rs.log_path, "\\");
    if (ends_with_char(rs.log_path, '\\')) std::strcat(rs.log_path, LOG_DEFAULT_NAME);
}

// Opens the log (appending to it when it exists, else creating it) for the
// /L piece, or, on a new target disk, opens log_path again. Shows message
// 1680 and writes the heading unless the log lives on the target drive,
// where the preparation of each disk writes it. A log that cannot be opened
// ends the run with message 1677.
void open_log(const char* piece) {
    // Once logging has stopped after a short line it stays stopped; the log
    // is not opened again on later disks.
    if (logging_stopped) return;
    if (!rs.log_on_target) build_log_path(piece);

    uint16_t handle = sys_open(rs.log_path, OPEN_EXISTING, 0, OPEN_MODE_LOG, 0);
    if (rs.last_result == NO_ERROR) {
        rs.log_handle = handle;
        seek_file(rs.log_handle, SEEK_FROM_END, 0);
    } else {
        handle = sys_open(rs.log_path, OPEN_CREATE_OR_REPLACE, ATTR_ARCHIVE, OPEN_MODE_LOG, 0);
        if (rs.last_result == NO_ERROR) rs.log_handle = handle;
    }
    if (rs.last_result != NO_ERROR) fatal_error(MSG_CANNOT_OPEN_LOG);

    if (!rs.log_on_target) make_log_path_absolute();
    show_message(MSG_LOGGING_TO);
    if (rs.log_path[0] == rs.target_drive[0]) {
        rs.log_on_target = 1;
        heading_due = true;
    } else {
        write_log_heading();
    }
    rs.log_file_open = 1;
}

// Turns log_path into its absolute form (drive, colon, backslash,
// directories, name) and fills log_dir and log_name, by changing into the
// log's directory and asking the platform where that is. The current
// directory of the log's drive is the same afterwards.
void make_log_path_absolute() {
    char drive = rs.log_path[1] == ':' ? rs.log_path[0] : static_cast<char>(rs.start_drive + 0x40);
    uint16_t drive_number = static_cast<uint16_t>(drive - 0x40);
    std::snprintf(rs.log_dir, sizeof rs.log_dir, "%c:\\", drive);

    int slash = find_last_char(rs.log_path, '\\');
    size_t cut = slash >= 0 ? static_cast<size_t>(slash) + 1 : (rs.log_path[1] == ':' ? 2 : 0);
    std::snprintf(rs.log_name, sizeof rs.log_name, "%s", rs.log_path + cut);
    rs.log_path[cut] = '\0';
    std::strcat(rs.log_path, ".");

    char current[sizeof rs.log_dir - 3];
    sys_query_current_dir(drive_number, current, sizeof current);
    if (rs.last_result != NO_ERROR) current[0] = '\0';
    std::string saved = std::string(1, drive) + ":\\" + current;

    change_dir_reporting(rs.log_path);
    sys_query_current_dir(drive_number, current, sizeof current);
    if (rs.last_result == NO_ERROR) std::snprintf(rs.log_dir + 3, sizeof rs.log_dir - 3, "%s", current);
    change_dir_reporting(saved.c_str());

    const char* joiner = ends_with_char(rs.log_dir, '\\') ? "" : "\\";
    std::snprintf(rs.log_path, sizeof rs.log_path, "%s%s%s", rs.log_dir, joiner, rs.log_name);
}

// Writes the heading line: the date in the country's order and with its own
// separator, two blanks, the time.
void write_log_heading() {
    if (logging_stopped) return;
    heading_due = false;
    DateTime now{};
    sys_get_date_time(&now);

    char date_sep = rs.date_separator[0] != '\0' ? rs.date_separator[0] : '-';
    if (rs.date_sep_was_space) date_sep = ' ';
    if (rs.date_sep_was_slash) date_sep = '/';
    char time_sep = rs.time_separator[0] != '\0' ? rs.time_separator[0] : ':';

    unsigned year = now.year, month = now.month, day = now.day;
    char date[32];
    switch (rs.date_format) {
        case 1:
            std::snprintf(date, sizeof date, "%u%c%02u%c%u", day, date_sep, month, date_sep, year);
            break;
        case 2:
            std::snprintf(date, sizeof date, "%u%c%02u%c%02u", year, date_sep, month, date_sep, day);
            break;
        default:
            std::snprintf(date, sizeof date, "%u%c%02u%c%u", month, date_sep, day, date_sep, year);
            break;
    }
    char time[16];
    std::snprintf(time, sizeof time, "%u%c%02u%c%02u", unsigned{now.hours}, time_sep, unsigned{now.minutes}, time_sep,
                  unsigned{now.seconds});

    write_log_line(std::string("\r\n") + date + "  " + time);
}

// Lists the current entry on standard output and, with /L, logs it with its
// disk number. An entry that could not be backed up (exit code 2) is
// followed by message 1688 and stays out of the log.
void list_entry() {
    std::string path = rs.source_dir;
    if (!rs.dir_has_no_files) {
        if (!ends_with_char(rs.source_dir, '\\')) path += '\\';
        path += rs.found_entry.name;
    }

    // The record keeps the name as it is; what is shown cannot steer the console.
    path = text_shown(path);
    std::string line = "\r\n" + path;
    write_sync(STDOUT_HANDLE, static_cast<uint16_t>(line.size()), line.data());

    if (rs.exit_code == EXIT_NOT_ALL_COPIED) {
        show_message(MSG_NEW_LINE);
        show_message(MSG_CANNOT_BACK_UP_NOW);
        return;
    }
    if (rs.opt_log && rs.log_file_open) {
        if (heading_due) write_log_heading();
        if (!rs.opt_log) return;
        format_disk_number(rs.disk_index + 1u);
        write_log_line("\r\n" + std::string(rs.disk_number_text) + "  " + path);
    }
}
