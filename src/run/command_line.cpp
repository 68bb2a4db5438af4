// The command line: source and target drive arguments, the switches, and the
// probe of both drives for removable media. Every argument has already been
// upper-cased, so every comparison here is with upper-case letters. Every
// fault ends the run where it is found; with several, the first one tested is
// the one reported.
#include "run/command_line.h"

#include <cstring>
#include <string>

#include "core/message_numbers.h"
#include "core/run_state.h"
#include "log/log.h"
#include "msg/catalogue.h"
#include "msg/display.h"
#include "msg/text.h"
#include "run/dates.h"
#include "run/run.h"
#include "sys/sys.h"
#include "transfer/transfer.h"

namespace {

// Longest switch argument the work buffer holds, and longest /F size text.
constexpr size_t SWITCH_TEXT_MAX = 259;
constexpr size_t FORMAT_SIZE_MAX = 4;

bool is_drive_letter(char c) {
    signed char s = static_cast<signed char>(c);
    return s >= 'A' && s <= 'Z';
}

// Echoes the piece on a line of its own on standard output and ends the run
// with message 1001. The echo is a line the command writes itself, so its
// line break comes first.
[[noreturn]] void reject_switch(const char* piece) {
    std::string echo = "\r\n";
    echo += piece;
    echo += " - ";
    size_t done = 0;
    while (done < echo.size()) {
        size_t chunk = echo.size() - done;
        if (chunk > 0xFFFF) chunk = 0xFFFF;
        write_sync(STDOUT_HANDLE, uint16_t(chunk), echo.data() + done);
        done += chunk;
    }
    fatal_error(MSG_INCORRECT_PARAMETER);
}

// Position of the first '/' after the first character of text, or -1.
int find_slash_after_first_char(const char* text) {
    if (text[0] == 0) return -1;
    int start = (is_lead_byte(uint8_t(text[0])) && text[1] != 0) ? 2 : 1;
    int found = find_first_char(text + start, '/');
    return found < 0 ? -1 : start + found;
}

// Selects drive letter as the default drive and reads it back: false when the
// drive does not exist (the default drive stays what it was).
bool drive_exists(char letter) {
    uint16_t number = uint16_t(letter - 'A' + 1);
    sys_select_disk(number);
    uint16_t current = sys_query_current_disk();
    return current == number;
}

// Opens drive letter as a whole in mode and reports whether it is removable:
// a drive without a medium (21) counts as removable, any other failure as
// fixed. Access denied by the network (65) is handed to the display, which
// has nothing to show for it.
bool probe_removable(char letter, uint16_t mode) {
    char name[3] = {letter, ':', 0};
    uint16_t handle = sys_open(name, OPEN_EXISTING, 0, mode, 0);
    uint16_t result = rs.last_result;
    if (result == ERROR_NOT_READY) return true;
    if (result == ERROR_NETWORK_ACCESS_DENIED) {
        show_message(resolve_message_number(result));
        return false;
    }
    if (result != 0) return false;
    uint8_t answer = sys_query_removable(handle);
    bool removable = rs.last_result == 0 && answer == 0;
    sys_close(handle);
    return removable;
}

}  // namespace

// Validates the source (argument 1) and the target drive (argument 2) and
// sets rs.opt.source_drive and rs.opt.target_drive. Both drives must exist: each is
// made the default drive once to see that it can be, and the start drive is
// selected again afterwards.
void check_drive_arguments(int argc, char** argv) {
    if (argc < 2) fatal_error(MSG_NO_SOURCE);
    const char* source = argv[1];
    if (find_text(source, "\\\\") >= 0) fatal_error(MSG_UNC_PATH);
    if (source[0] != 0 && source[1] == ':') {
        if (!is_drive_letter(source[0])) fatal_error(MSG_INVALID_DRIVE);
        rs.opt.source_drive = source[0];
    } else {
        rs.opt.source_drive = char(rs.run.start_drive + 64);
    }

    if (argc < 3) fatal_error(MSG_NO_TARGET);
    const char* target = argv[2];
    if (find_text(target, "\\\\") >= 0) fatal_error(MSG_UNC_PATH);
    if (!is_drive_letter(target[0])) fatal_error(MSG_INVALID_DRIVE);
    if (target[1] != ':') fatal_error(MSG_NO_TARGET);
    if (target[0] == rs.opt.source_drive) fatal_error(MSG_SAME_DRIVES);

    if (!drive_exists(rs.opt.source_drive)) fatal_error(MSG_INVALID_DRIVE);
    if (!drive_exists(target[0])) fatal_error(MSG_INVALID_DRIVE);
    sys_select_disk(rs.run.start_drive);
    sys_set_restore_default_drive();

    rs.opt.target_drive[0] = target[0];
    rs.opt.target_drive[1] = 0;
}

// A date typed with slashes or blanks would be cut apart by the switch
// splitter or the argument split, so the first "/D:" date is rewritten before
// the switches are parsed: its slashes become the country's date separator,
// or, in a country whose separator is a blank, the three arguments it arrived
// as are joined with '-' and the arguments after them move down by two.
// Sets rs.opt.switch_arg_count.
void prescan_date_switch(int argc, char** argv) {
    rs.opt.switch_arg_count = uint16_t(argc);

    int index = -1;
    int at = -1;
    for (int i = 2; i < argc; i++) {
        at = find_text(argv[i], "/D:");
        if (at >= 0) {
            index = i;
            break;
        }
    }
    if (index < 0) return;

    char* rest = argv[index] + at + 3;
    if (rs.country.date_sep_was_space == 0) {
        // A '/' followed by anything but a digit starts the next glued switch.
        char* p = rest;
        while (*p != 0) {
            if (is_lead_byte(uint8_t(*p)) && p[1] != 0) {
                p += 2;
                continue;
            }
            if (*p == '/') {
                if (p[1] < '0' || p[1] > '9') break;
                *p = rs.country.date_separator[0];
                if (*p == 0) break;
            }
            p++;
        }
        return;
    }

    size_t rest_length = std::strlen(rest);
    bool date_sized = rest_length == 1 || rest_length == 2 || rest_length == 4;
    if (!date_sized || index + 2 >= argc) return;

    rs.opt.joined_date_argument = argv[index];
    rs.opt.joined_date_argument += '-';
    rs.opt.joined_date_argument += argv[index + 1];
    rs.opt.joined_date_argument += '-';
    rs.opt.joined_date_argument += argv[index + 2];
    argv[index] = rs.opt.joined_date_argument.data();
    for (int k = index + 1; k + 2 < argc; k++) argv[k] = argv[k + 2];
    argv[argc - 2] = rs.opt.no_argument;
    argv[argc - 1] = rs.opt.no_argument;
    rs.opt.switch_arg_count = uint16_t(argc - 2);
}

// Applies the switches of arguments 2 .. rs.opt.switch_arg_count - 1; in
// argument 2 they follow the target drive and its colon directly.
void parse_switches(char** argv) {
    for (int i = 2; i < rs.opt.switch_arg_count; i++) {
        const char* text = argv[i];
        if (i == 2) text += 2;
        size_t length = std::strlen(text);
        if (length == 0) continue;
        // Cutting a longer text would silently change what was asked for.
        if (length > SWITCH_TEXT_MAX) reject_switch(text);

        char work[SWITCH_TEXT_MAX + 1];
        std::memcpy(work, text, length + 1);
        if (find_slash_after_first_char(work) < 0)
            apply_switch(work);
        else
            split_glued_switches(work);
    }
}

// Splits text into pieces that each run to the next '/': the first from the
// start, each further one from its '/'. Applies each piece in order; a '/'
// followed by another or by the end is the piece "/", which no switch is.
void split_glued_switches(char* text) {
    int start = 0;
    int next = find_slash_after_first_char(text);
    for (;;) {
        int end = next >= 0 ? next : int(std::strlen(text));
        char piece[SWITCH_TEXT_MAX + 1];
        size_t length = size_t(end - start);
        if (length > SWITCH_TEXT_MAX) length = SWITCH_TEXT_MAX;
        std::memcpy(piece, text + start, length);
        piece[length] = 0;
        apply_switch(piece);
        if (next < 0) return;
        start = next;
        int after = find_first_char(text + start + 1, '/');
        next = after < 0 ? -1 : start + 1 + after;
    }
}

// Applies one switch piece. Each switch may be given once; an unknown piece
// or a repeated switch is echoed and ends the run with 1001. /T and /D are
// converted at once, and /L opens the log at once.
void apply_switch(char* piece) {
    if (std::strcmp(piece, "/S") == 0) {
        if (rs.opt.subdirs) reject_switch(piece);
        rs.opt.subdirs = true;
        return;
    }
    if (std::strcmp(piece, "/A") == 0) {
        if (rs.opt.append) reject_switch(piece);
        rs.opt.append = true;
        return;
    }
    if (std::strcmp(piece, "/M") == 0) {
        if (rs.opt.modified_only) reject_switch(piece);
        rs.opt.modified_only = true;
        return;
    }
    if (piece[0] != '/') reject_switch(piece);

    switch (piece[1]) {
        case 'F':
            if (rs.opt.format) reject_switch(piece);
            if (piece[2] == ':') {
                // The size goes to the formatter as typed; a longer one
                // would reach it cut.
                const char* size = piece + 3;
                size_t length = std::strlen(size);
                if (length > FORMAT_SIZE_MAX) reject_switch(piece);
                rs.opt.format_size_given = true;
                std::memcpy(rs.opt.format_size_text, size, length + 1);
            }
            rs.opt.format = true;
            return;
        case 'L':
            if (rs.opt.log) reject_switch(piece);
            rs.opt.log = true;
            open_log(piece);
            return;
        case 'T':
            if (rs.opt.time) reject_switch(piece);
            rs.opt.time = true;
            parse_time_switch(piece[2] == ':' ? piece + 3 : piece + 2);
            return;
        case 'D':
            if (rs.opt.date) reject_switch(piece);
            rs.opt.date = true;
            parse_date_switch(piece[2] == ':' ? piece + 3 : piece + 2);
            return;
        default:
            reject_switch(piece);
    }
}

// Sets rs.opt.source_removable and rs.opt.target_removable from whole-drive opens
// with hard-error pop-ups off; ends the run with 1678 when /F is given for a
// fixed target, which must never be formatted.
void probe_removable_drives() {
    sys_set_error_popups(0);
    if (probe_removable(rs.opt.source_drive, OPEN_MODE_PROBE_SOURCE)) rs.opt.source_removable = true;
    if (probe_removable(rs.opt.target_drive[0], OPEN_MODE_PROBE_TARGET)) rs.opt.target_removable = true;
    sys_set_error_popups(1);

    if (rs.opt.format && !rs.opt.target_removable) fatal_error(MSG_CANNOT_FORMAT);
}
