// A host folder's listings: the names of a directory that match a search's
// pattern, sorted case-insensitively (ties by bytes) so that every run walks
// a tree in the same order whatever order the host keeps, each entry looked
// at as it is handed out (its dates, size and attributes are those of that
// moment; a name that vanished meanwhile is passed over).
//
// What a listing never shows: "." and ".." on a root; FIFOs, sockets and
// devices; symbolic links to directories and dangling links; mount points of
// pseudo file systems; the host directories of other drives' roots and bays
// (a drive never backs up another drive inside it); a diskette's volume file;
// and a name that could not be resolved back to the same file (one that holds
// '\' or reads as a drive: opened by its bare name it would be another file).
// What it leaves out goes to the search's reports (fs/find.cpp).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/codec/packed_time.h"
#include "sys/media/media.h"

namespace {

// One name a search will hand out.
struct Candidate {
    std::string name;  // as on disk
    bool dot_entry;    // "." or ".." of a subdirectory
};

// A host folder's listing of one directory.
struct FolderListing : MediumListing {
    uint16_t drive;                  // drive listed
    std::string dir_host;            // host directory listed
    std::string dir_parent_host;     // host directory ".." stands for
    uint16_t mask;                   // the search's attribute mask
    uint32_t cluster_bytes;          // allocation unit of the medium
    bool keeps;                      // what it reads may serve later calls (not on a diskette)
    std::vector<Candidate> entries;  // sorted names still to hand out
    size_t next_entry = 0;           // index of the next one
    bool next(FoundEntry* e) override;
};

// The attributes of a directory as a search last read them, with the status
// that says they still hold: every change of a file's xattrs or mode moves
// its change time.
struct DirAttributes {
    uint32_t dev_major, dev_minor;  // the directory's device
    uint64_t ino;                   // and inode
    struct statx_timestamp ctime;   // its change time when they were read
    uint16_t mode;                  // its mode then
    uint16_t attributes;            // what attributes_read gave
};

}  // namespace

// The directories handed out last, so that the "." and ".." of a directory
// the walk enters (itself and its parent, both handed out by the listing
// above it a moment ago) need no xattr read. An entry counts only when its
// change time was well in the past when its attributes were read: the host
// stamps change times at the resolution of its clock, so a change in the
// same tick as the read could keep the time.
static const size_t DIR_ATTRIBUTES_KEPT = 64;
static const int64_t DIR_ATTRIBUTES_SETTLED_S = 3;
static DirAttributes dir_attributes[DIR_ATTRIBUTES_KEPT];
static size_t dir_attributes_next = 0;  // the slot the next one takes

void folder_listings_reset() {
    for (DirAttributes& d : dir_attributes) d = DirAttributes();
}

// The exclusion of a host file of mode (not followed).
static Exclusion special_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return FIFO;
    if (S_ISSOCK(mode)) return SOCKET;
    return DEVICE;
}

static bool same_statx_time(const struct statx_timestamp& a, const struct statx_timestamp& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The kept attributes of the directory sx describes, as it is now; false
// when none are kept or they may have changed.
static bool kept_dir_attributes(const struct statx& sx, uint16_t* attributes) {
    for (const DirAttributes& d : dir_attributes)
        if (d.ino == sx.stx_ino && d.ino != 0 && d.dev_major == sx.stx_dev_major && d.dev_minor == sx.stx_dev_minor &&
            d.mode == sx.stx_mode && same_statx_time(d.ctime, sx.stx_ctime)) {
            *attributes = d.attributes;
            return true;
        }
    return false;
}

static void keep_dir_attributes(const struct statx& sx, uint16_t attributes) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec - sx.stx_ctime.tv_sec < DIR_ATTRIBUTES_SETTLED_S) return;
    dir_attributes[dir_attributes_next] = {sx.stx_dev_major, sx.stx_dev_minor, sx.stx_ino,
                                           sx.stx_ctime,     sx.stx_mode,      attributes};
    dir_attributes_next = (dir_attributes_next + 1) % DIR_ATTRIBUTES_KEPT;
}
// Fills *e for the host object host, named name; false when it is gone or
// is nothing a listing shows. With keeps, a directory's attributes are
// kept, and a dot entry ("." or "..") takes those the search last read of
// its directory, while they hold; its hidden bit is the caller's to clear.
static bool fill_entry(const std::string& host, const std::string& name, bool dot_entry, bool keeps,
                       uint32_t cluster_bytes, FoundEntry* e) {
    struct statx sx;
    if (statx(AT_FDCWD, host.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    mode_t mode = sx.stx_mode;
    if (!S_ISREG(mode) && !S_ISDIR(mode)) return false;
    struct stat st = {};
    st.st_mode = mode;
    st.st_size = off_t(sx.stx_size);
    st.st_mtim.tv_sec = sx.stx_mtime.tv_sec;
    st.st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
    memset(e, 0, sizeof *e);
    int64_t birth = (sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec != 0 ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
    const PackedTime create_packed = packed_time_of(birth);
    e->create_date = create_packed.date;
    e->create_time = create_packed.time_of_day;
    const PackedTime access_packed = packed_time_of(sx.stx_atime.tv_sec);
    e->access_date = access_packed.date;
    e->access_time = access_packed.time_of_day;
    const PackedTime write_packed = packed_time_of(sx.stx_mtime.tv_sec);
    e->write_date = write_packed.date;
    e->write_time = write_packed.time_of_day;
    if (S_ISREG(mode)) {
        uint64_t size = sx.stx_size;
        e->file_size = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(size);
        uint64_t alloc = clusters_of(size, cluster_bytes) * cluster_bytes;
        e->alloc_size = alloc > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(alloc);
    }
    if (!S_ISDIR(mode) || !keeps) {
        e->attributes = attributes_read(host, st, name);
    } else if (!dot_entry || !kept_dir_attributes(sx, &e->attributes)) {
        e->attributes = attributes_read(host, st, name);
        // Only dot entries take what is kept, and their hidden bit is
        // cleared whatever the name read made of it.
        keep_dir_attributes(sx, e->attributes);
    }
    size_t n = std::min<size_t>(name.size(), 255);
    e->name_length = uint8_t(n);
    memcpy(e->name, name.data(), n);
    e->name[n] = 0;
    return true;
}

// What a listing of drive's directory dir_host leaves out of view, known per
// listing: the identities of other drives' directories.
struct Exclusions {
    bool loaded;                                     // ids has been filled
    uint16_t drive;                                  // the drive listed
    std::vector<std::pair<uint64_t, uint64_t>> ids;  // other drives' roots and bays
};

// Whether the entry name (lstat status lst) of directory dir (its device
// dir_dev) is one a listing never shows, and why; *is_dir tells whether it
// is a directory (a link to one included).
static Exclusion excluded(const std::string& dir, uint64_t dir_dev, const std::string& name, const struct stat& lst,
                          Exclusions* x, bool* is_dir) {
    std::string host = host_join(dir, name);
    struct stat st = lst;
    *is_dir = false;
    if (S_ISLNK(lst.st_mode)) {
        if (stat(host.c_str(), &st) != 0) return DANGLING;
        *is_dir = S_ISDIR(st.st_mode);
        if (*is_dir) return DIR_LINK;
        if (!S_ISREG(st.st_mode)) return SPECIAL_LINK;
    }
    *is_dir = S_ISDIR(st.st_mode);
    if (!S_ISREG(st.st_mode) && !*is_dir) return special_kind(st.st_mode);
    if (!*is_dir) return LISTED;
    if (!x->loaded) {
        drive_foreign_roots(x->drive, &x->ids);
        x->loaded = true;
    }
    for (const auto& id : x->ids)
        if (id.first == uint64_t(st.st_dev) && id.second == uint64_t(st.st_ino)) return SILENT;
    if (uint64_t(st.st_dev) != dir_dev && host_is_pseudo_mount(host)) return SILENT;
    return LISTED;
}

// True when a search of mask names an entry left out for why: a link to a
// directory only where subdirectories are looked for, whatever else only
// where files are.
static bool reported_by(uint16_t mask, Exclusion why) {
    if (why == LISTED || why == SILENT) return false;
    if (why == DIR_LINK) return (mask & SEARCH_ONLY_DIRECTORIES) != 0;
    return (mask & ATTR_DIRECTORY) == 0;
}

// Lists dir_host (emulated dir_emu, status dir_st as its lookup found it)
// for pattern into s->entries, sorted; false when the directory cannot be
// read. The names read are kept for the case-insensitive lookups in the
// directory that follow (listing_keep).
static bool list_directory(FolderListing* s, const std::string& dir_emu, const struct stat& dir_st,
                           const std::string& pattern, bool at_root, bool hide_volume, const ListingReports& reports) {
    const uint64_t dir_dev = uint64_t(dir_st.st_dev);
    Exclusions x = {false, s->drive, {}};
    bool only_dirs = (s->mask & SEARCH_ONLY_DIRECTORIES) != 0;
    std::vector<Candidate> found;
    std::vector<std::string> names;
    bool opened = false;
    bool whole = host_list_entries(
        s->dir_host,
        [&](int dir_fd, const struct dirent64& entry) {
            const struct dirent64* e = &entry;
            std::string name = e->d_name;
            if (name == "." || name == "..") {
                if (!at_root && wildcard_match(pattern, name)) found.push_back({name, true});
                return;
            }
            names.push_back(name);
            if (!wildcard_match(pattern, name)) return;
            if (hide_volume && is_volume_file_name(name)) return;
            // d_type spares an lstat for the common regular file. A search for
            // directories alone passes over files and links (a link is listed
            // only as a regular file) without looking at them.
            struct stat lst;
            bool is_dir = false;
            if (only_dirs && e->d_type == DT_REG) return;
            if (e->d_type != DT_REG) {
                if (e->d_type == DT_FIFO || e->d_type == DT_SOCK || e->d_type == DT_CHR || e->d_type == DT_BLK) {
                    Exclusion why = e->d_type == DT_FIFO ? FIFO : e->d_type == DT_SOCK ? SOCKET : DEVICE;
                    if (reported_by(s->mask, why)) reports.pass_over(s->dir_host, dir_emu, name, why);
                    return;
                }
                if (fstatat(dir_fd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0) return;
                Exclusion why = excluded(s->dir_host, dir_dev, name, lst, &x, &is_dir);
                if (why != LISTED) {
                    if (reported_by(s->mask, why)) reports.pass_over(s->dir_host, dir_emu, name, why);
                    return;
                }
                if (only_dirs && !is_dir) return;
            }
            if (name_unresolvable(name)) {
                // Reported by the search that looks for its kind: a file by a
                // search for files, a directory by one that asks for
                // directories, so a name the caller would have passed over
                // anyway is not reported as missing from the backup.
                if (is_dir == ((s->mask & ATTR_DIRECTORY) != 0)) reports.withhold(s->dir_host, dir_emu, name);
                return;
            }
            found.push_back({name, false});
        },
        &opened);
    if (!opened) return false;
    if (whole && s->keeps) listing_keep(dir_st, &names);
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        if (a.dot_entry != b.dot_entry) return a.dot_entry;
        return name_compare_ci(a.name, b.name) < 0;
    });
    s->entries = std::move(found);
    return true;
}

bool FolderListing::next(FoundEntry* e) {
    while (next_entry < entries.size()) {
        const Candidate& c = entries[next_entry++];
        std::string host = c.name == "." ? dir_host : c.name == ".." ? dir_parent_host : host_join(dir_host, c.name);
        if (!fill_entry(host, c.name, c.dot_entry, keeps, cluster_bytes, e)) continue;
        if (c.dot_entry) e->attributes &= uint16_t(~ATTR_HIDDEN);
        return true;
    }
    return false;
}

uint16_t folder_list(const Medium& m, const EmuPath& dir, const Located& l, const std::string& pattern, bool single,
                     uint16_t mask, const ListingReports& reports, std::unique_ptr<MediumListing>* out) {
    auto s = std::make_unique<FolderListing>();
    s->drive = dir.drive;
    s->dir_host = l.host;
    s->mask = mask;
    s->cluster_bytes = m.cluster_bytes;
    s->keeps = medium_reads_last(m);
    size_t slash = l.host.rfind('/');
    s->dir_parent_host = dir.parts.size() <= 1 ? m.root : l.host.substr(0, slash);
    if (single) {
        // One name: looked up as any path is, then shown as a listing would.
        EmuPath p = dir;
        p.parts.push_back(pattern);
        Located f;
        path_locate(m, p, &f);
        if (f.kind == ENTRY_FILE || f.kind == ENTRY_DIR) {
            struct stat lst;
            bool is_dir;
            Exclusions x = {false, p.drive, {}};
            struct stat dst;
            uint64_t dir_dev = stat(l.host.c_str(), &dst) == 0 ? uint64_t(dst.st_dev) : 0;
            if (lstat(f.host.c_str(), &lst) == 0 &&
                excluded(l.host, dir_dev, f.names.back(), lst, &x, &is_dir) == LISTED) {
                if (name_unresolvable(f.names.back()))
                    reports.withhold(l.host, path_emulated(p.drive, l.names), f.names.back());
                else
                    s->entries.push_back({f.names.back(), false});
            }
        }
    } else if (!list_directory(s.get(), path_emulated(dir.drive, l.names), l.st, pattern, dir.parts.empty(),
                               medium_hides_volume_in(m, dir), reports)) {
        return ERROR_ACCESS_DENIED;
    }
    *out = std::move(s);
    return NO_ERROR;
}
