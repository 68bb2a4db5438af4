// Drives, diskettes and media.
//
// A fixed or network drive is a host directory. A diskette drive is a bay: a
// host path whose target is the diskette in the drive, looked at afresh by
// every operation, so that an operator (or a test) swaps diskettes by
// re-pointing a symbolic link. What the bay points to decides the medium:
// nothing there is no diskette (21), a directory with the volume file (or the
// mount point of a FAT medium) is a formatted diskette, any other directory
// is blank (26) until the formatter has been at it. The host's own folders
// (the root, the home directory, the folders that hold the profile or the
// programs) and every other mount point are never diskettes: they stay
// blank and the formatter refuses them, so a bay pointed at the wrong place
// never loses what is there.
//
// Free space of a diskette is that of a FAT diskette of its size, less the
// clusters its files occupy; a fixed drive with a capacity behaves the same
// way with 4096-byte clusters. Both counts are made once when a medium is
// first seen and kept up to date by the platform's own writes, so a query
// that comes before every write never walks a tree. The host's own free space
// bounds both, so the answer stays true when the host disk fills up.
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "sys/media/media.h"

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

static uint16_t default_drive;                                        // 1 = A
static std::vector<std::string> current[DRIVE_COUNT + 1];             // per drive number: current directory
static std::mutex usage_lock;                                         // guards every MediumUsage
static std::shared_ptr<MediumUsage> capacity_usage[DRIVE_COUNT + 1];  // fixed drives with capacity=, once counted
static std::map<std::pair<uint64_t, uint64_t>, DisketteUsage> diskette_usage;  // by medium root identity
static std::mutex volume_lock;  // guards volume_cache (writer thread reads it)
static std::map<std::pair<uint64_t, uint64_t>, std::pair<Stamp, Volume>> volume_cache;  // by the file's identity
static std::map<std::string, std::string> mounts;  // mount point -> file-system type
static bool mounts_loaded;                         // mounts has been read for this machine
static std::vector<std::string> reserved_exact;    // host folders that are never a diskette themselves
static std::vector<std::string> reserved_held;     // host folders no diskette may hold

static void load_mounts();
static void release_holds();
static std::string parent_of(const std::string& p);

// The root directories of drives other than diskettes, held open (O_PATH)
// from their first free-space query on, -1 until then. Free space is asked
// before every write; of a descriptor the host answers it without walking
// the root's path again. A diskette's root is never held: the bay may be
// re-pointed, and a real medium must come out at the next prompt. Main
// thread only.
struct HeldRoot {
    int fd = -1;              // the root's descriptor, or -1
    bool answered = false;    // vfs holds the host's last answer about it
    struct statvfs vfs = {};  // that answer
    int64_t answered_ns = 0;  // when it came (monotonic clock)
};
static HeldRoot held_root[DRIVE_COUNT + 1];  // by drive number

// Closes every held root.
static void release_held_roots() {
    for (HeldRoot& r : held_root) {
        if (r.fd >= 0) close(r.fd);
        r = HeldRoot();
    }
}

// Bytes written to files on the host file system fsid but still held back
// by the files above (fs), which free space counts as used.
static uint64_t held_bytes_on(uint64_t fsid) {
    uint64_t (*held_bytes)(uint64_t) = platform_hooks().held_bytes;
    return held_bytes ? held_bytes(fsid) : 0;
}

// How long, and with how much room to spare, the host's answer about a held
// root stands for the next. The allocation record tells at most 4 GiB - 1 of
// free space; while the host counted more than that and a further GiB, a
// question asked again within 10 ms gets the same record: no writing
// fills a GiB in that time, and room taken at once by a program that
// reserves it is met by the next write as room taken just after any answer
// is (the write comes back short). A disk near the end of its room is asked
// every time.
static const int64_t ANSWER_STANDS_NS = 10000000;
static const uint64_t ANSWER_SPARE_BYTES = 0xFFFFFFFFull + (uint64_t(1) << 30);

static int64_t monotonic_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The host's answer for r, asked now of its held root unless the last one
// still stands; 0 or -1 with errno, as fstatvfs.
static int held_root_answer(HeldRoot& r, struct statvfs* vfs) {
    const int64_t now = monotonic_ns();
    if (r.answered && now - r.answered_ns < ANSWER_STANDS_NS) {
        uint64_t host_free = uint64_t(r.vfs.f_bavail) * r.vfs.f_frsize;
        uint64_t held = held_bytes_on(uint64_t(r.vfs.f_fsid));
        if (host_free > held && host_free - held >= ANSWER_SPARE_BYTES) {
            *vfs = r.vfs;
            return 0;
        }
    }
    int rc;
    do rc = fstatvfs(r.fd, vfs);
    while (rc != 0 && errno == EINTR);
    r.answered = rc == 0;
    if (rc == 0) {
        r.vfs = *vfs;
        r.answered_ns = now;
    }
    return rc;
}

// The held root of m's drive, opened now when it is not yet; -1 when it
// cannot be opened (the caller asks by path, and the host's answer to that
// is the result).
static int held_root_fd(const Medium& m) {
    if (m.drive < 1 || m.drive > DRIVE_COUNT || m.type == DRIVE_DISKETTE) return -1;
    int& fd = held_root[m.drive].fd;
    if (fd >= 0) return fd;
    do fd = open(m.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) fd = -1;
    return fd;
}

std::mutex& usage_mutex() {
    return usage_lock;
}

// What a bay last resolved to: the medium's canonical host path and its
// identity. Resolving every component of the bay's path at every look costs
// a readlink per component; the bay is still looked at afresh each time,
// and the resolution is kept only while the bay and the kept path name one
// and the same object.
struct BayResolution {
    bool valid;
    std::string real;  // canonical host path of the medium
    dev_t dev;
    ino_t ino;
};
static std::mutex bay_lock;                                  // guards bay_resolved (writer thread looks too)
static std::array<BayResolution, DRIVE_COUNT> bay_resolved;  // by drive - 1

void drives_reset() {
    release_held_roots();
    release_holds();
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
    images_reset();
    {
        std::lock_guard<std::mutex> b(bay_lock);
        for (auto& r : bay_resolved) r = BayResolution();
    }
    // Resolved once: a bay whose medium resolves to one of these is no diskette.
    auto real = [](const std::string& path) {
        char buf[PATH_MAX];
        return std::string(realpath(path.c_str(), buf) ? buf : path.c_str());
    };
    reserved_exact = {"/", real(home_directory())};
    reserved_held.clear();
    if (!p.file.empty()) reserved_held.push_back(real(parent_of(p.file)));
    if (!p.programs_dir.empty()) reserved_held.push_back(real(p.programs_dir));
}

uint16_t drive_resolve(uint16_t drive) {
    if (drive == 0) drive = default_drive;
    if (drive < 1 || drive > DRIVE_COUNT || machine_profile().drives[drive - 1].type == DRIVE_NONE) return 0;
    return drive;
}

uint16_t drive_default() {
    return default_drive;
}
void drive_set_default(uint16_t drive) {
    default_drive = drive;
}

const std::vector<std::string>& drive_current(uint16_t drive) {
    return current[drive <= DRIVE_COUNT ? drive : 0];
}
void drive_set_current(uint16_t drive, const std::vector<std::string>& parts) {
    if (drive >= 1 && drive <= DRIVE_COUNT) current[drive] = parts;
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
    std::string line;
    for (size_t at = 0; text_next_line(text, &at, &line);) {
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
    auto it = volume_cache.find({s.dev, s.ino});
    if (it != volume_cache.end() && it->second.first == s) {
        *v = it->second.second;
        return true;
    }
    std::string text;
    if (st.st_size <= 65536) {
        *v = host_read_file(path, &text) == 0 ? volume_parse(text) : Volume{false, "", 0, false};
    } else {
        *v = Volume{false, "", 0, false};
    }
    volume_cache[{s.dev, s.ino}] = {s, *v};
    return true;
}

bool volume_now_write_protected(const std::string& root) {
    Volume v;
    return volume_read(root, &v, nullptr) && v.readable && v.write_protected;
}

// True when dir is the root of a mounted file system (a bind mount included).
static bool is_mount_point(const std::string& dir) {
    struct stat a, b;
    if (stat(dir.c_str(), &a) != 0 || stat((dir + "/..").c_str(), &b) != 0) return true;
    if (a.st_dev != b.st_dev || a.st_ino == b.st_ino) return true;
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx sx;
    if (statx(AT_FDCWD, dir.c_str(), AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return true;
#endif
    if (!mounts_loaded) load_mounts();
    return mounts.count(dir) > 0;
}

// True when the host folder root (resolved) is one that no diskette can be:
// the root, the home directory, or a folder that holds the machine profile
// or the programs directory.
static bool is_reserved_folder(const std::string& root) {
    for (const std::string& r : reserved_exact)
        if (root == r) return true;
    for (const std::string& held : reserved_held)
        if (held == root || (held.compare(0, root.size(), root) == 0 && held.size() > root.size() &&
                             (root == "/" || held[root.size()] == '/')))
            return true;
    return false;
}

// The file-system type of a FAT medium as statfs reports it.
constexpr long MSDOS_FS_MAGIC = 0x4d44;

// Status of what bay (drive's host path) points at now into *st and its
// canonical host path into *real; false when it points at nothing. With
// through_bay the caller reaches the medium only through the bay's own path,
// and a kept canonical path is handed out unchecked: it is the one the
// object had when it was resolved, and only names it.
static bool bay_resolve(uint16_t drive, const std::string& bay, bool through_bay, struct stat* st, std::string* real) {
    if (stat(bay.c_str(), st) != 0) return false;
    std::lock_guard<std::mutex> g(bay_lock);
    BayResolution& r = bay_resolved[drive - 1];
    if (r.valid && r.dev == st->st_dev && r.ino == st->st_ino) {
        struct stat kept;
        if (through_bay ||
            (stat(r.real.c_str(), &kept) == 0 && kept.st_dev == st->st_dev && kept.st_ino == st->st_ino)) {
            *real = r.real;
            return true;
        }
    }
    r.valid = false;
    char buf[PATH_MAX];
    if (!realpath(bay.c_str(), buf) || stat(buf, st) != 0) return false;
    r = {true, buf, st->st_dev, st->st_ino};
    *real = buf;
    return true;
}

// What drive holds now (drive_look, before the hold follows it).
static void look_at_drive(uint16_t drive, Medium* m, bool through_bay) {
    *m = Medium();
    m->ops = &folder_ops;
    m->drive = drive;
    m->type = DRIVE_NONE;
    m->state = MEDIUM_NONE;
    m->cluster_bytes = 4096;
    if (drive < 1 || drive > DRIVE_COUNT) return;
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
    struct stat st;
    std::string real;
    if (!bay_resolve(drive, c.host_path, through_bay, &st, &real)) return;
    m->root = through_bay ? c.host_path : real;
    m->state = MEDIUM_BLANK;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        image_look(real, st, m);
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        m->not_directory = true;
        return;
    }
    if (is_reserved_folder(real)) {
        m->never_diskette = true;
        return;
    }
    m->root_dev = uint64_t(st.st_dev);
    m->root_ino = uint64_t(st.st_ino);
    Volume v;
    Stamp stamp = {};
    if (volume_read(m->root, &v, &stamp)) {
        m->volume_file = true;
        m->volume_dev = stamp.dev;
        m->volume_ino = stamp.ino;
        m->volume_size = stamp.size;
        m->volume_mtime_ns = stamp.mtime_ns;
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
    if (is_mount_point(real)) {
        // A real diskette or stick is a FAT mount; any other mount is some
        // file system of the host's, and no diskette.
        struct statfs fs;
        if (statfs(m->root.c_str(), &fs) == 0 && long(fs.f_type) == MSDOS_FS_MAGIC)
            m->state = MEDIUM_FORMATTED;
        else
            m->never_diskette = true;
    }
}

// Holding a written diskette. A run that has finished a diskette and asks
// for the next one has closed the diskette's files, yet the diskette is
// still part of the set being written until it has been taken out: another
// program that emptied or formatted it meanwhile would leave the set
// without that disk. So a diskette is held from the first change this
// process makes to it until a look at its drive shows another medium or
// none, or the process ends: a read lock on one byte, far past any data, of
// a descriptor of the medium itself (the folder's root directory, or the
// image file or device). Another process of the platform meets it as it
// meets an open file: deleting, replacing or writing a file there, an open
// that denies writing, and formatting fail with 32. A FAT mount point is
// never held, since any descriptor on it would keep it mounted when the user
// takes the medium out. Taking the hold costs a few calls once per medium;
// the process's own later changes, and every operation on other drives,
// cost nothing.
namespace {

struct MediumHold {
    bool known = false;         // dev and ino name a medium the slot has looked at
    uint64_t dev = 0, ino = 0;  // its identity (Medium::root_dev, root_ino)
    int fd = -1;                // a descriptor of the medium itself; -1: none (a FAT mount, or unopenable)
    bool held = false;          // fd holds the read lock at MEDIUM_HOLD_BYTE
};

}  // namespace

// Past the sharing locks of a host file and of every file inside an image.
static const off_t MEDIUM_HOLD_BYTE = (off_t(1) << 62) + (off_t(1) << 60);
static std::mutex hold_lock;               // guards holds (the writer thread looks at drives too)
static MediumHold holds[DRIVE_COUNT + 1];  // by drive number

// Drops whatever the slot holds or keeps open. The lock goes first: a
// child forked before the exec of a program shares the descriptor's open
// file description, which keeps its locks until the last close.
// Caller holds hold_lock.
static void hold_release(MediumHold& h) {
    if (h.held) files_byte_release(h.fd, MEDIUM_HOLD_BYTE);
    if (h.fd >= 0) close(h.fd);
    h = MediumHold();
}

static void release_holds() {
    std::lock_guard<std::mutex> g(hold_lock);
    for (MediumHold& h : holds) hold_release(h);
}

// A descriptor of the medium m itself, checked to be the one the look saw;
// -1 for a FAT mount point or when it cannot be opened.
static int open_medium_itself(const Medium& m) {
    const bool folder = m.ops == &folder_ops;
    if (folder && is_mount_point(m.root)) return -1;
    int fd;
    do fd = open(m.root.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || uint64_t(st.st_dev) != m.root_dev || uint64_t(st.st_ino) != m.root_ino) {
        close(fd);
        return -1;
    }
    return fd;
}

// A look at drive m.drive saw m: a hold on another medium there ends.
static void hold_follow(const Medium& m) {
    std::lock_guard<std::mutex> g(hold_lock);
    MediumHold& h = holds[m.drive];
    if (h.known && (h.dev != m.root_dev || h.ino != m.root_ino)) hold_release(h);
}

uint16_t medium_claim(const Medium& m, bool take) {
    if (m.type != DRIVE_DISKETTE || m.drive < 1 || m.drive > DRIVE_COUNT || (m.root_dev == 0 && m.root_ino == 0))
        return NO_ERROR;
    std::lock_guard<std::mutex> g(hold_lock);
    for (const MediumHold& h : holds)
        if (h.held && h.dev == m.root_dev && h.ino == m.root_ino) return NO_ERROR;
    MediumHold& h = holds[m.drive];
    if (!h.known || h.dev != m.root_dev || h.ino != m.root_ino) {
        hold_release(h);
        h.known = true;
        h.dev = m.root_dev;
        h.ino = m.root_ino;
        h.fd = open_medium_itself(m);
    }
    if (h.fd < 0) return NO_ERROR;
    // Taken before the test: of two processes that claim at once, the later
    // one to test always sees the other.
    if (take) h.held = files_byte_take(h.fd, MEDIUM_HOLD_BYTE);
    if (!files_byte_held_elsewhere(h.fd, MEDIUM_HOLD_BYTE)) return NO_ERROR;
    if (h.held) files_byte_release(h.fd, MEDIUM_HOLD_BYTE);
    h.held = false;
    return ERROR_SHARING_VIOLATION;
}

void drive_look(uint16_t drive, Medium* m, bool through_bay) {
    look_at_drive(drive, m, through_bay);
    if (m->type == DRIVE_DISKETTE) hold_follow(*m);
}

uint16_t medium_refusal(const Medium& m, bool writing) {
    if (m.type == DRIVE_NONE) return ERROR_INVALID_DRIVE;
    if (m.state == MEDIUM_NONE) return ERROR_NOT_READY;
    if (m.state == MEDIUM_BLANK) return ERROR_NOT_DOS_DISK;
    if (writing && (m.write_protected || m.read_only)) return ERROR_WRITE_PROTECT;
    return NO_ERROR;
}

bool medium_reads_last(const Medium& m) {
    return m.type != DRIVE_DISKETTE;
}

bool medium_readable(const Medium& m) {
    return m.state == MEDIUM_FORMATTED || m.state == MEDIUM_HOST;
}

bool medium_name_reserved(const Medium& m, const EmuPath& p) {
    return m.type == DRIVE_DISKETTE && p.parts.size() == 1 && is_volume_file_name(p.parts[0]);
}

bool medium_hides_volume_in(const Medium& m, const EmuPath& dir) {
    return m.type == DRIVE_DISKETTE && dir.parts.empty();
}

uint16_t drive_whole_open_refusal(const Medium& m) {
    if (m.type == DRIVE_NETWORK) return ERROR_NETWORK_ACCESS_DENIED;
    if (m.state == MEDIUM_NONE) return ERROR_NOT_READY;
    return NO_ERROR;
}

bool drive_removable(uint16_t drive) {
    return drive >= 1 && drive <= DRIVE_COUNT && machine_profile().drives[drive - 1].type == DRIVE_DISKETTE;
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

// True when m's usage has been counted under the volume file its look saw,
// so that medium_usage will not count it again.
static bool medium_usage_counted(const Medium& m) {
    uint32_t spc, clusters;
    if (m.state != MEDIUM_FORMATTED || m.size_kb == 0 || !diskette_geometry(m.size_kb, &spc, &clusters)) return true;
    Stamp stamp = {m.volume_dev, m.volume_ino, m.volume_size, m.volume_mtime_ns};
    std::lock_guard<std::mutex> g(usage_lock);
    auto it = diskette_usage.find({m.root_dev, m.root_ino});
    return it != diskette_usage.end() && it->second.usage && it->second.stamp == stamp &&
           it->second.usage->cluster_bytes == spc * 512;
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
    if (m.state != MEDIUM_FORMATTED || m.size_kb == 0 || m.ops != &folder_ops) return nullptr;
    // The look of this call has just seen the root and the volume file; a
    // Medium made otherwise has them looked at here.
    uint64_t root_dev = m.root_dev, root_ino = m.root_ino;
    Stamp stamp = {m.volume_dev, m.volume_ino, m.volume_size, m.volume_mtime_ns};
    if (root_ino == 0 || stamp.ino == 0) {
        struct stat st;
        Volume v;
        if (stat(m.root.c_str(), &st) != 0 || !volume_read(m.root, &v, &stamp)) return nullptr;
        root_dev = uint64_t(st.st_dev);
        root_ino = uint64_t(st.st_ino);
    }
    uint32_t spc, clusters;
    if (!diskette_geometry(m.size_kb, &spc, &clusters)) return nullptr;
    std::lock_guard<std::mutex> g(usage_lock);
    DisketteUsage& du = diskette_usage[{root_dev, root_ino}];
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
    return m.ops->allocation(m, out);
}

uint16_t folder_allocation(const Medium& m, FsAllocation* out) {
    struct statvfs vfs;
    int r;
    const int root_fd = held_root_fd(m);
    if (root_fd >= 0) {
        r = held_root_answer(held_root[m.drive], &vfs);
    } else {
        do r = statvfs(m.root.c_str(), &vfs);
        while (r != 0 && errno == EINTR);
    }
    if (r != 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_NOT_READY;
    uint64_t host_free = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    // Bytes written but still held back take their room as if they were on the host.
    if (uint64_t held = held_bytes_on(uint64_t(vfs.f_fsid))) {
        uint64_t room = (held + vfs.f_frsize - 1) / vfs.f_frsize * vfs.f_frsize;
        host_free = host_free > room ? host_free - room : 0;
    }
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

bool volume_label_char_ok(uint8_t c) {
    return c >= 0x20 && c != 0x7F && !strchr("*?/\\|.,;:+=<>[]\"#", c);
}

uint16_t volume_label_check(const std::string& label) {
    if (label.size() > 11) return ERROR_INVALID_NAME;
    for (unsigned char c : label)
        if (!volume_label_char_ok(c)) return ERROR_INVALID_NAME;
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
    for (int d = 0; d < DRIVE_COUNT; d++) {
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
    std::string text, line;
    host_read_file("/proc/self/mountinfo", &text);
    for (size_t at = 0; text_next_line(text, &at, &line);) {
        std::vector<std::string> w;
        for (size_t i = 0; i < line.size();) {
            size_t end = line.find_first_of(" \t\v\f\r", i);
            if (end == std::string::npos) end = line.size();
            if (end > i) w.push_back(line.substr(i, end - i));
            i = end + 1;
        }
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

std::string drive_text(uint16_t drive) {
    if (drive >= 1 && drive <= DRIVE_COUNT) return std::string(1, char('A' + drive - 1)) + ":";
    return std::to_string(drive);
}

// The opening of an operation on a drive, after its frame: the fault plan
// (on the drive's name), 87 when bad_argument, 15 for a drive that does not
// exist. False when that already ended the call; otherwise *d is the drive.
// args receives the drive's name followed by tail, for the trace, and only
// when the call is traced; the name is made only for the trace or a fault
// plan that may match it.
static bool open_drive_call(CallFrame& call, uint16_t drive, const std::string& tail, bool bad_argument, uint16_t* d,
                            std::string* args) {
    *d = drive_resolve(drive);
    const bool traced = call.traced();
    std::string name = traced || call.planned() ? drive_text(*d ? *d : drive) : std::string();
    if (traced) *args = name + tail;
    if (uint16_t code = call.fault(name)) {
        call.end(code, *args);
        return false;
    }
    if (bad_argument || !*d) {
        call.end(bad_argument ? uint16_t(ERROR_INVALID_PARAMETER) : uint16_t(ERROR_INVALID_DRIVE), *args);
        return false;
    }
    return true;
}

void sys_query_fs_info(uint16_t drive, uint16_t level, void* buffer, uint16_t size) {
    CallFrame call("query_fs_info");
    uint16_t d;
    std::string args;
    std::string tail = call.traced() ? " " + std::to_string(level) : std::string();
    if (!open_drive_call(call, drive, tail, !buffer, &d, &args)) return;
    // Free space and the label need the medium's volume file, its file
    // system and its count, all reached through the bay as it is now; only
    // a medium to be counted is walked, and that by its canonical path.
    Medium m;
    drive_look(d, &m, true);
    if (m.type == DRIVE_DISKETTE && level == FS_INFO_ALLOCATION && !medium_usage_counted(m)) drive_look(d, &m);
    if (level == FS_INFO_ALLOCATION) {
        if (size < sizeof(FsAllocation)) {
            call.end(ERROR_BUFFER_OVERFLOW, args);
            return;
        }
        FsAllocation rec;
        uint16_t code = medium_allocation(m, &rec);
        memcpy(buffer, &rec, sizeof rec);
        uint64_t free = uint64_t(rec.bytes_per_sector) * rec.sectors_per_unit * rec.available_units;
        call.end_with(code, [&] { return args + " " + std::to_string(free); });
        return;
    }
    if (level == FS_INFO_VOLUME_LABEL) {
        if (size < sizeof(VolumeLabelBlock)) {
            call.end(ERROR_BUFFER_OVERFLOW, args);
            return;
        }
        VolumeLabelBlock block = {};
        uint16_t code = medium_refusal(m, false);
        if (!code && m.type == DRIVE_DISKETTE) {
            block.length = uint8_t(std::min<size_t>(m.label.size(), 11));
            memcpy(block.label, m.label.data(), block.length);
        }
        memcpy(buffer, &block, sizeof block);
        call.end_with(code, [&] { return args + " " + std::string(block.label, block.length); });
        return;
    }
    call.end(ERROR_INVALID_LEVEL, args);
}

void sys_set_volume_label(uint16_t drive, const VolumeLabelBlock* block, uint16_t size) {
    CallFrame call("set_volume_label");
    bool valid = block && size >= 1 && block->length <= 11 && size >= 1 + block->length;
    std::string label = valid ? std::string(block->label, block->length) : "";
    uint16_t d;
    std::string args;
    if (!open_drive_call(call, drive, " " + label, !valid, &d, &args)) return;
    Medium m;
    drive_look(d, &m);
    uint16_t code = medium_refusal(m, true);
    // A fixed drive, or a real medium without a volume file, has nowhere to keep a label.
    if (!code && (m.type != DRIVE_DISKETTE || (!m.volume_file && m.ops == &folder_ops))) code = ERROR_NOT_SUPPORTED;
    if (!code) code = volume_label_check(label);
    if (!code) code = m.ops->set_label(m, label);
    call.end(code, args);
}

// Opens name inside the directory open as dir_fd as a directory, never
// through a symbolic link.
static int open_subdir(int dir_fd, const char* name) {
    int fd;
    do fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// True when the entry name of the directory open as dir_fd (status st, not
// followed) belongs to another file system than dev or is the root of a
// mount, a bind mount of the same file system included.
static bool on_other_mount(int dir_fd, const char* name, const struct stat& st, dev_t dev) {
    if (st.st_dev != dev) return true;
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx sx;
    if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return true;
#endif
    return false;
}

// The names in the directory open as dir_fd, "." and ".." (and in a
// diskette's root the volume file) left out. The descriptor stays the
// caller's. False when it cannot be read.
static bool list_names(int dir_fd, bool is_root, std::vector<std::string>* names) {
    int fd = dup(dir_fd);  // fdopendir takes its descriptor over
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        if (fd >= 0) close(fd);
        return false;
    }
    rewinddir(d);
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (is_root && !strcmp(e->d_name, VOLUME_FILE_NAME)) continue;
        names->push_back(e->d_name);
    }
    closedir(d);
    return true;
}

uint16_t medium_remove_file(const Medium& m, const Located& l, bool read_only) {
    if (l.names.empty() || m.root.empty()) return ERROR_ACCESS_DENIED;
    int fd;
    do fd = open(m.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return write_errno_code(errno);
    struct stat root_st, dir_st, st;
    if (fstat(fd, &root_st) != 0) {
        close(fd);
        return ERROR_ACCESS_DENIED;
    }
    // Down to the file's directory one component at a time, so that nothing
    // swapped in on the way (a link, another mount) takes the removal elsewhere.
    for (size_t i = 0; i + 1 < l.names.size(); i++) {
        int sub = open_subdir(fd, l.names[i].c_str());
        int e = errno;
        close(fd);
        if (sub < 0) return e == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
        fd = sub;
    }
    const char* name = l.names.back().c_str();
    uint16_t code = NO_ERROR;
    if (fstat(fd, &dir_st) != 0 || fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        code = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    else if (S_ISDIR(st.st_mode))
        code = ERROR_ACCESS_DENIED;  // NOLINT(bugprone-branch-clone): each cause in its place in the order
    else if (on_other_mount(fd, name, st, dir_st.st_dev) ||
             (m.type == DRIVE_DISKETTE && dir_st.st_dev != root_st.st_dev))
        code = ERROR_NOT_SAME_DEVICE;
    else if (read_only)
        code = ERROR_ACCESS_DENIED;
    else if (unlinkat(fd, name, 0) != 0)
        code = errno == ENOENT ? uint16_t(ERROR_FILE_NOT_FOUND) : write_errno_code(errno);
    close(fd);
    return code;
}

namespace {

// What a walk of a diskette about to be formatted finds.
struct Sweep {
    dev_t dev;               // the diskette's file system
    uint32_t cluster_bytes;  // allocation unit; 0 when usage is not limited
    uint64_t cluster_limit;  // clusters a diskette of its size has
    uint64_t clusters;       // clusters its files occupy, as far as counted
    uint32_t files;          // files and symbolic links found
    uint32_t directories;    // directories found
    std::string stopped_at;  // host path of the entry that stopped the walk
};

}  // namespace

// Walks everything inside the directory open as dir_fd (host path host),
// depth first and relative to the directories opened: a symbolic link is
// never followed and another file system than dev is never entered.
// at(dir_fd, name, st, path, before) is called for every entry, with before
// true for a directory about to be entered and false for a file, a link or a
// directory whose contents are done; it returns 0 to go on or a code that
// stops the walk. 16 at an entry on another file system, 5 at one that cannot
// be looked at or entered (both naming it in *stopped_at); else 0 or the
// first code at() returned.
template <class AtEntry>
static uint16_t walk_contents(int dir_fd, const std::string& host, bool is_root, dev_t dev, std::string* stopped_at,
                              const AtEntry& at) {
    std::vector<std::string> names;
    if (!list_names(dir_fd, is_root, &names)) {
        *stopped_at = host;
        return ERROR_ACCESS_DENIED;
    }
    for (const std::string& name : names) {
        std::string path = host_join(host, name);
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            *stopped_at = path;
            return ERROR_ACCESS_DENIED;
        }
        if (on_other_mount(dir_fd, name.c_str(), st, dev)) {
            *stopped_at = path;
            return ERROR_CURRENT_DIRECTORY;
        }
        if (S_ISDIR(st.st_mode)) {
            if (uint16_t code = at(dir_fd, name.c_str(), st, path, true)) return code;
            int sub = open_subdir(dir_fd, name.c_str());
            struct stat sst;
            if (sub < 0 || fstat(sub, &sst) != 0 || sst.st_dev != st.st_dev || sst.st_ino != st.st_ino) {
                if (sub >= 0) close(sub);
                *stopped_at = path;
                return ERROR_ACCESS_DENIED;
            }
            uint16_t code = walk_contents(sub, path, false, dev, stopped_at, at);
            close(sub);
            if (code) return code;
        }
        if (uint16_t code = at(dir_fd, name.c_str(), st, path, false)) return code;
    }
    return NO_ERROR;
}

// Counts what emptying the directory open as dir_fd (host path host) would
// remove. 0; 16 and 5 as walk_contents; 112 once the files need more
// clusters than the diskette has; 32 at a file that another process has
// open (a run writing its set there, say), named in stopped_at.
static uint16_t survey_contents(int dir_fd, const std::string& host, bool is_root, Sweep* s) {
    return walk_contents(
        dir_fd, host, is_root, s->dev, &s->stopped_at,
        [s](int in, const char* name, const struct stat& st, const std::string& path, bool before) -> uint16_t {
            if (S_ISDIR(st.st_mode)) {
                if (before) s->directories++;
                return NO_ERROR;
            }
            if (S_ISREG(st.st_mode) && files_entry_held_elsewhere(in, name, st)) {
                s->stopped_at = path;
                return ERROR_SHARING_VIOLATION;
            }
            s->files++;
            if (S_ISREG(st.st_mode) && s->cluster_bytes) {
                s->clusters += clusters_of(uint64_t(st.st_size), s->cluster_bytes);
                if (s->clusters > s->cluster_limit) return ERROR_DISK_FULL;
            }
            return NO_ERROR;
        });
}

// Removes everything inside the directory open as dir_fd (host path host),
// a directory after its contents. Stops at the first entry it cannot remove,
// naming it in *stopped_at. 0 or a result code.
static uint16_t remove_contents(int dir_fd, const std::string& host, bool is_root, dev_t dev, std::string* stopped_at) {
    return walk_contents(dir_fd, host, is_root, dev, stopped_at,
                         [stopped_at](int in, const char* name, const struct stat& st, const std::string& path,
                                      bool before) -> uint16_t {
                             if (before) return NO_ERROR;
                             if (unlinkat(in, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
                                 *stopped_at = path;
                                 return write_errno_code(errno);
                             }
                             return NO_ERROR;
                         });
}

// True when the directory holds any entry at all.
static bool holds_anything(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return true;
    bool any = false;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            any = true;
            break;
        }
    closedir(d);
    return any;
}

// What the medium alone makes of formatting it: 50 no diskette drive, 21 no
// diskette, 19 write-protected, 5 something that is no directory; else 0.
static uint16_t format_medium_refusal(const Medium& m) {
    if (m.type != DRIVE_DISKETTE) return ERROR_NOT_SUPPORTED;
    if (m.state == MEDIUM_NONE) return ERROR_NOT_READY;
    if (m.write_protected) return ERROR_WRITE_PROTECT;
    if (m.not_directory) return ERROR_ACCESS_DENIED;
    return NO_ERROR;
}

// Looks at what formatting m would erase, into *s. 0; 26 for a host folder
// that is never a diskette; 5 for a blank folder that holds anything (it is
// somebody's folder, and formatting would destroy it); else what
// survey_contents finds. A diskette that holds more than one of its size
// could was never filled as a diskette: it is a folder someone pointed at.
static uint16_t format_survey(const Medium& m, Sweep* s) {
    *s = Sweep();
    if (m.never_diskette) return ERROR_NOT_DOS_DISK;
    if (m.state == MEDIUM_BLANK && !m.volume_file) return holds_anything(m.root) ? ERROR_ACCESS_DENIED : NO_ERROR;
    int fd;
    do fd = open(m.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        s->stopped_at = m.root;
        return ERROR_ACCESS_DENIED;
    }
    s->dev = st.st_dev;
    if (m.volume_file) {
        // An unreadable volume file says no size: measure against the largest diskette.
        uint32_t spc = 2, clusters = 2863;
        if (m.size_kb) diskette_geometry(m.size_kb, &spc, &clusters);
        s->cluster_bytes = spc * 512;
        s->cluster_limit = clusters;
    }
    uint16_t code = survey_contents(fd, m.root, true, s);
    close(fd);
    return code;
}

// The survey (format false) or the formatting of a diskette by its record;
// an image file that the bay names but that is not there yet is blank and
// empty to the survey, and made by the formatting. The result in *code.
static void format_step(uint16_t d, Medium* m, bool format, uint16_t size_kb, const std::string& label,
                        DisketteSurvey* survey, uint16_t* code) {
    const std::string& bay = machine_profile().drives[d - 1].host_path;
    DisketteSurvey local = {};
    DisketteSurvey* s = survey ? survey : &local;
    if (m->state == MEDIUM_NONE && m->type == DRIVE_DISKETTE && !drive_ejected(d) && image_wanted(bay)) {
        *s = DisketteSurvey();
        snprintf(s->host_path, sizeof s->host_path, "%s", bay.c_str());
        *code = NO_ERROR;
        if (!format) return;
        if ((*code = image_create(bay))) return;
        drive_look(d, m);
    }
    *s = DisketteSurvey();
    *code = format ? m->ops->format(*m, size_kb, label, s) : m->ops->survey(*m, s);
}

// Copies what a survey found into the caller's record.
static void survey_report(const Medium& m, const Sweep& s, DisketteSurvey* out) {
    if (!out) return;
    *out = DisketteSurvey();
    snprintf(out->host_path, sizeof out->host_path, "%s", m.root.c_str());
    snprintf(out->stopped_at, sizeof out->stopped_at, "%s", s.stopped_at.c_str());
    out->files = s.files;
    out->directories = s.directories;
}

void sys_survey_diskette(uint16_t drive, DisketteSurvey* survey) {
    CallFrame call("survey_diskette");
    uint16_t d = drive_resolve(drive);
    std::string args = drive_text(d ? d : drive);
    if (uint16_t code = call.fault(args)) {
        call.end(code, args);
        return;
    }
    if (!survey) {
        call.end(ERROR_INVALID_PARAMETER, args);
        return;
    }
    *survey = DisketteSurvey();
    if (!d) {
        call.end(ERROR_INVALID_DRIVE, args);
        return;
    }
    Medium m;
    drive_look(d, &m);
    uint16_t code;
    format_step(d, &m, false, 0, "", survey, &code);
    call.end(code, args + " " + std::to_string(survey->files) + " " + std::to_string(survey->directories));
}

uint16_t folder_survey(const Medium& m, DisketteSurvey* survey) {
    Sweep s = Sweep();
    uint16_t code = format_medium_refusal(m);
    if (!code) code = format_survey(m, &s);
    if (!code && (code = medium_claim(m, false))) s.stopped_at = m.root;
    survey_report(m, s, survey);
    return code;
}

void sys_format_diskette(uint16_t drive, uint16_t size_kb, const char* label, DisketteSurvey* survey) {
    CallFrame call("format_diskette");
    std::string text = label ? label : "";
    if (survey) *survey = DisketteSurvey();
    uint16_t d;
    std::string args;
    if (!open_drive_call(call, drive, " " + std::to_string(size_kb) + " " + text, false, &d, &args)) return;
    Medium m;
    drive_look(d, &m);
    uint32_t spc, clusters;
    uint16_t code;
    if (diskette_geometry(size_kb, &spc, &clusters) && !volume_label_check(text)) {
        format_step(d, &m, true, size_kb, text, survey, &code);
        call.end(code, args);
        return;
    }
    // A size without a geometry or a label a volume cannot hold: refused
    // in the order every diskette refuses.
    code = format_medium_refusal(m);
    if (!code && !diskette_geometry(size_kb, &spc, &clusters)) code = ERROR_INVALID_PARAMETER;
    if (!code) code = volume_label_check(text);
    survey_report(m, Sweep(), survey);
    call.end(code, args);
}

uint16_t folder_format(const Medium& m, uint16_t size_kb, const std::string& text, DisketteSurvey* survey) {
    Sweep s = Sweep();
    uint16_t code = format_medium_refusal(m);
    if (!code) code = format_survey(m, &s);
    if (!code && (code = medium_claim(m, true))) s.stopped_at = m.root;
    if (!code && (m.state == MEDIUM_FORMATTED || m.volume_file)) {
        int fd;
        do fd = open(m.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != s.dev) {
            s.stopped_at = m.root;
            code = ERROR_ACCESS_DENIED;
        } else {
            code = remove_contents(fd, m.root, true, st.st_dev, &s.stopped_at);
        }
        if (fd >= 0) close(fd);
    }
    if (!code) code = volume_write(m.root, text, size_kb, false);
    survey_report(m, s, survey);
    return code;
}

void sys_query_bay(uint16_t drive, char* buffer, uint16_t size) {
    CallFrame call("query_bay");
    uint16_t d;
    std::string args;
    if (!open_drive_call(call, drive, "", !buffer, &d, &args)) return;
    const DriveConfig& c = machine_profile().drives[d - 1];
    if (c.type != DRIVE_DISKETTE) {
        call.end(ERROR_NOT_SUPPORTED, args);
        return;
    }
    if (c.create_on_use) make_dirs(parent_of(c.host_path));
    if (c.host_path.size() + 1 > size) {
        call.end(ERROR_BUFFER_OVERFLOW, args);
        return;
    }
    memcpy(buffer, c.host_path.c_str(), c.host_path.size() + 1);
    call.end(NO_ERROR, args + " " + c.host_path);
}
