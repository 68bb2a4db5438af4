// Formatting a target diskette that cannot be read, by running the system's
// formatter as a child process.
//
// "/F" never forces formatting of a readable diskette; it only changes the
// formatter's command line on the first disk. Whether formatting worked is
// judged by testing the medium afterwards, never by the formatter's status.
#include "archive/formatting.h"

#include <cstdio>
#include <cstring>

#include "archive/target_disks.h"
#include "core/ending.h"
#include "core/message_numbers.h"
#include "core/run_state.h"
#include "msg/display.h"
#include "sys/sys.h"

// The command buffer: the longest command line, "FORMAT A:/ONCE /v:VELDAR001
// /f:1440" (35 characters), and the two NULs that end the argument block.
constexpr size_t FORMAT_COMMAND_SIZE = 37;

// Position of the blank behind the command word: it becomes the NUL that
// separates the program name from its arguments.
constexpr size_t COMMAND_WORD_END = 6;

// Appends text to the zero-filled command buffer, never past its last two
// bytes, which stay the terminating NULs.
static void append_command(char* command, const char* text) {
    size_t used = strlen(command);
    size_t room = FORMAT_COMMAND_SIZE - 2 - used;
    size_t length = strlen(text);
    memcpy(command + used, text, length < room ? length : room);
}

// Builds the formatter's command line for the current disk into the
// zero-filled buffer command. On the first disk "/F" decides: a size alone,
// or nothing at all (the label then comes at the end of the disk); without
// "/F", and on every later disk, the formatter is asked for one diskette and
// gives it its label. Returns whether the label switch is on the line.
static bool build_format_command(char* command) {
    char drive[3];
    snprintf(drive, sizeof drive, "%c:", rs.opt.target_drive[0]);
    format_disk_number(rs.disk.disk_index + 1u);
    char label[16];
    snprintf(label, sizeof label, " /v:VELDAR%s", rs.msg.disk_number_text);

    memset(command, 0, FORMAT_COMMAND_SIZE);
    append_command(command, "FORMAT ");
    append_command(command, drive);

    if (rs.disk.first_disk && rs.opt.format) {
        if (rs.opt.format_size_given) {
            append_command(command, "/f:");
            append_command(command, rs.opt.format_size_text);
        }
        return false;
    }
    append_command(command, "/ONCE");
    append_command(command, label);
    if (!rs.disk.first_disk && rs.opt.format_size_given) {
        append_command(command, " /f:");
        append_command(command, rs.opt.format_size_text);
    }
    return true;
}

// Formats the target diskette when it cannot be read, and returns once the
// diskette in the drive can be read. A write-protected diskette is left as it
// is (emptying it then fails with 19), and the last disk of a set being
// appended to is never formatted. A diskette that stays unreadable is asked
// for again and formatted again, as often as it takes.
//
// The default drive is the start drive while the formatter runs, so that it
// runs where the user started the command; before and after, the walk needs
// the source drive there.
void format_target_if_needed() {
    if (rs.opt.append && rs.disk.first_disk) return;
    uint16_t medium = test_target_medium();
    if (medium == NO_ERROR || medium == ERROR_WRITE_PROTECT) return;

    show_message(MSG_NEW_LINE);
    const uint16_t source_drive_number = uint16_t(rs.opt.source_drive - 'A' + 1);
    const bool switched = source_drive_number != rs.run.start_drive;
    if (switched) sys_select_disk(rs.run.start_drive);

    char command[FORMAT_COMMAND_SIZE];
    const bool labelled = build_format_command(command);

    for (;;) {
        sys_set_error_popups(0);
        run_formatter(command, "FORMAT.COM");
        sys_set_error_popups(1);
        if (test_target_medium() == NO_ERROR) {
            // The formatter has just made this diskette: it carries the label.
            rs.disk.disk_formatted_labelled = labelled;
            show_message(MSG_NEW_LINE);
            break;
        }
        do {
            show_message(MSG_INSERT_DISKETTE);
            show_message(MSG_ROOT_WILL_BE_ERASED);
            medium = test_target_medium();
            if (medium == ERROR_NOT_READY)
                show_message(MSG_NOT_READY);
            else if (medium == ERROR_WRITE_PROTECT)
                show_message(MSG_WRITE_PROTECTED);
        } while (medium == ERROR_NOT_READY || medium == ERROR_WRITE_PROTECT);
        if (medium == NO_ERROR) {
            // A readable diskette put in at the prompt was not formatted
            // here, so it still needs its label at the end of the disk.
            rs.disk.disk_formatted_labelled = false;
            break;
        }
    }

    if (switched) sys_select_disk(source_drive_number);
}

// Runs program synchronously with the command line in command ("FORMAT "
// and the arguments, in a zero-filled buffer), which is turned into the
// platform's argument block in place. A formatter that cannot be started ends
// the run with exit code 6. Its own exit status is not looked at.
void run_formatter(char* command, const char* program) {
    command[COMMAND_WORD_END] = '\0';
    static const char empty_environment[2] = {'\0', '\0'};
    char failed_module[15];
    uint16_t term_code = 0;
    uint16_t result_code = 0;
    sys_exec_program(failed_module, sizeof failed_module, command, empty_environment, &term_code, &result_code,
                     program);
    if (rs.last_result != NO_ERROR) {
        set_exit_code(EXIT_NO_FORMATTER);
        show_message(MSG_NO_FORMATTER);
        clean_up_and_exit();
    }
}
