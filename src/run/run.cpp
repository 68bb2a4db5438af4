// The spine of the command: the entry routine with its set-up steps in their
// fixed order, the run loop, the one clean-up path through which every run
// ends, fatal errors and the Ctrl+C / Ctrl+Break handler.
//
// Exit codes: 0 normal end; 1 nothing passed the selection rules; 2 a file
// could not be copied in full, or the walk had to leave out a directory or
// a name; 3 interrupted; 4 a fatal error
// after its message; 6 the formatter could not be started.
#include "run/run.h"

#include <cstring>

#include "archive/copy_engine.h"
#include "archive/records.h"
#include "archive/target_disks.h"
#include "core/message_numbers.h"
#include "core/run_state.h"
#include "log/log.h"
#include "msg/catalogue.h"
#include "msg/display.h"
#include "msg/text.h"
#include "run/command_line.h"
#include "run/dates.h"
#include "source/walk.h"
#include "sys/sys.h"
#include "transfer/transfer.h"

namespace {

// The version word of the platform the command is made for (major 20, minor 11).
constexpr uint16_t REQUIRED_VERSION = 0x140B;

// The version check's answer for a platform of another version.
constexpr uint16_t VERSION_MISMATCH = 1000;

// True when clean-up step n is still to run; marks it begun.
bool begin_clean_up_step(int n) {
    if (rs.run.clean_up_step >= n) return false;
    rs.run.clean_up_step = n;
    return true;
}

// The line break of the break handler. While a write to the target is being
// issued, the write semaphore may already be owned for a write that will now
// never be issued, and the line break's usual wait for it would never end;
// the target is left as it is then, so nothing is lost by not waiting.
void show_break_line() {
    if (rs.transfer.target_write_pending_or_failed)
        sys_write(STDOUT_HANDLE, rs.msg.crlf_text, 2);
    else
        show_message(MSG_NEW_LINE);
}

// A target file that could not be committed or closed: the medium may not
// hold what was written. Reported as a write error; nothing more is done to
// the target.
[[noreturn]] void end_on_target_failure() {
    leave_target_alone();
    fatal_error(MSG_DISK_WRITE_ERROR);
}

}  // namespace

// The entry routine. Binds the platform, the way out and the message table,
// then runs the set-up steps in their fixed order, each of which may end the
// run, and enters the run loop. Never returns: every run ends in
// clean_up_and_exit.
void run_command(int argc, char** argv) {
    reset_run_state();
    sys_start(&rs, argc > 0 ? argv[0] : "veldar");
    register_run_ending(end_run_fatally, clean_up_run);
    bind_message_table();

    if (check_platform_version() == VERSION_MISMATCH) fatal_error(MSG_WRONG_VERSION);

    // Every later comparison of switches and drive letters relies on this.
    for (int i = 1; i < argc; i++) upper_text_in_place(argv[i]);

    // The query itself marks the drive for the clean-up when it succeeds.
    rs.run.start_drive = sys_query_current_disk();

    check_drive_arguments(argc, argv);
    load_country_conventions();
    prescan_date_switch(argc, argv);
    parse_switches(argv);
    save_source_dir();
    probe_removable_drives();
    resolve_source(argv[1]);

    alloc_copy_buffers();
    start_transfer();

    rs.run.target_root_pattern[0] = rs.opt.target_drive[0];
    std::memcpy(rs.run.target_root_pattern + 1, ":\\*", 4);

    install_break_handler();
    sys_select_disk(uint16_t(rs.opt.source_drive - 'A' + 1));
    run_all_files();
}

// 1000 when the platform reports another version than the command was made
// for. A version query that fails lets the run go on. On the right version
// the code page's text tables are loaded; their result is returned.
uint16_t check_platform_version() {
    uint16_t version = sys_get_version();
    if (rs.last_result != 0) return 0;
    if (version != REQUIRED_VERSION) return VERSION_MISMATCH;
    return load_text_tables();
}

// The run loop: the first selected entry, the first target disk, then every
// selected entry through the copy engine. Drive errors come back as result
// codes meanwhile. Ends in the clean-up.
void run_all_files() {
    prepare_walk();
    note_all_files_pattern();
    sys_set_error_popups(0);

    find_first_selected();
    if (rs.walk.entry_selected) {
        open_first_target_disk();
        do {
            open_source_file();
            if (rs.copy.source_open) copy_file_data();
            if (rs.ending.exit_code == EXIT_NOT_ALL_COPIED) rs.run.run_incomplete = true;
            // The last file's write goes on while the walk looks further in
            // its directory; it is settled there before the walk leaves.
            find_next_selected_here();
            if (rs.walk.dir_search_done) {
                settle_stored_file();
                find_next_selected_beyond();
            }
        } while (rs.walk.entry_selected);
        show_message(MSG_NEW_LINE);
        // The exit code of an entry is set back for the next one; a file
        // that could not be copied, a directory the walk could not enter or
        // a name the platform had to leave out still leaves the run with 2.
        if (rs.ending.exit_code == EXIT_NORMAL &&
            (rs.run.run_incomplete || rs.walk.dir_left_out || sys_query_withheld_names() != 0))
            set_exit_code(EXIT_NOT_ALL_COPIED);
    } else {
        show_message(MSG_NO_FILES);
        set_exit_code(EXIT_NO_FILES);
    }

    sys_set_error_popups(1);
    clean_up_and_exit();
}

// The run's fatal error, which fatal_error calls: shows message number, then
// ends the run with exit code 4. The message comes first, so a display that
// fails leaves the exit code as it was.
void end_run_fatally(uint16_t number) {
    show_message(number);
    set_exit_code(EXIT_FATAL);
    clean_up_and_exit();
}

// The only way out of a run. A target whose write was being issued or failed,
// or whose medium is gone, is left exactly as it is; otherwise the disk in
// the drive is finished as the last one of the set. Then the log and the
// source file are closed, the default drive and the source directory are
// put back, and the buffers freed. clean_up_and_exit calls it.
void clean_up_run() {
    rs.run.clean_up_started = true;
    if (rs.transfer.target_write_pending_or_failed) exit_process();

    // Before the target drive is known there is nothing on it to finish. A
    // medium that went away with the disk's files open leaves a set that
    // was never finished, and the user must be told so.
    if (begin_clean_up_step(1) && rs.run.target_root_pattern[0] != 0) {
        uint16_t missing = target_medium_missing();
        if (missing == ERROR_NOT_READY || missing == ERROR_NOT_DOS_DISK) {
            if (rs.disk.data_file_open || rs.disk.control_file_open) {
                leave_target_alone();  // whatever happens now, the target stays as it is
                if (rs.ending.exit_code != EXIT_INTERRUPTED) set_exit_code(EXIT_FATAL);
                show_message(MSG_NEW_LINE);
                show_message(MSG_LAST_DISK_NOT_FINISHED);
            }
            exit_process();
        }
    }

    // A data write that failed after it was issued makes the disk's records
    // describe bytes that are not there: the disk must not look finished.
    // A file whose last write was still under way is settled first, as the
    // next file would have: counted on the disk once its write is known to
    // be there, and only then its archive bit cleared.
    if (rs.copy.stored_file_pending && rs.disk.data_file_open) settle_stored_file();
    bool target_intact = true;
    if (begin_clean_up_step(2) && rs.disk.data_file_open && last_async_write_failed()) {
        target_intact = false;
        leave_target_alone();
        set_exit_code(EXIT_FATAL);
        show_message(MSG_DISK_WRITE_ERROR);
    }

    // Both files are committed to the medium before the run ends: a
    // finished run is believed. A commit or a close that fails is a write
    // error, and the set is left unfinished where it still can be.
    if (target_intact) {
        if (begin_clean_up_step(3) && rs.disk.data_file_open && !close_last_data_file()) end_on_target_failure();
        if (begin_clean_up_step(4) && rs.disk.control_file_open && !close_last_control_file()) end_on_target_failure();
    }

    if (begin_clean_up_step(5)) close_log();
    if (begin_clean_up_step(6) && rs.copy.source_open) sys_close(rs.copy.source_handle);
    if (begin_clean_up_step(7) && rs.restore_default_drive) sys_select_disk(rs.run.start_drive);
    if (begin_clean_up_step(8) && rs.walk.restore_source_dir) restore_saved_source_dir();
    if (begin_clean_up_step(9)) {
        sys_free_segment(rs.copy.buffer_seg_a);
        sys_free_segment(rs.copy.buffer_seg_b);
        sys_free_segment(rs.copy.dir_ea_seg);
        sys_free_segment(rs.copy.file_ea_seg);
    }
    exit_process();
}

// Routes Ctrl+C and Ctrl+Break to break_handler.
void install_break_handler() {
    sys_set_break_handler(SIG_CTRL_C, SIG_ACTION_HANDLER, break_handler);
    sys_set_break_handler(SIG_CTRL_BREAK, SIG_ACTION_HANDLER, break_handler);
}

// Ctrl+C or Ctrl+Break: says whether the file last shown was left unfinished,
// says that the program ended early, ignores further presses and ends the run
// with exit code 3. Once the clean-up is under way a press changes nothing:
// the run is ending already, and its steps must not be run over again.
void break_handler() {
    if (rs.run.clean_up_started) return;

    set_exit_code(EXIT_INTERRUPTED);
    if (rs.copy.file_continues || rs.disk.data_file_open) {
        show_break_line();
        show_message(MSG_LAST_FILE_SHOWN_NOT_BACKED_UP);
    }
    show_break_line();
    show_message(MSG_INTERRUPTED);
    sys_set_break_handler(SIG_CTRL_C, SIG_ACTION_IGNORE, nullptr);
    sys_set_break_handler(SIG_CTRL_BREAK, SIG_ACTION_IGNORE, nullptr);
    clean_up_and_exit();
}
