// Directory searches.
//
// A search asks the medium's record for the listing of its directory once,
// when it begins (the names that match the pattern, sorted, each looked at
// as it is handed out; a host folder's listing is media/folder_listing.cpp),
// and each step then hands out the next entry that passes the search's
// attribute mask.
//
// What a listing leaves out of view is reported here: a name that could not
// be resolved back to the same file (one that holds '\' or reads as a drive:
// opened by its bare name it would be another file) once on standard error
// and counted, so the run can tell that it has not backed up everything.
// Symbolic links to directories, dangling links, FIFOs, sockets and devices
// are named once each on standard error too, by the search that would have
// delivered them had a set been able to hold them (a link to a directory by
// a search for subdirectories, the rest by one for files), with one count of
// them all at the end; the platform's own file and other drives' folders
// pass in silence.
//
// A directory that cannot be searched or read gives 5 instead of a listing:
// an empty listing would let it pass for an empty directory.
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include <unistd.h>

#include "sys/fs/fs.h"

namespace {

// An open search.
struct Search {
    uint16_t drive;                          // drive searched
    std::string pattern;                     // emulated full pattern (trace, faults)
    uint16_t mask;                           // attribute mask
    bool single;                             // a name without wildcards: 2 rather than 18 when it is not found
    std::unique_ptr<MediumListing> listing;  // the medium's listing of the directory
};

}  // namespace

static std::map<uint16_t, Search> searches;  // open searches by handle
static std::set<std::string> withheld;       // host paths of names left out as unresolvable
static std::set<std::string> passed_over;    // host paths of entries a set cannot hold, named once
static uint16_t next_search_handle = 1;      // where the next handle number is looked for
static const size_t MAX_SEARCHES = 4096;     // open searches at one time

void find_reset() {
    searches.clear();
    next_search_handle = 1;
    withheld.clear();
    passed_over.clear();
    folder_listings_reset();
}

// What a set cannot hold, for the report of an entry left out.
static const char* exclusion_text(Exclusion why) {
    switch (why) {
        case DIR_LINK:
            return "a symbolic link to a directory";
        case DANGLING:
            return "a symbolic link that leads nowhere";
        case SPECIAL_LINK:
            return "a symbolic link to a FIFO, socket or device";
        case FIFO:
            return "a FIFO";
        case SOCKET:
            return "a socket";
        case DEVICE:
            return "a device";
        default:
            return "";
    }
}

// Names the entry name of directory dir_host (emulated dir_emu) on standard
// error as one a set cannot hold, the first time a search passes it.
static void pass_over(const std::string& dir_host, const std::string& dir_emu, const std::string& name, Exclusion why) {
    if (!passed_over.insert(host_join(dir_host, name)).second) return;
    std::string joiner = !dir_emu.empty() && dir_emu.back() == '\\' ? "" : "\\";
    std::string line = "\r\n" + name_shown(dir_emu + joiner + name) + " is not backed up: a set cannot hold " +
                       exclusion_text(why) + ".\r\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

void find_report_passed_over() {
    size_t n = passed_over.size();
    if (n == 0) return;
    std::string line = "\r\n" + std::to_string(n) + (n == 1 ? " entry was" : " entries were") +
                       " not backed up: a set cannot hold symbolic links to directories, dangling links, FIFOs, "
                       "sockets or devices.\r\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    passed_over.clear();
}

// Leaves the name of directory dir_host (emulated dir_emu) out of a listing
// because it would read as another path; reported the first time only.
static void withhold_name(const std::string& dir_host, const std::string& dir_emu, const std::string& name) {
    if (!withheld.insert(host_join(dir_host, name)).second) return;
    std::string joiner = !dir_emu.empty() && dir_emu.back() == '\\' ? "" : "\\";
    std::string line = "\r\n" + name_shown(dir_emu + joiner + name) +
                       " is not backed up: its name would read as another path on this system.\r\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

uint32_t sys_query_withheld_names() {
    CallFrame call("query_withheld_names");
    uint32_t n = uint32_t(withheld.size());
    call.end(NO_ERROR, std::to_string(n));
    return n;
}

// True when an entry with attributes a passes the search mask: hidden,
// system and directory entries only when their bit is asked for.
static bool mask_passes(uint16_t a, uint16_t mask) {
    return (a & ~mask & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY | ATTR_VOLUME_LABEL)) == 0;
}

// Hands out the next entry of s that passes its mask; false at the end.
static bool step(Search* s, FoundEntry* e) {
    while (s->listing->next(e)) {
        // A name that became a file since the listing is passed over too.
        if ((s->mask & SEARCH_ONLY_DIRECTORIES) && !(e->attributes & ATTR_DIRECTORY)) continue;
        if (!mask_passes(e->attributes, s->mask)) continue;
        return true;
    }
    return false;
}

static uint16_t new_search_handle() {
    if (searches.size() >= MAX_SEARCHES) return 0;
    for (;;) {
        uint16_t h = next_search_handle++;
        if (next_search_handle == SEARCH_NEW_HANDLE) next_search_handle = 1;
        if (h != 0 && h != SEARCH_NEW_HANDLE && !searches.count(h)) return h;
    }
}

// Trace text of an entry handed out.
static std::string entry_text(const FoundEntry* e) {
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02X", e->attributes);
    return std::string(e->name) + " " + hex + " " + std::to_string(e->file_size);
}

// The pattern of a call on no search.
static const std::string no_pattern;

uint16_t sys_find_first(const char* pattern, uint16_t attribute_mask, FoundEntry* entry) {
    CallFrame call("find_first");
    EmuPath p;
    uint16_t code = path_parse(pattern, &p);
    // The pattern is kept by the search (find_next's trace and plan see it);
    // the trace's text is built only for a trace.
    std::string emu = code ? (pattern ? pattern : "") : path_emulated(p);
    std::string args;
    if (call.traced()) {
        char mask_hex[8];
        snprintf(mask_hex, sizeof mask_hex, "0x%02X", attribute_mask);
        args = emu + " " + mask_hex;
    }
    if (uint16_t f = call.fault(emu)) {
        call.end(f, args);
        return 0;
    }
    if (code) {
        call.end(code, args);
        return 0;
    }
    if (!entry) {
        call.end(ERROR_INVALID_PARAMETER, args);
        return 0;
    }
    Medium m;
    drive_look(p.drive, &m);
    if ((code = medium_refusal(m, false))) {
        call.end(code, args);
        return 0;
    }
    if (p.parts.empty()) {
        call.end(ERROR_FILE_NOT_FOUND, args);
        return 0;
    }
    std::string last = p.parts.back();
    EmuPath dir = p;
    dir.parts.pop_back();
    for (const std::string& part : dir.parts)
        if (has_wildcards(part)) {
            call.end(ERROR_PATH_NOT_FOUND, args);
            return 0;
        }
    Located l;
    path_locate(m, dir, &l);
    if (l.kind != ENTRY_DIR) {
        call.end(ERROR_PATH_NOT_FOUND, args);
        return 0;
    }
    if ((code = m.ops->dir_refusal(m, l))) {
        call.end(code, args);
        return 0;
    }
    Search s;
    s.drive = p.drive;
    s.pattern = std::move(emu);
    s.mask = attribute_mask;
    s.single = !has_wildcards(last);
    static const ListingReports reports = {pass_over, withhold_name};
    if ((code = m.ops->list(m, dir, l, last, s.single, attribute_mask, reports, &s.listing))) {
        call.end(code, args);
        return 0;
    }
    if (!step(&s, entry)) {
        call.end(s.single ? ERROR_FILE_NOT_FOUND : ERROR_NO_MORE_FILES, args);
        return 0;
    }
    uint16_t handle = new_search_handle();
    if (!handle) {
        call.end(ERROR_TOO_MANY_OPEN_FILES, args);
        return 0;
    }
    searches[handle] = std::move(s);
    call.end_with(NO_ERROR, [&] { return args + " " + std::to_string(handle) + " " + entry_text(entry); });
    return handle;
}

void sys_find_next(uint16_t search_handle, FoundEntry* entry) {
    CallFrame call("find_next");
    auto it = searches.find(search_handle);
    const std::string& emu = it == searches.end() ? no_pattern : it->second.pattern;
    // Taken now, and only for a trace: a failed search is gone by the end.
    std::string args;
    if (call.traced()) {
        args = std::to_string(search_handle);
        if (!emu.empty()) args += " " + emu;
    }
    uint16_t code = call.fault(emu);
    if (!code && it == searches.end()) {
        call.end(ERROR_INVALID_HANDLE, args);
        return;
    }
    if (!code && !entry) code = ERROR_INVALID_PARAMETER;
    if (!code && drive_ejected(it->second.drive)) code = ERROR_NOT_READY;
    if (!code && !step(&it->second, entry)) code = ERROR_NO_MORE_FILES;
    if (code) {
        // The wrapper ends a failed search itself; the failure stays the result.
        if (it != searches.end()) searches.erase(it);
        call.end(code, args);
        return;
    }
    call.end_with(NO_ERROR, [&] { return args + " " + entry_text(entry); });
}

void sys_find_close(uint16_t search_handle) {
    CallFrame call("find_close");
    std::string args;
    if (call.traced()) args = std::to_string(search_handle);
    auto it = searches.find(search_handle);
    const std::string& emu = it == searches.end() ? no_pattern : it->second.pattern;
    if (uint16_t f = call.fault(emu)) {
        call.end(f, args);
        return;
    }
    if (it == searches.end()) {
        call.end(ERROR_INVALID_HANDLE, args);
        return;
    }
    searches.erase(it);
    call.end(NO_ERROR, args);
}
