// The selection rules: which of the entries the walk finds are copied, and
// the archive bit that marks a copied file as backed up.
#include <cstring>

#include "core/run_state.h"
#include "msg/text.h"
#include "source/select.h"
#include "sys/sys.h"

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
    if (rs.walk.entry_is_empty_dir) {
        rs.walk.entry_selected = !(rs.opt.modified_only || rs.opt.time || rs.opt.date);
        return;
    }
    rs.walk.entry_selected = true;
    const FoundEntry& entry = rs.walk.found_entry;

    if (entry.attributes & ATTR_VOLUME_LABEL) rs.walk.entry_selected = false;
    if (rs.opt.modified_only && !(entry.attributes & ATTR_ARCHIVE)) rs.walk.entry_selected = false;
    if (rs.opt.time) {
        // With a date, the time only matters on that very day; alone, it is a
        // time of day whatever the date.
        if (rs.opt.date) {
            if (entry.write_date == rs.opt.after_date && rs.opt.after_time > entry.write_time)
                rs.walk.entry_selected = false;
        } else if (rs.opt.after_time > entry.write_time) {
            rs.walk.entry_selected = false;
        }
    }
    if (rs.opt.date && rs.opt.after_date > entry.write_date) rs.walk.entry_selected = false;
    if (is_excluded_system_file(entry.name)) rs.walk.entry_selected = false;
    // The run's own log grows while the run goes on. While it is open it is
    // known by the file it is, whatever case or name it was typed with;
    // otherwise by its name in its own directory.
    if (rs.opt.log && !rs.log.stopped && rs.walk.entry_selected) {
        if (rs.log.file_open) {
            if (sys_query_same_file(rs.log.handle, entry.name)) rs.walk.entry_selected = false;
        } else if (rs.log.dir[0] == rs.walk.source_dir[0] && std::strcmp(rs.log.dir, rs.walk.source_dir) == 0 &&
                   std::strcmp(entry.name, rs.log.name) == 0) {
            rs.walk.entry_selected = false;
        }
    }
}

// True when name, in any case of the letters a to z, is one of the
// operating system's own files.
bool is_excluded_system_file(const char* name) {
    for (const char* excluded : excluded_system_files)
        if (equal_ascii_nocase(name, excluded)) return true;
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
