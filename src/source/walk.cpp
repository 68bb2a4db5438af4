// The source argument and the depth-first walk of the source tree.
//
// The walk works through the source drive's current directory: it changes
// into each directory it visits and searches bare names there, so the copy
// engine and the archive-bit clearing can open files by their bare names.
// With /S the directories still to visit are kept in a singly linked list of
// heap blocks that starts with the directory being visited; every
// subdirectory found is linked in right behind the entry after which the
// previous one went, which yields depth-first pre-order with siblings in the
// platform's listing order.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/ending.h"
#include "core/message_numbers.h"
#include "core/run_state.h"
#include "msg/display.h"
#include "msg/text.h"
#include "source/select.h"
#include "source/walk.h"
#include "sys/sys.h"
#include "transfer/transfer.h"

// Room for the source argument and its completion, terminator included.
constexpr size_t SOURCE_WORK_SIZE = 280;
// Size of the canonical-name buffer handed to the path query.
constexpr uint16_t CANONICAL_NAME_SIZE = 260;

// Writes text to standard output as one write. The line breaks of the lines
// the command writes itself come before the text, never after it alone.
static void write_stdout_text(const std::string& text) {
    write_sync(STDOUT_HANDLE, static_cast<uint16_t>(text.size()), text.data());
}

// Appends text to the NUL-terminated buffer of size bytes; false (buffer
// unchanged) when the result would not fit.
static bool append_text(char* buffer, size_t size, const char* text) {
    size_t have = std::strlen(buffer);
    size_t add = std::strlen(text);
    if (have + add + 1 > size) return false;
    std::memcpy(buffer + have, text, add + 1);
    return true;
}

// True for the two names every directory lists for itself and its parent.
static bool is_dot_name(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Remembers "\" and the source drive's current directory, the place the
// clean-up returns to.
void save_source_dir() {
    rs.walk.saved_source_dir[0] = '\\';
    rs.walk.saved_source_dir[1] = '\0';
    sys_query_current_dir(static_cast<uint16_t>(rs.opt.source_drive - 64), rs.walk.saved_source_dir + 1,
                          sizeof rs.walk.saved_source_dir - 1);
    if (rs.last_result != NO_ERROR) rs.walk.saved_source_dir[1] = '\0';
}

// Sets file_pattern to the last component of source_canonical and refuses a
// pattern that names a character device: such a "file" would be read from
// a device rather than backed up.
static void check_reserved_device_name() {
    static const char* const device_names[] = {"CON", "AUX", "PRN", "NUL", "LPT1", "LPT2"};
    int slash = find_last_char(rs.walk.source_canonical, '\\');
    const char* pattern = slash >= 0 ? rs.walk.source_canonical + slash + 1 : rs.walk.source_canonical + 2;
    // The canonical name is at most 259 characters, so the pattern fits.
    size_t length = std::strlen(pattern);
    if (length >= sizeof rs.walk.file_pattern) length = sizeof rs.walk.file_pattern - 1;
    std::memcpy(rs.walk.file_pattern, pattern, length);
    rs.walk.file_pattern[length] = '\0';
    for (const char* device : device_names) {
        if (std::strcmp(rs.walk.file_pattern, device) == 0) {
            write_stdout_text(std::string("\r\n") + rs.walk.file_pattern + " - ");
            fatal_error(MSG_INCORRECT_PARAMETER);
        }
    }
}

// Turns the source argument into source_canonical, source_dir and
// file_pattern. The short forms are completed first (A: -> A:*, A:.. ->
// A:..\*, A:\DIR\ -> A:\DIR\*); a directory named without wildcards means
// all files in it. Ends the run with message 3, 2 or 1001 where the source
// cannot be used.
void resolve_source(const char* argument) {
    char work[SOURCE_WORK_SIZE];
    if (std::strlen(argument) >= sizeof work) fatal_error(MSG_PATH_NOT_FOUND);
    std::strcpy(work, argument);

    bool fits = true;
    if (ends_with_char(work, ':')) fits = append_text(work, sizeof work, "*");
    if (fits && ends_with_char(work, '.')) fits = append_text(work, sizeof work, "\\");
    if (fits && ends_with_char(work, '\\')) fits = append_text(work, sizeof work, "*");
    if (!fits) fatal_error(MSG_PATH_NOT_FOUND);

    rs.walk.source_canonical[0] = '\0';
    sys_query_path_info(work, PATH_INFO_FULL_NAME, rs.walk.source_canonical, CANONICAL_NAME_SIZE);
    if (rs.last_result != NO_ERROR) fatal_error(MSG_PATH_NOT_FOUND);
    rs.walk.source_canonical[CANONICAL_NAME_SIZE - 1] = '\0';

    bool wildcard =
        find_first_char(rs.walk.source_canonical, '*') >= 0 || find_first_char(rs.walk.source_canonical, '?') >= 0;

    if (rs.opt.source_removable) show_message(MSG_INSERT_SOURCE_DISKETTE);

    uint16_t handle = sys_find_first(rs.walk.source_canonical, SEARCH_ENTRIES, &rs.walk.found_entry);
    if (rs.last_result == NO_ERROR) {
        sys_find_close(handle);
        if ((rs.walk.found_entry.attributes & ATTR_DIRECTORY) && !is_dot_name(rs.walk.found_entry.name) && !wildcard)
            append_text(rs.walk.source_canonical, sizeof rs.walk.source_canonical, "\\*");
    } else if (!rs.opt.subdirs) {
        if (rs.last_result == ERROR_PATH_NOT_FOUND) {
            sys_hint_missing_path(rs.walk.source_canonical);
            fatal_error(MSG_PATH_NOT_FOUND);
        }
        if (rs.last_result == ERROR_FILE_NOT_FOUND || rs.last_result == ERROR_NO_MORE_FILES) {
            sys_hint_missing_path(rs.walk.source_canonical);
            fatal_error(MSG_FILE_NOT_FOUND);
        }
    }

    // The directory part keeps its backslash only for the root (X:\).
    int slash = find_last_char(rs.walk.source_canonical, '\\');
    size_t cut = slash < 0 ? 2 : (slash < 3 ? static_cast<size_t>(slash) + 1 : static_cast<size_t>(slash));
    std::memcpy(rs.walk.source_dir, rs.walk.source_canonical, cut);
    rs.walk.source_dir[cut] = '\0';
    if (slash < 0) append_text(rs.walk.source_dir, sizeof rs.walk.source_dir, "\\");

    check_reserved_device_name();
}

// Links a new directory-list entry for path in right behind
// dir_insert_after (at the head when the list is empty); the new entry
// becomes dir_insert_after. The block is allocated to fit its path; no
// memory ends the run with message 8.
static void insert_dir_entry(const char* path) {
    size_t length = std::strlen(path);
    size_t size = offsetof(DirListEntry, path) + length + 1;
    uint16_t segment = size <= 0xFFFF ? sys_alloc_segment(static_cast<uint16_t>(size), 0) : 0;
    if (segment == 0 || rs.last_result != NO_ERROR) fatal_error(MSG_NO_STORAGE);
    uint8_t* block = sys_segment_address(segment);
    if (block == nullptr) fatal_error(MSG_NO_STORAGE);
    DirListEntry* entry = reinterpret_cast<DirListEntry*>(block);
    entry->segment = segment;
    std::memcpy(block + offsetof(DirListEntry, path), path, length + 1);
    if (rs.walk.dir_insert_after != nullptr) {
        entry->next = rs.walk.dir_insert_after->next;
        rs.walk.dir_insert_after->next = entry;
    } else {
        entry->next = nullptr;
    }
    rs.walk.dir_insert_after = entry;
}

// Gives an entry's block back to the platform.
static void free_dir_entry(DirListEntry* entry) {
    sys_free_segment(entry->segment);
}

// Starts the directory list with the source directory, which is both the
// entry being visited and the one after which its subdirectories go.
static void start_dir_list() {
    rs.walk.dir_insert_after = nullptr;
    insert_dir_entry(rs.walk.source_dir + 2);
    rs.walk.dir_current = rs.walk.dir_insert_after;
}

// True when a search's result says that the directory was searched and
// nothing (more) matched; any other failure means that it could not be
// searched at all (unreadable, gone, or a path too long for its pattern).
static bool search_came_to_an_end(uint16_t result) {
    return result == ERROR_NO_MORE_FILES || result == ERROR_FILE_NOT_FOUND;
}

// Lists the subdirectories of the current directory (hidden and system ones
// too) into the directory list in listing order; no_subdirs tells whether
// there were none. A failing search step ends the listing. False when the
// directory cannot be searched at all: it must not pass for one without
// subdirectories.
static bool collect_subdirs() {
    rs.walk.no_subdirs = true;
    const char* parent = rs.walk.source_dir + 2;
    const char* joiner = ends_with_char(parent, '\\') ? "" : "\\";
    uint16_t handle = sys_find_first("*", SEARCH_SUBDIRS, &rs.walk.subdir_entry);
    if (rs.last_result != NO_ERROR) return search_came_to_an_end(rs.last_result);
    while (rs.last_result == NO_ERROR) {
        if ((rs.walk.subdir_entry.attributes & ATTR_DIRECTORY) && !is_dot_name(rs.walk.subdir_entry.name)) {
            insert_dir_entry((std::string(parent) + joiner + rs.walk.subdir_entry.name).c_str());
            rs.walk.no_subdirs = false;
        }
        sys_find_next(handle, &rs.walk.subdir_entry);
    }
    return true;
}

// Moves to the next directory of the list and enters it. A directory that
// cannot be entered, or entered but not searched (its path leaves no room
// for a search pattern, say), is shown with message 3 and dropped, and the
// walk goes on with the one after it, so one unreadable directory never
// costs the rest of the tree and never reaches the set as an empty one.
// dir_record_due is clear afterwards when the list is done.
static void advance_directory() {
    for (;;) {
        rs.walk.dir_record_due = false;
        for (;;) {
            DirListEntry* next = rs.walk.dir_current->next;
            if (next == nullptr) return;
            if (std::strlen(next->path) + 2 < sizeof rs.walk.source_dir) {
                change_dir_reporting(next->path);
                if (rs.last_result == NO_ERROR) break;
            } else {
                report_unreachable_path(next->path);
            }
            rs.walk.dir_left_out = true;
            rs.walk.dir_current->next = next->next;
            free_dir_entry(next);
        }
        DirListEntry* entered = rs.walk.dir_current->next;
        rs.walk.dir_insert_after = entered;
        rs.walk.dir_record_due = true;
        rs.walk.no_file_found_in_dir = true;
        rs.walk.entry_is_empty_dir = false;
        std::strcpy(rs.walk.source_dir + 2, entered->path);
        free_dir_entry(rs.walk.dir_current);
        rs.walk.dir_current = entered;
        if (collect_subdirs()) return;
        // Nothing was listed in it, so the walk goes on right behind it.
        report_unreachable_path(entered->path);
        rs.walk.dir_left_out = true;
    }
}

// The start directory could be entered but not searched: as for one that
// cannot be entered, its path and message 3, and the run ends with message 3.
[[noreturn]] static void refuse_unsearchable_start() {
    report_unreachable_path(rs.walk.source_dir);
    fatal_error(MSG_PATH_NOT_FOUND);
}

// Enters the source directory, storing its path in the platform's own form,
// and with /S starts the directory list. A source directory that cannot be
// entered ends the run with message 3.
void prepare_walk() {
    if (find_first_char(rs.walk.source_dir, '\\') >= 0 && std::strlen(rs.walk.source_dir) >= 3) {
        change_dir_reporting(rs.walk.source_dir);
        if (rs.last_result != NO_ERROR) {
            // A host path typed without its drive is the usual cause: name
            // the drive's folder, and the drive that reaches the path.
            if (rs.last_result == ERROR_PATH_NOT_FOUND) sys_hint_missing_path(rs.walk.source_canonical);
            fatal_error(MSG_PATH_NOT_FOUND);
        }
        char current[sizeof rs.walk.source_dir - 3];
        sys_query_current_dir(static_cast<uint16_t>(rs.opt.source_drive - 64), current, sizeof current);
        if (rs.last_result == NO_ERROR) {
            rs.walk.source_dir[2] = '\\';
            std::snprintf(rs.walk.source_dir + 3, sizeof rs.walk.source_dir - 3, "%s", current);
        }
    }
    rs.walk.restore_source_dir = true;
    if (rs.opt.subdirs) {
        start_dir_list();
        if (!collect_subdirs()) refuse_unsearchable_start();
    }
}

// With /S, notes whether the pattern matches every name: only then do
// directories without matches reach the set as empty-directory entries.
void note_all_files_pattern() {
    rs.walk.all_files_pattern = false;
    if (rs.opt.subdirs &&
        (compare_text_nocase(rs.walk.file_pattern, "*") == 0 || compare_text_nocase(rs.walk.file_pattern, "*.*") == 0))
        rs.walk.all_files_pattern = true;
}

// Starts the file search of the current directory and, with /S, moves on
// through the tree until a directory yields a file or stands for itself as
// an empty-directory entry. entry_found tells whether either happened.
static void search_first_in_dir() {
    for (;;) {
        rs.walk.entry_found = false;
        bool next_pass = false;
        rs.walk.file_search_handle = sys_find_first(rs.walk.file_pattern, SEARCH_FILES, &rs.walk.found_entry);
        if (rs.last_result == NO_ERROR) {
            rs.walk.entry_found = true;
            rs.walk.no_file_found_in_dir = false;
        } else if (!search_came_to_an_end(rs.last_result)) {
            // Not searched is not empty: the directory is named and left out.
            if (rs.walk.first_search) refuse_unsearchable_start();
            report_unreachable_path(rs.walk.source_dir + 2);
            rs.walk.dir_left_out = true;
            advance_directory();
            next_pass = rs.walk.dir_record_due != 0;
        } else if (!rs.opt.subdirs) {
            // Nothing here, and nowhere else to look.
        } else if (rs.walk.all_files_pattern && (!rs.walk.first_search || !rs.walk.no_subdirs)) {
            // The start directory stands for itself only when it has subdirectories.
            rs.walk.entry_is_empty_dir = true;
            rs.walk.entry_found = true;
        } else {
            advance_directory();
            next_pass = rs.walk.dir_record_due != 0;
        }
        rs.walk.first_search = false;
        if (!next_pass) return;
    }
}

// Continues the file search of the current directory; entry_found tells
// whether it delivered one. After an empty-directory entry there is no
// search to continue.
static void search_next_here() {
    rs.walk.entry_found = false;
    if (rs.walk.entry_is_empty_dir) return;
    sys_find_next(rs.walk.file_search_handle, &rs.walk.found_entry);
    if (rs.last_result == NO_ERROR) rs.walk.entry_found = true;
}

// The current directory's search is done: with /S, goes on in the next
// directory of the walk.
static void search_beyond_dir() {
    rs.walk.entry_found = false;
    if (!rs.opt.subdirs) return;
    if (rs.walk.no_file_found_in_dir) rs.walk.left_dir_without_files = true;
    advance_directory();
    if (rs.walk.dir_record_due) search_first_in_dir();
}

// Continues the file search of the current directory; at its end, with /S,
// goes on in the next directory of the walk.
static void search_next_in_dir() {
    search_next_here();
    if (!rs.walk.entry_found) search_beyond_dir();
}

// Delivers the first entry that passes the selection rules; entry_selected
// tells whether there is one.
void find_first_selected() {
    rs.walk.entry_selected = false;
    search_first_in_dir();
    while (rs.walk.entry_found) {
        select_entry();
        if (rs.walk.entry_selected) return;
        search_next_in_dir();
    }
}

// Delivers the next entry of the current directory that passes the
// selection rules, without leaving it: entry_selected tells whether there
// is one, dir_search_done that the directory has none left.
void find_next_selected_here() {
    rs.walk.entry_selected = false;
    rs.walk.dir_search_done = false;
    for (;;) {
        search_next_here();
        if (!rs.walk.entry_found) {
            rs.walk.dir_search_done = true;
            return;
        }
        select_entry();
        if (rs.walk.entry_selected) return;
    }
}

// After find_next_selected_here found the directory done: delivers the next
// entry of the rest of the walk that passes the selection rules;
// entry_selected tells whether there is one.
void find_next_selected_beyond() {
    rs.walk.entry_selected = false;
    rs.walk.dir_search_done = false;
    search_beyond_dir();
    while (rs.walk.entry_found) {
        select_entry();
        if (rs.walk.entry_selected) return;
        search_next_in_dir();
    }
}

// Delivers the next entry that passes the selection rules; entry_selected
// tells whether there is one.
void find_next_selected() {
    find_next_selected_here();
    if (rs.walk.dir_search_done) find_next_selected_beyond();
}

// Returns the source drive to the directory it had at program start. A
// failure is shown (path and message 3) and does not stop the caller.
void restore_saved_source_dir() {
    std::string path = std::string(1, rs.opt.source_drive) + ":" + rs.walk.saved_source_dir;
    change_dir_reporting(path.c_str());
}

void note_dir_record_written() {
    rs.walk.dir_record_due = false;
    rs.walk.left_dir_without_files = false;
}

void note_dir_record_closed() {
    rs.walk.left_dir_without_files = false;
}
