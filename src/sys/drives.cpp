// Drives, diskettes and media.
//
// A fixed or network drive is a host directory. A diskette drive is a bay: a
// host path whose target is the diskette in the drive, looked at afresh by
// every operation, so that an operator (or a test) swaps diskettes by
// re-pointing a symbolic link. What the bay points to decides the medium:
// nothing there is no diskette (21), a directory with the volume file (or a
// real mount point) is a formatted diskette, any other directory is blank
// (26) until the formatter has been at it.
//
// Free space of a diskette is that of a FAT diskette of its size, less the
// clusters its files occupy; a fixed drive with a capacity behaves the same
// way with 4096-byte clusters. Both counts are made once when a medium is
// first seen and kept up to date by the platform's own writes, so a query
// that comes before every write never walks a tree. The host's own free space
// bounds both, so the answer stays true when the host disk fills up.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "sys/sys_internal.h"

const char VOLUME_FILE_NAME[] = ".veldar-volume";

namespace {

// A parsed volume file.
struct Volume {
    bool readable;         // every value made sense
    std::string label;     // label= (up to 11 characters)
    uint16_t size_kb;      // size=
    bool write_protected;  // write_protected=
};

// Identity and age of a volume file, to know when to read it again.
struct Stamp {
    uint64_t dev, ino, size;  // the file's identity and length
    int64_t mtime_ns;         // and its modification time
    bool operator==(const Stamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns;
    }
};

// Usage count of one diskette, with the volume file it was counted under.
struct DisketteUsage {
    Stamp stamp;                         // volume file when counted; a new one means a new format
    std::shared_ptr<MediumUsage> usage;  // shared with every handle opened on the medium
};

}  // namespace

static uint16_t default_drive;                           // 1 = A
static std::vector<std::string> current[27];             // per drive number: current directory
static std::mutex usage_lock;                            // guards every MediumUsage
static std::shared_ptr<MediumUsage> capacity_usage[27];  // fixed drives with capacity=, once counted
static std::map<std::pair<uint64_t, uint64_t>, DisketteUsage> diskette_usage;  // by medium root identity
static std::mutex volume_lock;                                        // guards volume_cache (writer thread reads it)
static std::map<std::string, std::pair<Stamp, Volume>> volume_cache;  // parsed volume files by host path
static std::map<std::string, std::string> mounts;                     // mount point -> file-system type
static bool mounts_loaded;                                            // mounts has been read for this machine

std::mutex& usage_mutex() {
    return usage_lock;
}

void drives_reset() {
    const MachineProfile& p = machine_profile();
    default_drive = p.default_drive;
    for (auto& c : current) c.clear();
    std::lock_guard<std::mutex> g(usage_lock);
    for (auto& u : capacity_usage) u.reset();
    diskette_usage.clear();
    {
        std::lock_guard<std::mutex> v(volume_lock);
        volume_cache.clear();
    }
    mounts.clear();
    mounts_loaded = false;
}

uint16_t drive_resolve(uint16_t drive) {
    if (drive == 0) drive = default_drive;
    if (drive < 1 || drive > 26 || machine_profile().drives[drive - 1].type == DRIVE_NONE) return 0;
    return drive;
}

uint16_t drive_default() {
    return default_drive;
}
void drive_set_default(uint16_t drive) {
    default_drive = drive;
}

const std::vector<std::string>& drive_current(uint16_t drive) {
    return current[drive <= 26 ? drive : 0];
}
void drive_set_current(uint16_t drive, const std::vector<std::string>& parts) {
    if (drive >= 1 && drive <= 26) current[drive] = parts;
}

// mkdir -p, errors ignored: the operation that needs the directory reports them.
static void make_dirs(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return;
    for (size_t i = 1; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0777);
}

static std::string parent_of(const std::string& p) {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return p.substr(0, slash);
}

static std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

bool diskette_geometry(uint16_t size_kb, uint32_t* sectors_per_cluster, uint32_t* clusters) {
    static const struct {
        uint16_t kb;
        uint32_t spc, clusters;
    } table[] = {{360, 2, 354}, {720, 2, 713}, {1200, 1, 2371}, {1440, 1, 2847}, {2880, 2, 2863}};
    for (const auto& g : table)
        if (g.kb == size_kb) {
            *sectors_per_cluster = g.spc;
            *clusters = g.clusters;
            return true;
        }
    return false;
}

// Reads a volume file's text: "key = value" lines, ';' or '#' comments.
// Unknown keys are passed over, so later versions may add some.
static Volume volume_parse(const std::string& text) {
    Volume v = {true, "", 1440, false};
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(t.substr(0, eq));
        for (char& c : key) c = char(tolower(uint8_t(c)));
        std::string value = trim(t.substr(eq + 1));
        for (size_t i = 1; i < value.size(); i++)
            if ((value[i] == ';' || value[i] == '#') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
                value = trim(value.substr(0, i));
                break;
            }
        if (key == "label") {
            v.label = value.substr(0, 11);
        } else if (key == "size") {
            uint32_t spc, clusters;
            char* end = nullptr;
            long kb = strtol(value.c_str(), &end, 10);
            if (value.empty() || *end || kb <= 0 || kb > 65535 || !diskette_geometry(uint16_t(kb), &spc, &clusters))
                v.readable = false;
            else
                v.size_kb = uint16_t(kb);
        } else if (key == "write_protected") {
            std::string l = value;
            for (char& c : l) c = char(tolower(uint8_t(c)));
            if (l == "yes" || l == "true" || l == "on" || l == "1")
                v.write_protected = true;
            else if (l == "no" || l == "false" || l == "off" || l == "0")
                v.write_protected = false;
            else
                v.readable = false;
        }
    }
    return v;
}

// The volume file of a diskette root, read again only when it changed.
// False when there is none (or it is no regular file).
static bool volume_read(const std::string& root, Volume* v, Stamp* stamp) {
    std::string path = host_join(root, VOLUME_FILE_NAME);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    Stamp s = {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
               int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    if (stamp) *stamp = s;
    std::lock_guard<std::mutex> g(volume_lock);
    auto it = volume_cache.find(path);
    if (it != volume_cache.end() && it->second.first == s) {
        *v = it->second.second;
        return true;
    }
    std::string text;
    if (st.st_size <= 65536) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream buf;
        buf << in.rdbuf();
        text = buf.str();
        *v = in ? volume_parse(text) : Volume{false, "", 0, false};
    } else {
        *v = Volume{false, "", 0, false};
    }
    volume_cache[path] = {s, *v};
    return true;
}

bool volume_now_write_protected(const std::string& root) {
    Volume v;
    return volume_read(root, &v, nullptr) && v.readable && v.write_protected;
}

// True when dir is the root of a mounted file system.
static bool is_mount_point(const std::string& dir) {
    struct stat a, b;
    if (stat(dir.c_str(), &a) != 0 || stat((dir + "/..").c_str(), &b) != 0) return false;
    return a.st_dev != b.st_dev || a.st_ino == b.st_ino;
}

void drive_look(uint16_t drive, Medium* m) {
    *m = Medium();
    m->drive = drive;
    m->type = DRIVE_NONE;
    m->state = MEDIUM_NONE;
    m->cluster_bytes = 4096;
    if (drive < 1 || drive > 26) return;
    const DriveConfig& c = machine_profile().drives[drive - 1];
    m->type = c.type;
    m->read_only = c.read_only;
    if (c.type == DRIVE_NONE || drive_ejected(drive)) return;
    if (c.type != DRIVE_DISKETTE) {
        if (c.create_on_use) make_dirs(c.host_path);
        m->root = c.host_path;
        m->state = MEDIUM_HOST;
        return;
    }
    if (c.create_on_use) make_dirs(parent_of(c.host_path));
    char real[PATH_MAX];
    if (!realpath(c.host_path.c_str(), real)) return;
    struct stat st;
    if (stat(real, &st) != 0) return;
    m->root = real;
    m->state = MEDIUM_BLANK;
    if (!S_ISDIR(st.st_mode)) {
        m->not_directory = true;
        return;
    }
    Volume v;
    if (volume_read(m->root, &v, nullptr)) {
        m->volume_file = true;
        if (!v.readable) return;
        uint32_t spc = 1, clusters = 0;
        diskette_geometry(v.size_kb, &spc, &clusters);
        m->state = MEDIUM_FORMATTED;
        m->size_kb = v.size_kb;
        m->label = v.label;
        m->write_protected = v.write_protected;
        m->cluster_bytes = spc * 512;
        return;
    }
    if (is_mount_point(m->root)) m->state = MEDIUM_FORMATTED;
}

uint16_t medium_refusal(const Medium& m, bool writing) {
    if (m.type == DRIVE_NONE) return ERROR_INVALID_DRIVE;
    if (m.state == MEDIUM_NONE) return ERROR_NOT_READY;
    if (m.state == MEDIUM_BLANK) return ERROR_NOT_DOS_DISK;
    if (writing && (m.write_protected || m.read_only)) return ERROR_WRITE_PROTECT;
    return NO_ERROR;
}

uint64_t clusters_of(uint64_t size, uint32_t cluster_bytes) {
    return cluster_bytes ? (size + cluster_bytes - 1) / cluster_bytes : 0;
}

// Clusters the regular files below root occupy, the volume file left out.
// Symbolic links are not followed and other file systems are not entered.
static uint64_t count_clusters(const std::string& root, uint32_t cluster_bytes) {
    uint64_t total = 0;
    struct stat rst;
    if (stat(root.c_str(), &rst) != 0) return 0;
    std::vector<std::string> todo = {root};
    while (!todo.empty()) {
        std::string dir = todo.back();
        todo.pop_back();
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (struct dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            if (dir == root && !strcmp(e->d_name, VOLUME_FILE_NAME)) continue;
            struct stat st;
            if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode))
                total += clusters_of(uint64_t(st.st_size), cluster_bytes);
            else if (S_ISDIR(st.st_mode) && st.st_dev == rst.st_dev)
                todo.push_back(host_join(dir, e->d_name));
        }
        closedir(d);
    }
    return total;
}

std::shared_ptr<MediumUsage> medium_usage(const Medium& m) {
    if (m.state == MEDIUM_HOST) {
        const DriveConfig& c = machine_profile().drives[m.drive - 1];
        if (!c.has_capacity) return nullptr;
        std::lock_guard<std::mutex> g(usage_lock);
        auto& u = capacity_usage[m.drive];
        if (!u) {
            u = std::make_shared<MediumUsage>();
            u->cluster_bytes = 4096;
            u->total_clusters = c.capacity / 4096;
            u->clusters = count_clusters(m.root, 4096);
        }
        return u;
    }
    if (m.state != MEDIUM_FORMATTED || m.size_kb == 0) return nullptr;
    struct stat st;
    Volume v;
    Stamp stamp = {};
    if (stat(m.root.c_str(), &st) != 0 || !volume_read(m.root, &v, &stamp)) return nullptr;
    uint32_t spc, clusters;
    if (!diskette_geometry(m.size_kb, &spc, &clusters)) return nullptr;
    std::lock_guard<std::mutex> g(usage_lock);
    DisketteUsage& du = diskette_usage[{uint64_t(st.st_dev), uint64_t(st.st_ino)}];
    if (!du.usage)
        du.usage = std::make_shared<MediumUsage>();
    else if (du.stamp == stamp && du.usage->cluster_bytes == spc * 512)
        return du.usage;
    // A new medium here, or the same directory formatted anew: count it.
    // The object stays the same, so handles opened earlier keep counting into it.
    du.stamp = stamp;
    du.usage->cluster_bytes = spc * 512;
    du.usage->total_clusters = clusters;
    du.usage->clusters = count_clusters(m.root, spc * 512);
    return du.usage;
}

uint32_t usage_room(const MediumUsage& u, uint64_t size, uint64_t pos, uint32_t count) {
    if (pos + count <= size) return count;
    uint64_t have = clusters_of(size, u.cluster_bytes);
    uint64_t free = u.total_clusters > u.clusters ? u.total_clusters - u.clusters : 0;
    uint64_t limit = (have + free) * u.cluster_bytes;
    if (limit <= pos) return 0;
    return uint32_t(std::min<uint64_t>(count, limit - pos));
}

void usage_resize(MediumUsage& u, uint64_t old_size, uint64_t new_size) {
    uint64_t before = clusters_of(old_size, u.cluster_bytes), after = clusters_of(new_size, u.cluster_bytes);
    if (after >= before)
        u.clusters += after - before;
    else
        u.clusters = u.clusters > before - after ? u.clusters - (before - after) : 0;
}

uint16_t medium_allocation(const Medium& m, FsAllocation* out) {
    memset(out, 0, sizeof *out);
    if (uint16_t refusal = medium_refusal(m, false)) return refusal;
    struct statvfs vfs;
    int r;
    do r = statvfs(m.root.c_str(), &vfs);
    while (r != 0 && errno == EINTR);
    if (r != 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_NOT_READY;
    uint64_t host_free = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    uint64_t host_total = uint64_t(vfs.f_blocks) * vfs.f_frsize;
    out->bytes_per_sector = 512;
    std::shared_ptr<MediumUsage> u = medium_usage(m);
    uint64_t units, avail;
    uint32_t unit_bytes;
    if (m.state == MEDIUM_FORMATTED && u) {
        unit_bytes = u->cluster_bytes;
        std::lock_guard<std::mutex> g(usage_lock);
        units = u->total_clusters;
        avail = units > u->clusters ? units - u->clusters : 0;
    } else {
        unit_bytes = 4096;
        units = host_total / unit_bytes;
        avail = host_free / unit_bytes;
        if (u) {
            std::lock_guard<std::mutex> g(usage_lock);
            units = u->total_clusters;
            avail = std::min(avail, units > u->clusters ? units - u->clusters : 0);
        }
    }
    avail = std::min(avail, host_free / unit_bytes);
    // The record holds 32-bit counts and its callers multiply them in 32 bits.
    uint64_t cap = 0xFFFFFFFFull / unit_bytes;
    out->sectors_per_unit = unit_bytes / 512;
    out->units = uint32_t(std::min(units, cap));
    out->available_units = uint32_t(std::min(avail, cap));
    return NO_ERROR;
}

uint16_t volume_label_check(const std::string& label) {
    if (label.size() > 11) return ERROR_INVALID_NAME;
    for (unsigned char c : label)
        if (c < 0x20 || c == 0x7F || strchr("*?/\\|.,;:+=<>[]\"#", c)) return ERROR_INVALID_NAME;
    return NO_ERROR;
}

// Result code of a failed host write or open.
static uint16_t write_errno_code(int e) {
    switch (e) {
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case EACCES:
        case EPERM:
        case ELOOP:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case ENOENT:
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        default:
            return ERROR_WRITE_FAULT;
    }
}

uint16_t volume_write(const std::string& root, const std::string& label, uint16_t size_kb, bool write_protected) {
    std::string l = label;
    while (!l.empty() && l.back() == ' ') l.pop_back();
    std::string text = "label = " + l + "\nsize = " + std::to_string(size_kb) +
                       "\nwrite_protected = " + (write_protected ? "yes" : "no") + "\n";
    std::string path = host_join(root, VOLUME_FILE_NAME);
    int fd;
    do fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return write_errno_code(errno);
    size_t done = 0;
    uint16_t code = NO_ERROR;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            code = write_errno_code(n < 0 ? errno : ENOSPC);
            break;
        }
        done += size_t(n);
    }
    if (close(fd) != 0 && !code) code = write_errno_code(errno);
    return code;
}

void drive_foreign_roots(uint16_t drive, std::vector<std::pair<uint64_t, uint64_t>>* ids) {
    ids->clear();
    const MachineProfile& p = machine_profile();
    for (int d = 0; d < 26; d++) {
        const DriveConfig& c = p.drives[d];
        if (c.type == DRIVE_NONE || d + 1 == drive) continue;
        struct stat st;
        if (c.type == DRIVE_DISKETTE && lstat(c.host_path.c_str(), &st) == 0)
            ids->push_back({uint64_t(st.st_dev), uint64_t(st.st_ino)});
        if (stat(c.host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            ids->push_back({uint64_t(st.st_dev), uint64_t(st.st_ino)});
    }
}

// Undoes the octal escapes of a mountinfo field (\040 for a blank).
static std::string unescape_mount(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() + 0 && isdigit(uint8_t(s[i + 1])) && isdigit(uint8_t(s[i + 2])) &&
            isdigit(uint8_t(s[i + 3]))) {
            out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

static void load_mounts() {
    mounts_loaded = true;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> w;
        std::string x;
        while (f >> x) w.push_back(x);
        size_t dash = 0;
        while (dash < w.size() && w[dash] != "-") dash++;
        if (w.size() < 5 || dash + 1 >= w.size()) continue;
        mounts[unescape_mount(w[4])] = w[dash + 1];
    }
}

bool host_is_pseudo_mount(const std::string& host) {
    static const std::set<std::string> pseudo = {
        "proc",   "sysfs",     "devtmpfs",   "devpts",    "cgroup",   "cgroup2", "securityfs",  "debugfs", "tracefs",
        "pstore", "bpf",       "mqueue",     "hugetlbfs", "configfs", "fusectl", "binfmt_misc", "autofs",  "efivarfs",
        "nsfs",   "selinuxfs", "rpc_pipefs", "devfs",     "usbfs",    "ramfs",   "sockfs",      "pipefs"};
    if (!mounts_loaded) load_mounts();
    auto it = mounts.find(host);
    if (it != mounts.end()) return pseudo.count(it->second) > 0;
    if (!mounts.empty()) return false;
    // No mount table to read: go by the file system's magic number.
    struct statfs fs;
    if (statfs(host.c_str(), &fs) != 0) return false;
    static const long magic[] = {0x9fa0,     0x62656572,       0x1cd1,     0x27e0eb,   0x63677270,
                                 0x73636673, 0x64626720,       0x74726163, 0x6165676C, long(0xcafe4a11),
                                 0x19800202, long(0x958458f6), 0x62656570, 0x65735543, 0x42494e4d,
                                 0x0187,     long(0xde5e81e4), 0x6e736673};
    for (long m : magic)
        if (long(fs.f_type) == m) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Operations.

static std::string drive_text(uint16_t drive) {
    if (drive >= 1 && drive <= 26) return std::string(1, char('A' + drive - 1)) + ":";
    return std::to_string(drive);
}

void sys_query_fs_info(uint16_t drive, uint16_t level, void* buffer, uint16_t size) {
    call_begin("query_fs_info");
    uint16_t d = drive_resolve(drive);
    std::string args = drive_text(d ? d : drive) + " " + std::to_string(level);
    if (uint16_t code = call_fault("query_fs_info", drive_text(d ? d : drive))) {
        call_end(code, args);
        return;
    }
    if (!buffer) {
        call_end(ERROR_INVALID_PARAMETER, args);
        return;
    }
    if (!d) {
        call_end(ERROR_INVALID_DRIVE, args);
        return;
    }
    Medium m;
    drive_look(d, &m);
    if (level == FS_INFO_ALLOCATION) {
        if (size < sizeof(FsAllocation)) {
            call_end(ERROR_BUFFER_OVERFLOW, args);
            return;
        }
        FsAllocation rec;
        uint16_t code = medium_allocation(m, &rec);
        memcpy(buffer, &rec, sizeof rec);
        uint64_t free = uint64_t(rec.bytes_per_sector) * rec.sectors_per_unit * rec.available_units;
        call_end(code, args + " " + std::to_string(free));
        return;
    }
    if (level == FS_INFO_VOLUME_LABEL) {
        if (size < sizeof(VolumeLabelBlock)) {
            call_end(ERROR_BUFFER_OVERFLOW, args);
            return;
        }
        VolumeLabelBlock block = {};
        uint16_t code = medium_refusal(m, false);
        if (!code && m.type == DRIVE_DISKETTE) {
            block.length = uint8_t(std::min<size_t>(m.label.size(), 11));
            memcpy(block.label, m.label.data(), block.length);
        }
        memcpy(buffer, &block, sizeof block);
        call_end(code, args + " " + std::string(block.label, block.length));
        return;
    }
    call_end(124, args);  // not a level this platform knows
}

void sys_set_volume_label(uint16_t drive, const VolumeLabelBlock* block, uint16_t size) {
    call_begin("set_volume_label");
    uint16_t d = drive_resolve(drive);
    std::string label = block && size >= 1 && block->length <= 11 && size >= 1 + block->length
                            ? std::string(block->label, block->length)
                            : "";
    std::string args = drive_text(d ? d : drive) + " " + label;
    if (uint16_t code = call_fault("set_volume_label", drive_text(d ? d : drive))) {
        call_end(code, args);
        return;
    }
    if (!block || size < 1 || block->length > 11 || size < 1 + block->length) {
        call_end(ERROR_INVALID_PARAMETER, args);
        return;
    }
    if (!d) {
        call_end(ERROR_INVALID_DRIVE, args);
        return;
    }
    Medium m;
    drive_look(d, &m);
    uint16_t code = medium_refusal(m, true);
    // A fixed drive, or a real medium without a volume file, has nowhere to keep a label.
    if (!code && (m.type != DRIVE_DISKETTE || !m.volume_file)) code = ERROR_NOT_SUPPORTED;
    if (!code) code = volume_label_check(label);
    if (!code) code = volume_write(m.root, label, m.size_kb, m.write_protected);
    call_end(code, args);
}

// Removes everything inside the directory open as dir_fd; a subdirectory on
// another file system is refused rather than entered. Symbolic links are
// removed, never followed. 0 or a result code.
static uint16_t remove_contents(int dir_fd, dev_t dev, bool is_root) {
    DIR* d = fdopendir(dir_fd);
    if (!d) {
        close(dir_fd);
        return ERROR_ACCESS_DENIED;
    }
    uint16_t code = NO_ERROR;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (is_root && !strcmp(e->d_name, VOLUME_FILE_NAME)) continue;
        names.push_back(e->d_name);
    }
    for (const std::string& name : names) {
        struct stat st;
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != dev) {
                code = ERROR_ACCESS_DENIED;
                continue;
            }
            int sub = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                code = ERROR_ACCESS_DENIED;
                continue;
            }
            if (uint16_t c = remove_contents(sub, dev, false)) code = c;
            if (unlinkat(dirfd(d), name.c_str(), AT_REMOVEDIR) != 0) code = write_errno_code(errno);
        } else if (unlinkat(dirfd(d), name.c_str(), 0) != 0) {
            code = write_errno_code(errno);
        }
    }
    closedir(d);
    return code;
}

// True when the directory holds any entry at all.
static bool holds_anything(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return true;
    bool any = false;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
            any = true;
            break;
        }
    closedir(d);
    return any;
}

void sys_format_diskette(uint16_t drive, uint16_t size_kb, const char* label) {
    call_begin("format_diskette");
    uint16_t d = drive_resolve(drive);
    std::string text = label ? label : "";
    std::string args = drive_text(d ? d : drive) + " " + std::to_string(size_kb) + " " + text;
    if (uint16_t code = call_fault("format_diskette", drive_text(d ? d : drive))) {
        call_end(code, args);
        return;
    }
    if (!d) {
        call_end(ERROR_INVALID_DRIVE, args);
        return;
    }
    Medium m;
    drive_look(d, &m);
    uint32_t spc, clusters;
    uint16_t code = NO_ERROR;
    if (m.type != DRIVE_DISKETTE)
        code = ERROR_NOT_SUPPORTED;
    else if (m.state == MEDIUM_NONE)
        code = ERROR_NOT_READY;
    else if (m.write_protected)
        code = ERROR_WRITE_PROTECT;
    else if (m.not_directory)
        code = ERROR_ACCESS_DENIED;
    else if (!diskette_geometry(size_kb, &spc, &clusters))
        code = ERROR_INVALID_PARAMETER;
    else
        code = volume_label_check(text);
    if (!code && m.state == MEDIUM_BLANK && !m.volume_file && holds_anything(m.root)) {
        // A blank directory that holds anything is somebody's folder, not a
        // diskette: formatting it would destroy it.
        code = ERROR_ACCESS_DENIED;
    }
    if (!code && (m.state == MEDIUM_FORMATTED || m.volume_file)) {
        struct stat st;
        int fd = open(m.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) close(fd);
            code = ERROR_ACCESS_DENIED;
        } else {
            code = remove_contents(fd, st.st_dev, true);
        }
    }
    if (!code) code = volume_write(m.root, text, size_kb, false);
    call_end(code, args);
}

uint8_t sys_query_removable(uint16_t drive_handle) {
    call_begin("query_removable");
    std::string args = std::to_string(drive_handle);
    uint16_t drive = 0;
    bool whole = handle_whole_drive(drive_handle, &drive);
    if (whole) args += " " + drive_text(drive);
    if (uint16_t f = call_fault("query_removable", whole ? drive_text(drive) : "")) return call_end(f, args), 1;
    if (!whole) return call_end(ERROR_INVALID_HANDLE, args), 1;
    uint8_t answer = machine_profile().drives[drive - 1].type == DRIVE_DISKETTE ? 0 : 1;
    uint16_t code = drive_ejected(drive) ? ERROR_NOT_READY : NO_ERROR;
    return call_end(code, args + " " + std::to_string(answer)), answer;
}
