// Showing numbered messages: which inserts, which handle and which reply each
// message the command uses takes, the retrieval and writing of the text, and
// the collection of the reply. A failure anywhere in showing a message ends
// the run through the one clean-up, with the exit code as it stood.
#include "msg/display.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "sys/name_shown.h"
#include "core/ending.h"
#include "core/run_state.h"
#include "msg/catalogue.h"
#include "msg/reply_input.h"
#include "msg/text.h"
#include "sys/sys.h"
#include "transfer/transfer.h"

namespace {

// What a message takes for its inserts.
enum InsertKind {
    INSERTS_NONE,         // no inserts
    INSERT_TARGET_DRIVE,  // %1 = the target drive letter
    INSERT_SOURCE_DRIVE,  // %1 = the source drive letter
    INSERT_DISK_NUMBER,   // %1 = the disk sequence number (01 .. 99, then 100 ..)
    INSERTS_DISK_TARGET,  // %1 = the disk sequence number, %2 = the target drive letter
    INSERT_LOG_PATH,      // %1 = the log file's path
};

// One row of the dispatch table.
struct DispatchRow {
    uint16_t number;     // message number
    InsertKind inserts;  // inserts it takes
    uint8_t to_stderr;   // 1 standard error, 0 standard output
    uint8_t reply_mode;  // REPLY_NONE or REPLY_LINE
};

// Every message the command shows. A number without a row is shown as
// nothing at all; 106 is handled before the table is consulted.
// clang-format off
constexpr DispatchRow dispatch_table[] = {
    {2, INSERTS_NONE, 1, REPLY_NONE},
    {3, INSERTS_NONE, 1, REPLY_NONE},
    {8, INSERTS_NONE, 1, REPLY_NONE},
    {15, INSERTS_NONE, 1, REPLY_NONE},
    {19, INSERTS_NONE, 1, REPLY_NONE},
    {21, INSERTS_NONE, 1, REPLY_NONE},
    {32, INSERTS_NONE, 1, REPLY_NONE},
    {1001, INSERTS_NONE, 1, REPLY_NONE},
    {1036, INSERTS_NONE, 1, REPLY_NONE},
    {1044, INSERTS_NONE, 1, REPLY_NONE},
    {1069, INSERTS_NONE, 1, REPLY_NONE},
    {1210, INSERTS_NONE, 1, REPLY_NONE},
    {1390, INSERTS_NONE, 1, REPLY_NONE},
    {1664, INSERTS_NONE, 1, REPLY_LINE},
    {1665, INSERTS_NONE, 1, REPLY_NONE},
    {1667, INSERTS_NONE, 1, REPLY_NONE},
    {1668, INSERTS_NONE, 1, REPLY_NONE},
    {1669, INSERTS_NONE, 0, REPLY_NONE},
    {1671, INSERTS_NONE, 1, REPLY_NONE},
    {1676, INSERTS_NONE, 1, REPLY_NONE},
    {1677, INSERTS_NONE, 1, REPLY_NONE},
    {1678, INSERT_TARGET_DRIVE, 1, REPLY_NONE},
    {1679, INSERTS_NONE, 1, REPLY_NONE},
    {1680, INSERT_LOG_PATH, 0, REPLY_NONE},
    {1681, INSERT_TARGET_DRIVE, 1, REPLY_LINE},
    {1682, INSERT_TARGET_DRIVE, 1, REPLY_LINE},
    {1683, INSERT_TARGET_DRIVE, 0, REPLY_NONE},
    {1684, INSERT_DISK_NUMBER, 0, REPLY_NONE},
    {1685, INSERTS_NONE, 0, REPLY_NONE},
    {1686, INSERT_SOURCE_DRIVE, 1, REPLY_LINE},
    {1687, INSERTS_DISK_TARGET, 1, REPLY_NONE},
    {1688, INSERTS_NONE, 1, REPLY_NONE},
    {1689, INSERT_TARGET_DRIVE, 1, REPLY_LINE},
    {1690, INSERTS_NONE, 1, REPLY_NONE},
    {1691, INSERTS_NONE, 1, REPLY_NONE},
    {1692, INSERT_TARGET_DRIVE, 1, REPLY_NONE},
    {1693, INSERTS_NONE, 1, REPLY_NONE},
    {2093, INSERTS_NONE, 1, REPLY_NONE},
    {2094, INSERTS_NONE, 1, REPLY_NONE},
    {2095, INSERTS_NONE, 1, REPLY_NONE},
};
// clang-format on

// The device errors (write-protected diskette to a device that failed), each
// of which has a message of its own number.
constexpr uint16_t ERROR_DEVICE_FAILURE = 31;

const DispatchRow* find_dispatch_row(uint16_t number) {
    for (const DispatchRow& row : dispatch_table)
        if (row.number == number) return &row;
    return nullptr;
}

// The disk number insert: the three-digit text, from its second character
// below 100, so the user reads 01 .. 99 and then 100 and up.
const char* disk_number_insert() {
    return disk_number_insert_text(unsigned(rs.disk.disk_index) + 1);
}

// The reply just read, ended before its CR LF.
void end_reply_before_line_break() {
    if (rs.msg.reply_length >= 2) rs.msg.reply_line[rs.msg.reply_length - 2] = 0;
}

// Sets up the message buffer and the reply letters on the first display of
// the run: a segment of its own if one can be had, else the fixed buffer,
// which never grows. 0, or the failure code (the next display tries again).
uint16_t set_up_first_display() {
    uint16_t segment = sys_alloc_segment(rs.msg.buffer_size, 0);
    if (rs.last_result == 0) {
        rs.msg.buffer_seg = segment;
        rs.msg.buffer = reinterpret_cast<char*>(sys_segment_address(segment));
        rs.msg.buffer_growable = true;
    } else {
        rs.msg.buffer_seg = 0;
        rs.msg.buffer = rs.msg.fixed_buffer;
        rs.msg.buffer_size = sizeof rs.msg.fixed_buffer;
        rs.msg.buffer_growable = false;
    }

    uint16_t result = fetch_message(nullptr, 0, 0, MESSAGE_FILE_NAME);
    if (result == 0) {
        for (size_t k = 0; k < 5; k++) rs.msg.reply_letters[k] = 2 * k < rs.msg.length ? rs.msg.buffer[2 * k] : '\0';
        sys_get_machine_mode();
        result = rs.last_result;
    }
    if (result != 0) {
        if (rs.msg.buffer_seg != 0) sys_free_segment(rs.msg.buffer_seg);
        rs.msg.buffer_seg = 0;
        rs.msg.buffer = nullptr;
        return result;
    }
    rs.msg.first_use = false;
    return 0;
}

}  // namespace

const char* disk_number_insert_text(unsigned n) {
    // The text holds three digits; a set has at most 255 disks.
    if (n > 999) n = 999;
    format_disk_number(n);
    return n < 100 ? rs.msg.disk_number_text + 1 : rs.msg.disk_number_text;
}

uint16_t message_reply_mode(uint16_t number) {
    const DispatchRow* row = find_dispatch_row(number);
    return row ? row->reply_mode : uint16_t(REPLY_NONE);
}

// Shows message number by the dispatch table and returns when it was shown;
// 106 writes a bare line break to standard output; a number without a row
// shows nothing. End of redirected input at a prompt shows 2056 and ends the
// run; any other failure ends it without a message of its own. Either way an
// exit code of 0 becomes 4.
void show_message(uint16_t number) {
    if (number == MSG_NEW_LINE) {
        write_line_break();
        return;
    }

    const DispatchRow* row = find_dispatch_row(number);
    if (row == nullptr) return;

    const char* inserts[2] = {nullptr, nullptr};
    uint16_t insert_count = 0;
    switch (row->inserts) {
        case INSERTS_NONE:
            break;
        case INSERT_TARGET_DRIVE:
            inserts[insert_count++] = rs.opt.target_drive;
            break;
        case INSERT_SOURCE_DRIVE:
            std::snprintf(rs.msg.source_drive_text, sizeof rs.msg.source_drive_text, "%c", rs.opt.source_drive);
            inserts[insert_count++] = rs.msg.source_drive_text;
            break;
        case INSERT_DISK_NUMBER:
            inserts[insert_count++] = disk_number_insert();
            break;
        case INSERTS_DISK_TARGET:
            inserts[insert_count++] = disk_number_insert();
            inserts[insert_count++] = rs.opt.target_drive;
            break;
        case INSERT_LOG_PATH:
            inserts[insert_count++] = rs.log.path;
            break;
    }

    uint16_t result =
        display_message(inserts, insert_count, number, MESSAGE_FILE_NAME, row->to_stderr, row->reply_mode, nullptr, 0);
    if (result == 0) return;
    // The run stops here unfinished; it must not end with the code of a run
    // that went well.
    if (rs.ending.exit_code == EXIT_NORMAL) set_exit_code(EXIT_FATAL);
    if (result == ERROR_EOF_REDIRECTED) {
        const char* name[1] = {COMMAND_NAME};
        display_message(name, 1, 2056, MESSAGE_FILE_NAME, 1, REPLY_NONE, nullptr, 0);
    } else if (result >= ERROR_WRITE_PROTECT && result <= ERROR_DEVICE_FAILURE) {
        // A device that failed (a reply that could not be read, say) is
        // named, where the message can still be shown; if it cannot, nothing
        // more is tried.
        display_message(nullptr, 0, result, MESSAGE_FILE_NAME, 1, REPLY_NONE, nullptr, 0);
    }
    clean_up_and_exit();
}

// Retrieves message number with its inserts, writes it to standard error
// (to_stderr non-zero) or standard output, and collects the reply of
// reply_mode: the caller's byte gets 0 yes / 1 no (mode 2) or 2 abort /
// 3 retry / 4 ignore (mode 5), its buffer of out_length bytes the reply text
// (mode 3). 0, or the code of the first failure; 87 once the text is shown
// for a mode above 5, or for a reply mode given no place for its reply.
uint16_t display_message(const char* const* inserts, uint16_t insert_count, uint16_t number, const char* file_name,
                         uint16_t to_stderr, uint16_t reply_mode, void* out, uint16_t out_length) {
    uint16_t handle = to_stderr != 0 ? STDERR_HANDLE : STDOUT_HANDLE;

    if (rs.msg.first_use == 1) {
        uint16_t result = set_up_first_display();
        if (result != 0) return result;
    }

    uint16_t result = fetch_message(inserts, insert_count, number, file_name);
    if (result != 0) return result;

    // A mode that hands a reply back needs the caller's place for it.
    bool gives_reply = reply_mode == REPLY_YES_NO || reply_mode == REPLY_ABORT_RETRY_IGNORE ||
                       (reply_mode == REPLY_TEXT && out_length != 0);
    bool reads_line = reply_mode == REPLY_LINE || reply_mode == REPLY_YES_NO || reply_mode == REPLY_TEXT ||
                      reply_mode == REPLY_ABORT_RETRY_IGNORE;
    // A person answers the moment the prompt appears: the keyboard is ready
    // for the reply before its text is written, every time it is written.
    if (reads_line && !(gives_reply && out == nullptr)) prepare_reply_line();
    sys_put_message(handle, rs.msg.buffer, rs.msg.length);
    if (rs.last_result != 0) return rs.last_result;

    if (reply_mode > REPLY_ABORT_RETRY_IGNORE) return ERROR_INVALID_PARAMETER;
    if (gives_reply && out == nullptr) return ERROR_INVALID_PARAMETER;

    switch (reply_mode) {
        case REPLY_NONE:
            return 0;

        case REPLY_LINE:
            result = read_reply_line();
            if (result != 0) return result;
            end_reply_before_line_break();
            return 0;

        case REPLY_YES_NO:
        case REPLY_ABORT_RETRY_IGNORE: {
            // The letters come from message 0, so a translated message file
            // brings its own; the result is the letter's index.
            int first = reply_mode == REPLY_YES_NO ? 0 : 2;
            int last = reply_mode == REPLY_YES_NO ? 1 : 4;
            for (;;) {
                result = read_reply_line();
                if (result != 0) return result;
                end_reply_before_line_break();
                upper_text_in_place(rs.msg.reply_line);
                for (int k = first; k <= last; k++) {
                    if (rs.msg.reply_line[0] != 0 && rs.msg.reply_line[0] == rs.msg.reply_letters[k]) {
                        *static_cast<uint8_t*>(out) = uint8_t(k);
                        return 0;
                    }
                }
                prepare_reply_line();
                sys_put_message(handle, rs.msg.buffer, rs.msg.length);
                if (rs.last_result != 0) return rs.last_result;
            }
        }

        case REPLY_TEXT: {
            result = read_reply_line();
            if (result != 0) return result;
            end_reply_before_line_break();
            if (out_length == 0) return 0;
            char* text = static_cast<char*>(out);
            std::strncpy(text, rs.msg.reply_line, out_length);
            text[out_length - 1] = 0;
            return 0;
        }

        case REPLY_ANY_KEY: {
            sys_key_flush();
            if (rs.last_result != 0) return rs.last_result;
            KeyRecord key;
            for (;;) {
                uint16_t waiting = sys_key_peek(&key);
                if (rs.last_result != 0) return rs.last_result;
                if (waiting != 0) break;
                sys_sleep(50);
            }
            sys_put_message(STDERR_HANDLE, "\r\n", 2);
            return 0;
        }
    }
    return 0;
}

void report_path(const char* path, uint16_t number) {
    uint16_t result = rs.last_result;
    const std::string line = std::string("\r\n") + name_shown(path) + "\r\n";
    write_sync(STDOUT_HANDLE, static_cast<uint16_t>(line.size()), line.data());
    show_message(number);
    sys_set_last_result(result);
}

void report_unreachable_path(const char* path) {
    report_path(path, MSG_PATH_NOT_FOUND);
}

void change_dir_reporting(const char* path) {
    sys_change_dir(path);
    if (rs.last_result != NO_ERROR && path[0] != '\0') report_unreachable_path(path);
}

// Writes n into rs.msg.disk_number_text as three digits: 001 .. 099, then 100 and
// up. The text also names files and labels, so it is always written whole.
void format_disk_number(unsigned n) {
    const char* form = n < 10 ? "00%u" : n < 100 ? "0%u" : "%u";
    std::snprintf(rs.msg.disk_number_text, sizeof rs.msg.disk_number_text, form, n);
}
