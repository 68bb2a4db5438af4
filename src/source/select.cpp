// The selection rules: which of the entries the walk finds are copied, and
// the archive bit that marks a copied file as backed up.
#include <cstring>

#include "core/run_state.h"
#include "source/select.h"

// Files of the operating system itself, never backed up: its swap file and
// the file that holds the extended attributes of a volume.
static const char* const excluded_system_files[] = {"KESTRAN.DAT", "XT FORK. QV"};

// Decides whether the current entry is copied; sets entry_selected. Every
// rule can only take the mark away, so their order does not matter.
void select_entry() {
    // An empty-directory entry carries no file data for the rules to judge.
    // A full run records it, so the directory comes back on a restore. A run
    // that copies only what changed (/M) or was written lately (/T, /D) leaves
    // it out: the full run recorded it already, and a run that finds nothing
    // new must say so instead of erasing a diskette for directories alone.
    if (rs.empty_dir_entry) {
        rs.entry_selected = !(rs.opt_modified_only || rs.opt_time || rs.opt_date);
        return;
    }
    rs.entry_selected = 1;
    const FoundEntry& entry = rs.found_entry;

    if (entry.attributes & ATTR_VOLUME_LABEL) rs.entry_selected = 0;
    if (rs.opt_modified_only && !(entry.attributes & ATTR_ARCHIVE)) rs.entry_selected = 0;
    if (rs.opt_time) {
        // With a date, the time only matters on that very day; alone, it is a
        // time of day whatever the date.
        if (rs.opt_date) {
            if (entry.write_date == rs.after_date && rs.after_time > entry.write_time) rs.entry_selected = 0;
        } else if (rs.after_time > entry.write_time) {
            rs.entry_selected = 0;
        }
    }
    if (rs.opt_date && rs.after_date > entry.write_date) rs.entry_selected = 0;
    if (is_excluded_system_file(entry.name)) rs.entry_selected = 0;
    // The run's own log grows while the run goes on. While it is open it is
    // known by the file it is, whatever case or name it was typed with;
    // otherwise by its name in its own directory.
    if (rs.opt_log && rs.entry_selected) {
        if (rs.log_file_open) {
            if (sys_query_same_file(rs.log_handle, entry.name)) rs.entry_selected = 0;
        } else if (rs.log_dir[0] == rs.source_dir[0] && std::strcmp(rs.log_dir, rs.source_dir) == 0 &&
                   std::strcmp(entry.name, rs.log_name) == 0) {
            rs.entry_selected = 0;
        }
    }
}

// True when name, in any case of the letters a to z, is one of the
// operating system's own files.
bool is_excluded_system_file(const char* name) {
    size_t length = std::strlen(name);
    if (length > 12) return false;
    char upper[13];
    for (size_t i = 0; i <= length; i++) {
        char c = name[i];
        upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    for (const char* excluded : excluded_system_files)
        if (std::strcmp(upper, excluded) == 0) return true;
    return false;
}

// Clears the archive bit of a file in the current directory, leaving its
// other attributes as they are; a later /M run passes over it until it
// changes again. Failures are ignored (last_result keeps them).
void clear_archive_bit(const char* name) {
    uint16_t attributes = sys_query_file_mode(name);
    if (rs.last_result != NO_ERROR) return;
    sys_set_file_mode(name, static_cast<uint16_t>(attributes & ~ATTR_ARCHIVE));
}
