// Emulated paths and their host files.
//
// An emulated path is "X:" and components separated by '\' or '/', relative
// to the default drive and the drive's current directory when it leaves them
// out. "." and ".." are applied here, and ".." stops at the root, so a path
// can never name anything above its drive's host directory. Each component
// becomes one host name: a component never holds '/', and "." and ".." are
// gone before the host sees it.
//
// Names are matched as a case-preserving file system does (the way Wine
// resolves paths): the name as given first, then a case-insensitive scan of
// the directory by the code page's case map, taking the first match in byte
// order when several names differ only in case. Under a double-byte code
// page a lead byte and its second byte are one character, so a second byte
// of 0x5C is never a separator and is never case-mapped.
//
// A symbolic link to a directory is never followed, so no path leaves its
// drive that way; a symbolic link to a regular file stands for that file.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/media/media.h"

static bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// Longest input looked at; anything longer cannot name a path of 259
// characters however many ".." it holds, and is refused before any work.
static const size_t INPUT_LIMIT = 4096;

uint16_t path_parse(const char* path, EmuPath* out) {
    out->drive = 0;
    out->parts.clear();
    if (!path) return ERROR_INVALID_PARAMETER;
    const size_t size = strlen(path);
    if (size > INPUT_LIMIT) return ERROR_FILENAME_EXCED_RANGE;
    size_t i = 0;
    uint16_t drive = drive_default();
    if (size >= 2 && path[1] == ':' && !cp_is_lead_byte(uint8_t(path[0]))) {
        char c = path[0];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') return ERROR_INVALID_DRIVE;
        drive = uint16_t(c - 'A' + 1);
        i = 2;
    }
    if (!drive_resolve(drive)) return ERROR_INVALID_DRIVE;
    out->drive = drive;
    if (i >= size || !is_separator(path[i])) out->parts = drive_current(drive);
    // A component is the bytes between two separators; a separator is a
    // byte of its own, never the second byte of a double-byte character.
    size_t start = i;
    auto flush = [&](size_t end) {
        size_t n = end - start;
        if (n == 0 || (n == 1 && path[start] == '.')) {
        } else if (n == 2 && path[start] == '.' && path[start + 1] == '.') {
            if (!out->parts.empty()) out->parts.pop_back();
        } else {
            out->parts.emplace_back(path + start, n);
        }
    };
    while (i < size) {
        uint8_t b = uint8_t(path[i]);
        if (b >= 0x80 && i + 1 < size && cp_is_lead_byte(b)) {
            i += 2;
            continue;
        }
        if (is_separator(path[i])) {
            flush(i);
            start = i + 1;
        }
        i++;
    }
    flush(size);
    size_t total = 2;
    for (const std::string& p : out->parts) {
        if (p.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
        total += 1 + p.size();
    }
    if (out->parts.empty()) total = 3;
    if (total > 259) return ERROR_FILENAME_EXCED_RANGE;
    return NO_ERROR;
}

std::string path_emulated(uint16_t drive, const std::vector<std::string>& parts) {
    std::string s(1, char('A' + (drive >= 1 && drive <= DRIVE_COUNT ? drive - 1 : 0)));
    s += ":";
    if (parts.empty()) return s + "\\";
    for (const std::string& p : parts) s += "\\" + p;
    return s;
}

std::string path_for_call(const CallFrame& call, const char* path, uint16_t parse_code, const EmuPath& p) {
    if (!call.traced() && !call.planned()) return "";
    if (parse_code) return path ? path : "";
    return path_emulated(p);
}

std::string path_emulated(const EmuPath& p) {
    return path_emulated(p.drive, p.parts);
}

bool is_volume_file_name(const std::string& name) {
    return name_equal_ci(name, VOLUME_FILE_NAME);
}

// What the host object at (dfd, path) (status lst, not following links) is
// to the platform; *st receives the status the platform works with.
static EntryKind classify(int dfd, const char* path, const struct stat& lst, struct stat* st, bool* via_link) {
    *via_link = false;
    *st = lst;
    if (S_ISREG(lst.st_mode)) return ENTRY_FILE;
    if (S_ISDIR(lst.st_mode)) return ENTRY_DIR;
    if (S_ISLNK(lst.st_mode)) {
        struct stat target;
        if (fstatat(dfd, path, &target, 0) != 0) return ENTRY_MISSING;  // dangling
        if (S_ISDIR(target.st_mode)) return ENTRY_MISSING;              // never followed
        *st = target;
        if (S_ISREG(target.st_mode)) {
            *via_link = true;
            return ENTRY_FILE;
        }
        return ENTRY_SPECIAL;
    }
    return ENTRY_SPECIAL;
}

// One component: the name in directory dir as on disk. hide_volume leaves
// the volume file out (a diskette's root). dfd is dir open (the exact name
// is then looked at relative to it, which spares the host a walk of the
// whole path), or AT_FDCWD. dir_st is dir's status, taken in this call, or
// nullptr where no listing is to be kept (a diskette: another one put in
// may show the same identity and times).
static EntryKind lookup_name(int dfd, const std::string& dir, const struct stat* dir_st, const std::string& name,
                             bool hide_volume, std::string* found, struct stat* st, bool* via_link) {
    if (hide_volume && is_volume_file_name(name)) return ENTRY_MISSING;
    struct stat lst;
    EntryKind exact = ENTRY_MISSING;
    std::string path = dfd == AT_FDCWD ? host_join(dir, name) : std::string();
    const char* at = dfd == AT_FDCWD ? path.c_str() : name.c_str();
    if (fstatat(dfd, at, &lst, AT_SYMLINK_NOFOLLOW) == 0) {
        exact = classify(dfd, at, lst, st, via_link);
        if (exact == ENTRY_FILE || exact == ENTRY_DIR) {
            *found = name;
            return exact;
        }
    }
    EntryKind best_kind = ENTRY_MISSING;
    struct stat best_st;
    bool best_link = false;
    std::string best = dir_find_ci_at(dir, dir_st, name, [&](const std::string& n) {
        std::string p = host_join(dir, n);
        struct stat cst, cl;
        bool link;
        if (lstat(p.c_str(), &cl) != 0) return false;
        EntryKind k = classify(AT_FDCWD, p.c_str(), cl, &cst, &link);
        if (k != ENTRY_FILE && k != ENTRY_DIR) return false;
        best_kind = k;
        best_st = cst;
        best_link = link;
        return true;
    });
    if (!best.empty()) {
        *found = best;
        *st = best_st;
        *via_link = best_link;
        return best_kind;
    }
    *found = name;
    return exact;
}

namespace {

// The directories most recently found, so that the many calls on names in
// one directory (a walk opens, queries and stamps every file by its bare
// name) look up only the last component, and a walk that moves on to the
// next directory beside it looks up only that one. A directory is used only
// while its host path still names the same directory (device and inode), so
// a rename, removal or swap of anything on the way makes the next lookup
// start from the root.
//
// Once a second name has been looked up in it, it is also held open (not on
// a diskette), and the last component is looked up relative to it. That is
// the same lookup as by the full path only while the path names the very
// directory held: the check by path above says so at every use, and holding
// the directory keeps its inode number from passing to a new directory
// should it be removed. A directory that the walk only passes through, one
// name asked in it, is not worth the open and close.
struct DirCache {
    std::string root;                // medium root it was found on
    uint16_t code_page;              // case map it was found with
    std::vector<std::string> given;  // components as they were asked for
    std::vector<std::string> names;  // the same as on disk
    std::string host;                // its host path
    dev_t dev;                       // identity of the directory
    ino_t ino;
    int fd;        // the directory held open (O_PATH); -1 until a second name is looked up in it
    int names_in;  // names looked up in it so far
};

}  // namespace

// The two cached directories ("" root: none), the one used last first: the
// directory a walk is in and, mostly, its parent.
static DirCache dir_caches[2] = {{"", 0, {}, {}, "", 0, 0, -1, 0}, {"", 0, {}, {}, "", 0, 0, -1, 0}};
static DirCache& dir_cache = dir_caches[0];

// Remembers the directory given (on-disk names, host path, status) found on
// m, in front; the other kept one moves back, the one behind is let go.
static void remember_dir(const Medium& m, const std::vector<std::string>& given, const std::vector<std::string>& names,
                         const std::string& host, const struct stat& st) {
    DirCache& replaced = dir_cache.root == m.root && dir_cache.given == given ? dir_caches[0] : dir_caches[1];
    if (replaced.fd >= 0) close(replaced.fd);
    replaced = {m.root, machine_profile().code_page, given, names, host, st.st_dev, st.st_ino, -1, 0};
    if (&replaced != &dir_caches[0]) std::swap(dir_caches[0], dir_caches[1]);
}

// The cached directory held open, opened now when it is not yet: -1 when it
// cannot be, or when what opens is not the directory the cache names.
static int cached_dir_fd() {
    if (dir_cache.fd >= 0) return dir_cache.fd;
    int fd;
    do fd = open(dir_cache.host.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != dir_cache.dev || st.st_ino != dir_cache.ino) {
        close(fd);
        return -1;
    }
    return dir_cache.fd = fd;
}

// True when the kept directory c is the first n components of p on m.
static bool cache_names(const DirCache& c, const Medium& m, const EmuPath& p, size_t n) {
    return !c.root.empty() && c.root == m.root && c.code_page == machine_profile().code_page && c.given.size() == n &&
           std::equal(c.given.begin(), c.given.end(), p.parts.begin());
}

// True when the first n components of p are a cached directory, still there
// as it was; it is then the first of the two, and *host, out->names and
// *dir_st receive what it was found as and its status now.
static bool cached_dir(const Medium& m, const EmuPath& p, size_t n, std::string* host, Located* out,
                       struct stat* dir_st) {
    if (!cache_names(dir_caches[0], m, p, n)) {
        if (!cache_names(dir_caches[1], m, p, n)) return false;
        std::swap(dir_caches[0], dir_caches[1]);
    }
    // Not following a link: a link put in the directory's place, even to the
    // very directory moved elsewhere (out of the drive, it may be), is what
    // a first lookup refuses.
    struct stat st;
    if (lstat(dir_cache.host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != dir_cache.dev ||
        st.st_ino != dir_cache.ino)
        return false;
    *dir_st = st;
    *host = dir_cache.host;
    std::copy(dir_cache.names.begin(), dir_cache.names.end(), out->names.begin());
    if (n == p.parts.size()) {
        out->parent_found = true;
        out->kind = ENTRY_DIR;
        out->st = st;
    }
    return true;
}

void path_locate(const Medium& m, const EmuPath& p, Located* out) {
    out->names = p.parts;
    out->parent_found = false;
    out->kind = ENTRY_MISSING;
    out->via_link = false;
    memset(&out->st, 0, sizeof out->st);
    out->host.clear();
    out->dir_fd = -1;
    out->leaf.clear();
    m.ops->locate(m, p, out);
}

void folder_locate(const Medium& m, const EmuPath& p, Located* out) {
    if (m.root.empty()) return;
    std::string host = m.root;
    struct stat st;
    size_t start = 0;
    int dfd = AT_FDCWD;  // the directory of the last component, when it is held open
    if (!p.parts.empty() && cached_dir(m, p, p.parts.size(), &host, out, &st)) {
        out->host = host;
        return;
    }
    if (p.parts.size() > 1 && cached_dir(m, p, p.parts.size() - 1, &host, out, &st)) {
        start = p.parts.size() - 1;
        // A full host path beyond the host's limit fails by name; relative
        // to its directory it would not, so such a path is looked up by
        // name as before. Nothing on a diskette is held open: the medium in
        // a bay may be a real one that is to be unmounted at the next
        // prompt.
        if (m.type != DRIVE_DISKETTE && host.size() + 1 + p.parts.back().size() < PATH_MAX &&
            ++dir_cache.names_in >= 2) {
            int fd = cached_dir_fd();
            if (fd >= 0) dfd = fd;
        }
    } else if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        for (const std::string& n : p.parts) host_append(&host, n);
        out->host = std::move(host);
        return;
    } else if (p.parts.empty()) {
        out->host = host;
        out->parent_found = true;
        out->kind = ENTRY_DIR;
        out->st = st;
        return;
    }
    bool hide_volume = m.type == DRIVE_DISKETTE;
    for (size_t i = start; i < p.parts.size(); i++) {
        bool last = i + 1 == p.parts.size();
        std::string found;
        bool link = false;
        const struct stat dir_st = st;
        EntryKind k = lookup_name(last ? dfd : AT_FDCWD, host, hide_volume ? nullptr : &dir_st, p.parts[i],
                                  hide_volume && i == 0, &found, &st, &link);
        if (k == ENTRY_MISSING || (!last && k != ENTRY_DIR)) {
            for (size_t j = i; j < p.parts.size(); j++) host_append(&host, p.parts[j]);
            out->host = std::move(host);
            out->parent_found = last;
            out->kind = last ? k : ENTRY_MISSING;
            if (last && k == ENTRY_SPECIAL) out->st = st;
            if (last && dfd != AT_FDCWD) {
                out->dir_fd = dfd;
                out->leaf = found;
            }
            return;
        }
        out->names[i] = found;
        host_append(&host, found);
        if (k == ENTRY_DIR && (last || i + 2 == p.parts.size())) {
            std::vector<std::string> given(p.parts.begin(), p.parts.begin() + long(i) + 1);
            std::vector<std::string> names(out->names.begin(), out->names.begin() + long(i) + 1);
            remember_dir(m, given, names, host, st);
        }
        if (last) {
            out->host = std::move(host);
            out->parent_found = true;
            out->kind = k;
            out->via_link = link;
            out->st = st;
            // A directory found here has just become the cached one, and
            // the descriptor of its parent is closed.
            if (dfd != AT_FDCWD && k != ENTRY_DIR) {
                out->dir_fd = dfd;
                out->leaf = found;
            }
            return;
        }
    }
}

uint16_t located_missing_code(const Located& l) {
    return l.parent_found ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

uint16_t path_look(const EmuPath& p, bool writing, Medium* m, Located* out) {
    drive_look(p.drive, m);
    if (uint16_t code = medium_refusal(*m, writing)) return code;
    path_locate(*m, p, out);
    return NO_ERROR;
}
