// Target disks: asking for each diskette, testing and emptying it, creating
// or reopening the two files of a disk, and protecting and labelling them
// when the disk is finished.
//
// A diskette holds CONTROL.nnn and VELDAR.nnn in its root; a fixed disk holds
// them in \VELDAR and is always disk 001. Whatever sits in the emptied place
// goes, not only an earlier set: the user was warned before.
#include "archive/target_disks.h"

#include <cstdio>
#include <cstring>

#include "archive/append.h"
#include "archive/archive_format.h"
#include "archive/copy_engine.h"
#include "archive/formatting.h"
#include "archive/records.h"
#include "core/ending.h"
#include "core/message_numbers.h"
#include "core/run_state.h"
#include "log/log.h"
#include "msg/display.h"
#include "sys/sys.h"
#include "transfer/transfer.h"

// The attributes of a finished disk's two files: read-only and archive.
constexpr uint16_t FINISHED_FILE_ATTRIBUTES = ATTR_READ_ONLY | ATTR_ARCHIVE;

// Room for "X:\VELDAR\" and a name of up to 255 characters.
constexpr size_t TARGET_PATH_SIZE = 272;

// True on the first disk of an append run: the disk of an existing set,
// which is neither formatted, emptied nor given a new header.
static bool appending_to_old_disk() {
    return rs.opt.append && rs.disk.first_disk;
}

// The directory part of the target, with its trailing backslash: "X:\" on a
// diskette, "X:\VELDAR\" on a fixed disk.
static void form_target_place(char* out, size_t size) {
    if (rs.opt.target_removable)
        snprintf(out, size, "%c:\\", rs.opt.target_drive[0]);
    else
        snprintf(out, size, "%c:\\VELDAR\\", rs.opt.target_drive[0]);
}

void form_disk_file_name(char* out, size_t size, const char* word) {
    char place[16];
    form_target_place(place, sizeof place);
    snprintf(out, size, "%s%s.%s", place, word, rs.msg.disk_number_text);
}

// Creates (or truncates) one file of a new disk; returns its handle. A file
// that cannot be created makes the disk unusable.
static uint16_t create_disk_file(const char* word) {
    char name[TARGET_PATH_SIZE];
    form_disk_file_name(name, sizeof name, word);
    uint16_t handle = sys_open(name, OPEN_CREATE_OR_REPLACE, ATTR_ARCHIVE, OPEN_MODE_NEW_DISK_FILE, 0);
    if (rs.last_result != NO_ERROR) fatal_error(MSG_TARGET_CANNOT_BE_USED);
    return handle;
}

// Clears the read-only bit of one file of the old last disk and opens it for
// exclusive reading and writing into *handle. *saved receives the attributes
// it had. A file that cannot be opened gets them back and false is returned.
static bool reopen_disk_file(const char* word, uint16_t* handle, uint16_t* saved) {
    char name[TARGET_PATH_SIZE];
    form_disk_file_name(name, sizeof name, word);
    uint16_t attributes = sys_query_file_mode(name);
    bool cleared = rs.last_result == NO_ERROR;
    if (cleared) {
        *saved = attributes;
        sys_set_file_mode(name, attributes & ~ATTR_READ_ONLY);
    }
    *handle = sys_open(name, OPEN_EXISTING, 0, OPEN_MODE_REOPEN_DISK_FILE, 0);
    if (rs.last_result == NO_ERROR) return true;
    // Another run writing the set there: the user is told which file is in use.
    if (rs.last_result == ERROR_SHARING_VIOLATION) report_path(name, MSG_SHARING_VIOLATION);
    if (cleared) sys_set_file_mode(name, attributes);
    return false;
}

// Puts the attributes of a reopened file back as they were.
static void restore_disk_file_mode(const char* word, uint16_t attributes) {
    char name[TARGET_PATH_SIZE];
    form_disk_file_name(name, sizeof name, word);
    sys_set_file_mode(name, attributes);
}

// Prepares the first disk of the run and, unless the run appends to an
// existing set, writes its ControlHeader (which brings the first
// DirectoryRecord with it).
void open_first_target_disk() {
    if (rs.opt.target_removable)
        prepare_diskette();
    else
        prepare_fixed_disk_target();
    if (!rs.opt.append) write_control_header();
}

// Asks for a diskette until a readable or at least present one is in the
// drive, formats it when it cannot be read, checks an old set's last disk
// when appending, empties the root and opens the disk's two files. Ends with
// both files open and data_file_size / control_file_size set.
void prepare_diskette() {
    for (;;) {
        if (appending_to_old_disk()) {
            show_message(MSG_INSERT_LAST_DISKETTE);
        } else {
            show_message(MSG_INSERT_DISKETTE);
            show_message(MSG_ROOT_WILL_BE_ERASED);
        }
        if (test_target_medium() != ERROR_NOT_READY) break;
        show_message(MSG_NOT_READY);
    }
    sys_set_last_result(NO_ERROR);

    format_target_if_needed();
    if (appending_to_old_disk()) check_last_disk();

    show_message(MSG_BACKING_UP_TO);
    show_message(MSG_DISKETTE_NUMBER);
    empty_target();

    // A log on the target travels with the disks: each one carries the
    // lines of the entries stored on it, under a heading of its own.
    if (rs.log.on_target) {
        if (!rs.log.file_open) open_log(rs.log.path);
        write_log_heading();
    }
    create_disk_files();
}

// Readies \VELDAR of a fixed target. An existing directory with anything in
// it is emptied after a warning, unless the run appends to the set in it.
// No disk number, no prompt, no medium test: a fixed disk is always there.
void prepare_fixed_disk_target() {
    char pattern[16];
    snprintf(pattern, sizeof pattern, "%c:\\VELDAR\\*", rs.opt.target_drive[0]);
    if (path_exists(pattern)) {
        if (!rs.opt.append) {
            show_message(MSG_VELDAR_DIR_WILL_BE_ERASED);
            empty_target();
        }
    } else {
        // A failure to create it shows up when the files cannot be created.
        char dir[16];
        snprintf(dir, sizeof dir, "%c:\\VELDAR", rs.opt.target_drive[0]);
        sys_make_dir(dir);
        empty_target();
    }
    show_message(MSG_BACKING_UP_TO);
    create_disk_files();
}

// Creates the current disk's data file, then its control file (create or
// replace, archive attribute, read-write, others may read). On the first disk
// of an append run the old disk's files are reopened instead.
void create_disk_files() {
    if (appending_to_old_disk()) {
        reopen_disk_files_for_append();
        return;
    }
    format_disk_number(rs.disk.disk_index + 1u);
    rs.disk.data_handle = create_disk_file(DATA_FILE_WORD);
    rs.disk.data_file_open = true;
    rs.disk.control_handle = create_disk_file(CONTROL_FILE_WORD);
    rs.disk.control_file_open = true;
    rs.disk.data_file_size = 0;
    rs.disk.control_file_size = 0;
    rs.records.dir_record_on_disk = false;
    rs.records.file_record_on_disk = false;
}

// Reopens the two files of an existing set's last disk (data file first) for
// appending at their ends. The control file is examined before anything is
// written to it (check_appended_control_file): one of an older format, or a
// fixed disk whose set does not end on it, is refused here, with its two
// files closed and their attributes put back, so nothing on the disk
// changes. Extending any disk but a set's last would leave a set whose
// later disks no longer follow on.
void reopen_disk_files_for_append() {
    format_disk_number(rs.disk.disk_index + 1u);
    uint16_t data_mode = FINISHED_FILE_ATTRIBUTES;
    uint16_t control_mode = FINISHED_FILE_ATTRIBUTES;
    if (!reopen_disk_file(DATA_FILE_WORD, &rs.disk.data_handle, &data_mode)) fatal_error(MSG_TARGET_CANNOT_BE_USED);
    rs.disk.data_file_open = true;

    uint16_t refusal = MSG_TARGET_CANNOT_BE_USED;
    if (reopen_disk_file(CONTROL_FILE_WORD, &rs.disk.control_handle, &control_mode)) {
        refusal = check_appended_control_file();
        if (refusal != 0) {
            sys_close(rs.disk.control_handle);
            restore_disk_file_mode(CONTROL_FILE_WORD, control_mode);
        }
    }
    if (refusal != 0) {
        sys_close(rs.disk.data_handle);
        rs.disk.data_file_open = false;
        restore_disk_file_mode(DATA_FILE_WORD, data_mode);
        fatal_error(refusal);
    }
    rs.disk.control_file_open = true;

    rs.disk.data_file_size = seek_file(rs.disk.data_handle, SEEK_FROM_END, 0);
    rs.disk.control_file_size = seek_file(rs.disk.control_handle, SEEK_FROM_END, 0);
    rs.records.dir_record_on_disk = false;
    rs.records.file_record_on_disk = false;
}

// True when name is the log of this run, open on the target.
static bool is_own_open_log(const char* name) {
    if (!rs.log.on_target || !rs.log.file_open) return false;
    uint8_t same = sys_query_same_file(rs.log.handle, name);
    return rs.last_result == NO_ERROR && same != 0;
}

// Ends the run, naming the file, when a file that pattern finds in place is
// open in another process or held under a host program's lock. Another run
// writing its set there may by now hold only its last file (its log, once
// the set files are closed), so every file is looked at before any is
// deleted. The look is the platform's and stands outside the numbered
// calls, so the deletes that follow keep their numbers.
static void refuse_target_in_use(const char* place, const char* pattern) {
    char held[256];
    uint16_t code = sys_find_held_file(pattern, held, sizeof held);
    if (code != ERROR_SHARING_VIOLATION) return;
    sys_set_last_result(code);
    char name[TARGET_PATH_SIZE];
    snprintf(name, sizeof name, "%s%s", place, held);
    report_path(name, MSG_SHARING_VIOLATION);
    fatal_error(MSG_TARGET_CANNOT_BE_USED);
}

// Deletes every file, hidden and system ones included, in the root of the
// diskette or in \VELDAR; subdirectories and their contents stay. A
// write-protected medium ends the run, and so does a file that lies on
// another file system (mounted there): it is not the medium's to delete, nor
// to change. So does a file that another process has open: another run
// writing its set there must find it as it left it, so the file is named
// and nothing is touched. A file that resists for another reason (the log
// of this run is open on the target, say) loses its attributes and is
// deleted once more, whatever comes of that.
void empty_target() {
    if (appending_to_old_disk()) return;

    char place[16];
    form_target_place(place, sizeof place);
    char pattern[20];
    snprintf(pattern, sizeof pattern, "%s*", place);
    refuse_target_in_use(place, pattern);

    FoundEntry entry;
    uint16_t search = sys_find_first(pattern, SEARCH_FILES, &entry);
    while (rs.last_result == NO_ERROR) {
        char name[TARGET_PATH_SIZE];
        snprintf(name, sizeof name, "%s%s", place, entry.name);
        sys_set_error_popups(1);
        sys_delete(name);
        if (rs.last_result == ERROR_WRITE_PROTECT) fatal_error(MSG_WRITE_PROTECTED);
        if (rs.last_result == ERROR_NOT_SAME_DEVICE) fatal_error(MSG_TARGET_CANNOT_BE_USED);
        if (rs.last_result == ERROR_SHARING_VIOLATION && !is_own_open_log(name)) {
            report_path(name, MSG_SHARING_VIOLATION);
            fatal_error(MSG_TARGET_CANNOT_BE_USED);
        }
        if (rs.last_result != NO_ERROR) {
            sys_set_file_mode(name, 0);
            sys_delete(name);
        }
        sys_set_error_popups(0);
        sys_find_next(search, &entry);
    }
}

// Searches the target root for one entry of any kind. A readable root, even
// an empty one, gives 0; any other failure comes back as its code (21 no
// diskette, 26 a medium that cannot be read, ...).
uint16_t test_target_medium() {
    sys_set_error_popups(0);
    FoundEntry entry;
    uint16_t search = sys_find_first(rs.run.target_root_pattern, SEARCH_MEDIUM_TEST, &entry);
    uint16_t result = rs.last_result;
    if (result == NO_ERROR)
        sys_find_close(search);
    else if (result == ERROR_NO_MORE_FILES)
        result = NO_ERROR;
    sys_set_error_popups(1);
    return result;
}

// The clean-up's question: is the target medium gone (21) or unreadable
// (26)? Then nothing on it may be touched. Every other answer counts as
// present.
uint16_t target_medium_missing() {
    uint16_t result = test_target_medium();
    if (result == ERROR_NOT_READY || result == ERROR_NOT_DOS_DISK) return result;
    return NO_ERROR;
}

// True when pattern matches any file or directory, hidden and system ones
// included. The search is not left open.
bool path_exists(const char* pattern) {
    FoundEntry entry;
    uint16_t search = sys_find_first(pattern, SEARCH_ENTRIES, &entry);
    if (rs.last_result != NO_ERROR) return false;
    sys_find_close(search);
    return true;
}

// Moves on to the next diskette after end_target_disk has finished the full
// one and counted it: prompts for, prepares and opens the new disk, repeats
// the logging notice and the listing line of a file that continues here,
// then writes the header, the current directory's record and the record of
// the entry being handled.
void next_target_disk() {
    rs.disk.first_disk = false;
    rs.disk.disk_formatted_labelled = false;
    rs.records.dir_file_count = 0;
    rs.copy.disk_bytes_stored = 0;
    show_message(MSG_NEW_LINE);
    prepare_diskette();
    rs.disk.disk_ended = false;
    if (logging()) show_message(MSG_LOGGING_TO);
    if (rs.copy.file_continues) list_entry();
    write_control_header();
    write_file_record();
}

// Closes the control file, then the data file, of the current disk, where
// open, and clears their flags. False when a close failed: the medium may
// then not hold what was written, which the caller treats as a write error.
bool close_disk_files() {
    bool closed = true;
    if (rs.disk.control_file_open) {
        sys_close(rs.disk.control_handle);
        closed = rs.last_result == NO_ERROR;
        rs.disk.control_file_open = false;
    }
    if (rs.disk.data_file_open) {
        sys_close(rs.disk.data_handle);
        closed = closed && rs.last_result == NO_ERROR;
        rs.disk.data_file_open = false;
    }
    return closed;
}

// The open flag goes with the close, whatever its result: the handle is
// spent either way.
bool close_last_data_file() {
    commit_disk_file(rs.disk.data_handle);
    sys_close(rs.disk.data_handle);
    rs.disk.data_file_open = false;
    return rs.last_result == NO_ERROR;
}

// The disk is marked even when the close failed: marking changes nothing
// in the set, and the caller ends the run with a write error then.
bool close_last_control_file() {
    finish_archive_set();
    commit_disk_file(rs.disk.control_handle);
    sys_close(rs.disk.control_handle);
    const bool closed = rs.last_result == NO_ERROR;
    rs.disk.control_file_open = false;
    mark_disk_files();
    return closed;
}

// Leaves a finished disk's two files read-only (control file first, then
// data file) and labels a diskette that the formatter did not label. The
// files are closed by then; failures here change nothing in the set.
void mark_disk_files() {
    format_disk_number(rs.disk.disk_index + 1u);
    char name[TARGET_PATH_SIZE];
    form_disk_file_name(name, sizeof name, CONTROL_FILE_WORD);
    sys_set_file_mode(name, FINISHED_FILE_ATTRIBUTES);
    form_disk_file_name(name, sizeof name, DATA_FILE_WORD);
    sys_set_file_mode(name, FINISHED_FILE_ATTRIBUTES);
    if (rs.opt.target_removable && !rs.disk.disk_formatted_labelled) write_volume_label();
}

// Labels the target diskette "VELDAR  nnn" (eleven characters) for the
// current disk. The result is not tested: a missing label loses nothing.
void write_volume_label() {
    format_disk_number(rs.disk.disk_index + 1u);
    VolumeLabelBlock block;
    char text[16];
    snprintf(text, sizeof text, "VELDAR  %s", rs.msg.disk_number_text);
    block.length = uint8_t(sizeof block.label);
    memcpy(block.label, text, sizeof block.label);
    sys_set_volume_label(uint16_t(rs.opt.target_drive[0] - 64), &block, sizeof block);
}
