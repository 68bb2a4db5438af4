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
#include "sys/name_shown.h"
#include "core/message_numbers.h"
#include "core/run_state.h"
#include "log/log.h"
#include "msg/display.h"
#include "msg/text.h"
#include "sys/sys.h"
#include "transfer/transfer.h"

// The log's name when /L names none, or names only a drive or a directory.
static const char LOG_DEFAULT_NAME[] = "VELDAR.LOG";

// Writes one log line; a line that does not go out whole (the log's disk is
// full) is reported once with messages 106 and 1664, and logging stops
// there while the backup itself goes on.
static void write_log_line(const std::string& line) {
    uint16_t length = static_cast<uint16_t>(line.size());
    uint16_t written = write_sync(rs.log.handle, length, line.data());
    if (written < length) {
        show_message(MSG_NEW_LINE);
        show_message(MSG_LOG_FELL_SHORT);
        rs.log.stopped = true;
    }
}

bool logging() {
    return rs.opt.log && !rs.log.stopped;
}

void close_log_on_target() {
    if (rs.log.on_target) close_log();
}

// Builds rs.log.path from the /L piece: "/L" alone gives VELDAR.LOG in the root
// of the source drive, a bare drive or a directory (trailing backslash)
// gets VELDAR.LOG in it, and anything else is taken as a file name.
static void build_log_path(const char* piece) {
    if (std::strlen(piece) <= 2) {
        std::snprintf(rs.log.path, sizeof rs.log.path, "%c:\\%s", rs.opt.source_drive, LOG_DEFAULT_NAME);
        return;
    }
    const char* name = piece + 3;
    size_t length = std::strlen(name);
    // Room for the name and the default name behind a backslash.
    if (length + sizeof LOG_DEFAULT_NAME + 1 > sizeof rs.log.path) fatal_error(MSG_CANNOT_OPEN_LOG);
    std::memcpy(rs.log.path, name, length + 1);
    if (length == 2 && rs.log.path[1] == ':') std::strcat(rs.log.path, "\\");
    if (ends_with_char(rs.log.path, '\\')) std::strcat(rs.log.path, LOG_DEFAULT_NAME);
}

// Opens the log (appending to it when it exists, else creating it) for the
// /L piece, or, on a new target disk, opens rs.log.path again. Shows message
// 1680 and writes the heading unless the log lives on the target drive,
// where the preparation of each disk writes it. A log that cannot be opened
// ends the run with message 1677.
void open_log(const char* piece) {
    // Once logging has stopped after a short line it stays stopped; the log
    // is not opened again on later disks.
    if (rs.log.stopped) return;
    if (!rs.log.on_target) build_log_path(piece);

    uint16_t handle = sys_open(rs.log.path, OPEN_EXISTING, 0, OPEN_MODE_LOG, 0);
    if (rs.last_result == NO_ERROR) {
        rs.log.handle = handle;
        seek_file(rs.log.handle, SEEK_FROM_END, 0);
    } else {
        handle = sys_open(rs.log.path, OPEN_CREATE_OR_REPLACE, ATTR_ARCHIVE, OPEN_MODE_LOG, 0);
        if (rs.last_result == NO_ERROR) rs.log.handle = handle;
    }
    if (rs.last_result != NO_ERROR) fatal_error(MSG_CANNOT_OPEN_LOG);

    if (!rs.log.on_target) make_log_path_absolute();
    show_message(MSG_LOGGING_TO);
    if (rs.log.path[0] == rs.opt.target_drive[0]) {
        rs.log.on_target = true;
        rs.log.heading_due = true;
    } else {
        write_log_heading();
    }
    rs.log.file_open = true;
}

// Closes the log where it is open. A log kept on the target is one of the
// target's files: a close that fails may leave the medium without what was
// written, which is a write error (2095) and leaves the target as it is. A
// log elsewhere is no part of the set, and its close decides nothing.
void close_log() {
    if (!rs.log.file_open) return;
    sys_close(rs.log.handle);
    rs.log.file_open = false;
    if (rs.log.on_target && rs.last_result != NO_ERROR) {
        leave_target_alone();
        fail_write();
    }
}

// Turns rs.log.path into its absolute form (drive, colon, backslash,
// directories, name) and fills rs.log.dir and rs.log.name, by changing into the
// log's directory and asking the platform where that is. The current
// directory of the log's drive is the same afterwards.
void make_log_path_absolute() {
    char drive = rs.log.path[1] == ':' ? rs.log.path[0] : static_cast<char>(rs.run.start_drive + 0x40);
    uint16_t drive_number = static_cast<uint16_t>(drive - 0x40);
    std::snprintf(rs.log.dir, sizeof rs.log.dir, "%c:\\", drive);

    int slash = find_last_char(rs.log.path, '\\');
    size_t cut = slash >= 0 ? static_cast<size_t>(slash) + 1 : (rs.log.path[1] == ':' ? 2 : 0);
    std::snprintf(rs.log.name, sizeof rs.log.name, "%s", rs.log.path + cut);
    rs.log.path[cut] = '\0';
    std::strcat(rs.log.path, ".");

    char current[sizeof rs.log.dir - 3];
    sys_query_current_dir(drive_number, current, sizeof current);
    if (rs.last_result != NO_ERROR) current[0] = '\0';
    std::string saved = std::string(1, drive) + ":\\" + current;

    change_dir_reporting(rs.log.path);
    sys_query_current_dir(drive_number, current, sizeof current);
    if (rs.last_result == NO_ERROR) std::snprintf(rs.log.dir + 3, sizeof rs.log.dir - 3, "%s", current);
    change_dir_reporting(saved.c_str());

    const char* joiner = ends_with_char(rs.log.dir, '\\') ? "" : "\\";
    std::snprintf(rs.log.path, sizeof rs.log.path, "%s%s%s", rs.log.dir, joiner, rs.log.name);
}

// Writes the heading line: the date in the country's order and with its own
// separator, two blanks, the time.
void write_log_heading() {
    if (rs.log.stopped) return;
    rs.log.heading_due = false;
    DateTime now{};
    sys_get_date_time(&now);

    char date_sep = rs.country.date_separator[0] != '\0' ? rs.country.date_separator[0] : '-';
    if (rs.country.date_sep_was_space) date_sep = ' ';
    if (rs.country.date_sep_was_slash) date_sep = '/';
    char time_sep = rs.country.time_separator[0] != '\0' ? rs.country.time_separator[0] : ':';

    unsigned year = now.year, month = now.month, day = now.day;
    char date[32];
    switch (rs.country.date_format) {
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
    std::string path = rs.walk.source_dir;
    if (!rs.walk.no_file_found_in_dir) {
        if (!ends_with_char(rs.walk.source_dir, '\\')) path += '\\';
        path += rs.walk.found_entry.name;
    }

    // The record keeps the name as it is; what is shown cannot steer the console.
    path = name_shown(path);
    std::string line = "\r\n" + path;
    write_sync(STDOUT_HANDLE, static_cast<uint16_t>(line.size()), line.data());

    if (rs.ending.exit_code == EXIT_NOT_ALL_COPIED) {
        show_message(MSG_NEW_LINE);
        show_message(MSG_CANNOT_BACK_UP_NOW);
        return;
    }
    if (logging() && rs.log.file_open) {
        if (rs.log.heading_due) write_log_heading();
        if (!logging()) return;
        format_disk_number(rs.disk.disk_index + 1u);
        write_log_line("\r\n" + std::string(rs.msg.disk_number_text) + "  " + path);
    }
}
