// Diskette images and floppy devices: a bay that leads to a regular file (a
// raw sector image) or a block device (a USB floppy drive, a loop device)
// holds a diskette whose files, directories, attributes, dates, label and
// free space are those of its own FAT file system, read and written by the
// platform's FAT driver (fat/); nothing is mounted on the host.
//
// Every look at the bay looks at the image afresh: a volume is mounted (and
// checked whole) when the image is first seen and again whenever its length
// or modification time changes from outside; the platform's own writes keep
// the stamp up to date, so a free-space query before every write never
// walks the disk. Handles keep the volume they were opened on.
//
// An image that holds no FAT boot sector is blank: only the formatter
// writes it, and only when it plainly is a diskette (zero bytes, the length
// of a standard diskette, or a device no larger than the largest one), so
// a bay pointed at some other file never loses it. A damaged image (see
// fat.h) is named once on standard error, can be read as far as it holds
// together, and is never written but by the formatter.
//
// Sharing between processes. A file inside an image is no host file, so
// its opens lock the image file instead, each file at a place of its own
// far past any data a diskette holds, found from the position of its
// directory entry (which stays put for the file's life): the same sharing
// lock and access bytes that a host file carries, at that place. Locks of
// one open file description are one set, so every handle holds its locks
// on a description of the image of its own, as a host file's handle does,
// and closing the handle drops them. Another process then meets them: an
// open that its sharing mode keeps out, deleting or replacing the file, and
// the formatter fail with 32, as on a folder diskette.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/codec/packed_time.h"
#include "sys/fat/fat.h"
#include "sys/media/media.h"

namespace {

// One image or device as mounted, shared by the looks that see it and the
// handles opened on it. Guarded by image_lock (the writer thread writes
// through handles too).
struct ImageVolume : MediumData {
    std::string path;  // canonical host path
    uint64_t dev = 0;  // identity of the image file or device node
    uint64_t ino = 0;
    uint64_t bytes = 0;    // its length when last seen
    int64_t mtime_ns = 0;  // and its modification time
    bool device = false;   // a block device
    int fd = -1;           // open read-write when the host allows, else read-only
    bool fd_writable = false;
    fat::Volume vol;  // the volume as mounted
    fat::MountState state = fat::MOUNT_BLANK;
    std::string why;        // why blank or damaged
    bool reported = false;  // the damage has been named on standard error
    bool mounted = false;   // vol, state and why are those of the stamp above
    ~ImageVolume() override {
        if (fd >= 0) close(fd);
    }
};

// One file open on an image.
struct ImageFile : MediumFile {
    ImageFile() : MediumFile(&image_ops) {}
    std::shared_ptr<ImageVolume> v;  // the volume it was opened on
    fat::Entry e;                    // its directory entry as last written
    int lock_fd = -1;                // the image opened anew: it holds this handle's sharing locks
    ~ImageFile() override {
        if (lock_fd >= 0) close(lock_fd);
    }
};

}  // namespace

static std::mutex image_lock;
static std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<ImageVolume>> images;  // by identity

// Marks the device numbers of entries on images, so that their identities
// never meet a host file's.
static const uint64_t IMAGE_DEV_MARK = 0xFA7ull << 48;

void images_reset() {
    std::lock_guard<std::mutex> g(image_lock);
    images.clear();
}

static ImageVolume& volume_of(const Medium& m) {
    return *static_cast<ImageVolume*>(m.data.get());
}

static uint16_t fat_code(fat::Error e, bool writing) {
    switch (e) {
        case fat::OK:
            return NO_ERROR;
        case fat::NOT_FOUND:
            return ERROR_FILE_NOT_FOUND;
        case fat::PATH_NOT_FOUND:
        case fat::NOT_DIR:
            return ERROR_PATH_NOT_FOUND;
        case fat::EXISTS:
            return ERROR_ACCESS_DENIED;
        case fat::DISK_FULL:
            return ERROR_DISK_FULL;
        case fat::DIR_FULL:
            return ERROR_CANNOT_MAKE;
        case fat::IO:
            return writing ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
        case fat::DAMAGED:
            return ERROR_WRITE_PROTECT;
        case fat::BAD_NAME:
            return ERROR_INVALID_NAME;
        case fat::IS_DIR:
            return ERROR_ACCESS_DENIED;
    }
    return ERROR_ACCESS_DENIED;
}

// Now as a directory entry stores it.
static fat::Stamp now_stamp() {
    const PackedTime now = packed_time_of(int64_t(time(nullptr)));
    return {now.date, now.time_of_day};
}

// The identity an entry of v is known by (the root: offset 0).
static void entry_id(const ImageVolume& v, const fat::Entry& e, uint64_t* dev, uint64_t* ino) {
    *dev = v.dev ^ IMAGE_DEV_MARK;
    *ino = v.ino << 32 | (e.offset / 32 & 0xFFFFFFFFull);
}

// The host's status for an entry: what the platform's shared checks read.
static void entry_status(const ImageVolume& v, const fat::Entry& e, struct stat* st) {
    memset(st, 0, sizeof *st);
    uint64_t dev, ino;
    entry_id(v, e, &dev, &ino);
    st->st_dev = dev_t(dev);
    st->st_ino = ino_t(ino);
    st->st_mode = (e.is_dir() ? S_IFDIR | 0555 : S_IFREG | 0444) | (e.attributes & fat::ATTR_RDONLY ? 0 : S_IWUSR);
    st->st_size = off_t(e.size);
    // The packed write time, and the size, change with every write.
    st->st_mtim.tv_sec = time_t(uint32_t(e.written.date) << 16 | e.written.time);
    st->st_nlink = 1;
}

// Where the sharing locks of the file whose entry is e lie in the image
// file: eight bytes per directory slot, past the largest image there is.
static const off_t IMAGE_SHARE_BASE = off_t(1) << 62;
static const off_t IMAGE_SHARE_BYTES = 8;

static SharePlace share_place(const fat::Entry& e) {
    off_t at = IMAGE_SHARE_BASE + off_t(e.offset / 32) * IMAGE_SHARE_BYTES;
    return {at, 1, at + 2, at + 4};
}

// True when a handle holds locks at the place of the file of entry e, or a
// host program locks the image over it. The handles of this process count
// too (each has a description of its own); callers ask this process's
// handle table first, so what is left is another process's open.
static bool held_elsewhere(const ImageVolume& v, const fat::Entry& e) {
    return files_range_held_elsewhere(v.fd, share_place(e).share_start, IMAGE_SHARE_BYTES);
}

// Opens v's image anew for one handle's locks (for writing when v's own
// descriptor writes); -1 with errno when the host gives none, or gives
// another file than v's.
static int open_lock_fd(const ImageVolume& v) {
    std::string again = "/proc/self/fd/" + std::to_string(v.fd);
    int fd;
    do fd = open(again.c_str(), (v.fd_writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || uint64_t(st.st_dev) != v.dev || uint64_t(st.st_ino) != v.ino) {
        close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

// Looks at the image afresh: mounts it when it is new or changed from
// outside. Caller holds image_lock.
static void refresh(ImageVolume& v, const struct stat& looked) {
    // The status now, under the lock: the look's own may predate a write
    // that the writer thread made since, which is no change from outside.
    struct stat st = looked;
    if (fstat(v.fd, &st) != 0) st = looked;
    uint64_t bytes = uint64_t(st.st_size);
    if (v.device) {
        uint64_t b = 0;
        if (ioctl(v.fd, BLKGETSIZE64, &b) == 0) bytes = b;
    }
    int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (v.mounted && bytes == v.bytes && mtime == v.mtime_ns) return;
    v.mounted = true;
    v.bytes = bytes;
    v.mtime_ns = mtime;
    uint8_t upper[256];
    for (int i = 0; i < 256; i++) upper[i] = cp_upper(uint8_t(i));
    v.state = v.vol.mount(v.fd, bytes, v.fd_writable, upper, &v.why);
    v.reported = false;
}

// Notes the image's own stamp after a write of ours, so that the next look
// does not take it for a change from outside. Caller holds image_lock.
static void note_own_write(ImageVolume& v) {
    struct stat st;
    if (fstat(v.fd, &st) == 0) v.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// True when the host lets this image be written: its mode allows the owner
// to write (root would be let through anyway), the device is not read-only.
static bool host_allows_writing(const ImageVolume& v, const struct stat& st) {
    if (!v.fd_writable) return false;
    if (v.device) {
        int ro = 0;
        return ioctl(v.fd, BLKROGET, &ro) != 0 || ro == 0;
    }
    return (st.st_mode & S_IWUSR) != 0;
}

void image_look(const std::string& real, const struct stat& st, Medium* m) {
    std::lock_guard<std::mutex> g(image_lock);
    std::shared_ptr<ImageVolume>& slot = images[{uint64_t(st.st_dev), uint64_t(st.st_ino)}];
    if (!slot) {
        auto v = std::make_shared<ImageVolume>();
        v->path = real;
        v->dev = uint64_t(st.st_dev);
        v->ino = uint64_t(st.st_ino);
        v->device = S_ISBLK(st.st_mode);
        do v->fd = open(real.c_str(), O_RDWR | O_CLOEXEC);
        while (v->fd < 0 && errno == EINTR);
        v->fd_writable = v->fd >= 0;
        if (v->fd < 0) {
            do v->fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
            while (v->fd < 0 && errno == EINTR);
        }
        if (v->fd < 0) {
            // Unreadable: the drive is there but cannot read the diskette.
            m->state = MEDIUM_BLANK;
            m->root = real;
            images.erase({uint64_t(st.st_dev), uint64_t(st.st_ino)});
            return;
        }
        slot = v;
    }
    ImageVolume& v = *slot;
    refresh(v, st);
    m->root = real;
    m->root_dev = v.dev;
    m->root_ino = v.ino;
    m->ops = &image_ops;
    m->data = slot;
    m->state = v.state == fat::MOUNT_BLANK ? MEDIUM_BLANK : MEDIUM_FORMATTED;
    m->write_protected = !host_allows_writing(v, st) || v.state == fat::MOUNT_DAMAGED;
    if (v.state == fat::MOUNT_BLANK) return;
    m->label = v.vol.label();
    m->cluster_bytes = v.vol.layout().cluster_bytes();
    if (v.state == fat::MOUNT_DAMAGED && !v.reported) {
        v.reported = true;
        std::string line = std::string(1, char('A' + m->drive - 1)) + ": the diskette image " + real + " is damaged (" +
                           v.why + "); it is read as far as it holds together and never written.\n";
        ssize_t n = write(STDERR_FILENO, line.data(), line.size());
        (void)n;
    }
}

bool image_wanted(const std::string& bay) {
    // Through the links the bay is (an operator re-points one between
    // diskettes) to the name that is missing.
    std::string at = bay;
    for (int links = 0; links < 16; links++) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT || at.size() < 4) return false;
            std::string ext = at.substr(at.size() - 4);
            for (char& c : ext) c = char(tolower(uint8_t(c)));
            return ext == ".img" || ext == ".ima";
        }
        if (!S_ISLNK(st.st_mode)) return false;
        char target[PATH_MAX];
        ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
        if (n <= 0) return false;
        std::string t(target, size_t(n));
        size_t slash = at.rfind('/');
        at = t[0] == '/' || slash == std::string::npos ? t : at.substr(0, slash + 1) + t;
    }
    return false;
}

uint16_t image_create(const std::string& bay) {
    // Through a link that leads nowhere yet, the link's target is made.
    int fd;
    do fd = open(bay.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
    close(fd);
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// The record of operations.

static void image_locate(const Medium& m, const EmuPath& p, Located* out) {
    ImageVolume& v = volume_of(m);
    std::lock_guard<std::mutex> g(image_lock);
    // Each component as found, so that a missing one keeps the case given.
    fat::Entry e;
    std::vector<std::string> so_far;
    for (size_t i = 0; i <= p.parts.size(); i++) {
        fat::Error r = v.vol.lookup(so_far, &e);
        if (r != fat::OK) {
            out->parent_found = i == p.parts.size();
            return;
        }
        if (i > 0) out->names[i - 1] = e.name;
        if (i == p.parts.size()) break;
        if (!e.is_dir()) return;
        so_far.push_back(p.parts[i]);
    }
    out->parent_found = true;
    out->kind = e.is_dir() ? ENTRY_DIR : ENTRY_FILE;
    entry_status(v, e, &out->st);
}

static uint16_t image_open(const Medium& m, const EmuPath& p, const Located& l, bool create, bool replace,
                           uint16_t attribute, bool writing, uint16_t access, uint16_t share,
                           std::shared_ptr<MediumFile>* out, uint64_t* dev, uint64_t* ino) {
    ImageVolume& v = volume_of(m);
    std::lock_guard<std::mutex> g(image_lock);
    auto f = std::make_shared<ImageFile>();
    f->v = std::static_pointer_cast<ImageVolume>(m.data);
    f->lock_fd = open_lock_fd(v);
    if (f->lock_fd < 0)
        return errno == EMFILE || errno == ENFILE ? uint16_t(ERROR_TOO_MANY_OPEN_FILES) : uint16_t(ERROR_ACCESS_DENIED);
    bool can_hold = v.fd_writable || !share_lock_is_write(share);
    fat::Stamp now = now_stamp();
    uint8_t new_attributes = uint8_t((attribute & (ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM)) | ATTR_ARCHIVE);
    fat::Error r;
    if (create) {
        fat::Entry dir;
        std::vector<std::string> parent(l.names.begin(), l.names.end() - 1);
        r = v.vol.lookup(parent, &dir);
        if (r == fat::OK) r = v.vol.create(dir.first_cluster, p.parts.back(), new_attributes, now, &f->e);
        if (r == fat::OK) {
            note_own_write(v);
            // Nobody else has the new file open; its locks are taken all the same.
            if (uint16_t code = share_locks_take(f->lock_fd, share_place(f->e), access, share, can_hold)) return code;
        }
    } else {
        r = v.vol.lookup(l.names, &f->e);
        if (r == fat::OK) {
            // The locks come first: another process's open stands in the way
            // of this one, and of replacing the file, before anything changes.
            if (replace && held_elsewhere(v, f->e)) return ERROR_SHARING_VIOLATION;
            if (uint16_t code = share_locks_take(f->lock_fd, share_place(f->e), access, share, can_hold)) return code;
        }
        if (r == fat::OK && replace) {
            r = v.vol.truncate(&f->e, now);
            if (r == fat::OK) r = v.vol.set_attributes(&f->e, new_attributes);
            note_own_write(v);
        }
    }
    if (r != fat::OK) return fat_code(r, writing);
    entry_id(v, f->e, dev, ino);
    *out = f;
    return NO_ERROR;
}

static uint16_t image_read(MediumFile& mf, uint64_t pos, void* buffer, uint32_t count, uint32_t* got) {
    auto& f = static_cast<ImageFile&>(mf);
    std::lock_guard<std::mutex> g(image_lock);
    return fat_code(f.v->vol.read(f.e, pos, buffer, count, got), false);
}

static uint16_t image_write(MediumFile& mf, uint64_t pos, const void* buffer, uint32_t count, uint32_t* done) {
    auto& f = static_cast<ImageFile&>(mf);
    std::lock_guard<std::mutex> g(image_lock);
    *done = 0;
    if (count == 0) return NO_ERROR;
    fat::Error r = f.v->vol.write(&f.e, pos, buffer, count, now_stamp(), done);
    note_own_write(*f.v);
    // A full disk is a short count, as on every medium.
    return r == fat::DISK_FULL ? uint16_t(NO_ERROR) : fat_code(r, true);
}

static uint64_t image_size(MediumFile& mf) {
    auto& f = static_cast<ImageFile&>(mf);
    std::lock_guard<std::mutex> g(image_lock);
    return f.e.size;
}

static uint16_t image_commit(MediumFile& mf) {
    auto& f = static_cast<ImageFile&>(mf);
    std::lock_guard<std::mutex> g(image_lock);
    return f.v->vol.sync() == fat::OK ? NO_ERROR : ERROR_WRITE_FAULT;
}

static uint16_t image_remove(const Medium& m, const Located& l) {
    ImageVolume& v = volume_of(m);
    std::lock_guard<std::mutex> g(image_lock);
    fat::Entry e;
    fat::Error r = v.vol.lookup(l.names, &e);
    if (r == fat::OK && e.is_dir()) return ERROR_ACCESS_DENIED;
    if (r == fat::OK && (e.attributes & fat::ATTR_RDONLY)) return ERROR_ACCESS_DENIED;
    if (r == fat::OK && held_elsewhere(v, e)) return ERROR_SHARING_VIOLATION;
    if (r == fat::OK) r = v.vol.remove(e);
    note_own_write(v);
    return fat_code(r, true);
}

static uint16_t image_make_dir(const Medium& m, const EmuPath& p, const Located& l) {
    ImageVolume& v = volume_of(m);
    std::lock_guard<std::mutex> g(image_lock);
    fat::Entry dir, made;
    std::vector<std::string> parent(l.names.begin(), l.names.end() - 1);
    fat::Error r = v.vol.lookup(parent, &dir);
    if (r == fat::OK) r = v.vol.create(dir.first_cluster, p.parts.back(), fat::ATTR_DIR, now_stamp(), &made);
    note_own_write(v);
    return fat_code(r, true);
}

// One entry of a directory listing, ready to be handed out by a search.
struct MediumEntry {
    FoundEntry found;  // the record a search returns
};

// The search record of an entry.
static void fill_found(const ImageVolume& v, const fat::Entry& e, const std::string& name, MediumEntry* out) {
    FoundEntry& f = out->found;
    memset(&f, 0, sizeof f);
    f.create_date = e.created.date ? e.created.date : e.written.date;
    f.create_time = e.created.date ? e.created.time : e.written.time;
    f.access_date = e.access_date ? e.access_date : e.written.date;
    f.write_date = e.written.date;
    f.write_time = e.written.time;
    if (!e.is_dir()) {
        uint32_t cb = v.vol.layout().cluster_bytes();
        f.file_size = e.size;
        uint64_t alloc = (uint64_t(e.size) + cb - 1) / cb * cb;
        f.alloc_size = alloc > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(alloc);
    }
    f.attributes = e.attributes & (ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY | ATTR_ARCHIVE);
    size_t n = std::min<size_t>(name.size(), 255);
    f.name_length = uint8_t(n);
    memcpy(f.name, name.data(), n);
    f.name[n] = 0;
}

static uint16_t image_entries(const Medium& m, const EmuPath& dir, const Located& l, const std::string& pattern,
                              bool single, std::vector<MediumEntry>* out) {
    (void)l;
    ImageVolume& v = volume_of(m);
    std::lock_guard<std::mutex> g(image_lock);
    out->clear();
    fat::Entry d;
    if (fat::Error r = v.vol.lookup(dir.parts, &d)) return fat_code(r, false);
    MediumEntry me;
    if (single) {
        std::vector<std::string> path = dir.parts;
        path.push_back(pattern);
        fat::Entry e;
        if (v.vol.lookup(path, &e) == fat::OK) {
            fill_found(v, e, e.name, &me);
            out->push_back(me);
        }
        return NO_ERROR;
    }
    std::vector<fat::Entry> entries;
    if (fat::Error r = v.vol.list(d.first_cluster, &entries)) return fat_code(r, false);
    std::vector<MediumEntry> named;
    for (const fat::Entry& e : entries) {
        if (!wildcard_match(pattern, e.name)) continue;
        fill_found(v, e, e.name, &me);
        named.push_back(me);
    }
    std::sort(named.begin(), named.end(), [](const MediumEntry& a, const MediumEntry& b) {
        return name_compare_ci(a.found.name, b.found.name) < 0;
    });
    if (!dir.parts.empty()) {
        // "." is the directory itself; ".." its parent, shown with the
        // directory's own dates as the entry that names it gives them.
        for (const char* dot : {".", ".."})
            if (wildcard_match(pattern, dot)) {
                fill_found(v, d, dot, &me);
                out->push_back(me);
            }
    }
    out->insert(out->end(), named.begin(), named.end());
    return NO_ERROR;
}

// An image's listing: its entries read whole, under the image's lock, and
// handed out as they were read.
namespace {
struct ImageListing : MediumListing {
    std::vector<MediumEntry> entries;
    size_t next_entry = 0;
    bool next(FoundEntry* e) override {
        if (next_entry >= entries.size()) return false;
        *e = entries[next_entry++].found;
        return true;
    }
};
}  // namespace

static uint16_t image_list(const Medium& m, const EmuPath& dir, const Located& l, const std::string& pattern,
                           bool single, uint16_t, const ListingReports&, std::unique_ptr<MediumListing>* out) {
    auto listing = std::make_unique<ImageListing>();
    if (uint16_t code = image_entries(m, dir, l, pattern, single, &listing->entries)) return code;
    *out = std::move(listing);
    return NO_ERROR;
}

static uint16_t image_attributes(const Medium& m, const Located& l) {
    ImageVolume& v = volume_of(m);
    std::lock_guard<std::mutex> g(image_lock);
    fat::Entry e;
    if (v.vol.lookup(l.names, &e) != fat::OK) return 0;
    return e.attributes & (ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY | ATTR_ARCHIVE);
}

static uint16_t image_set_attributes(const Medium& m, const Located& l, uint16_t attributes, const OpenStamp*) {
    ImageVolume& v = volume_of(m);
    std::lock_guard<std::mutex> g(image_lock);
    fat::Entry e;
    fat::Error r = v.vol.lookup(l.names, &e);
    if (r == fat::OK) r = v.vol.set_attributes(&e, uint8_t(attributes));
    note_own_write(v);
    return fat_code(r, true);
}

static uint16_t image_set_label(const Medium& m, const std::string& label) {
    ImageVolume& v = volume_of(m);
    std::lock_guard<std::mutex> g(image_lock);
    fat::Error r = v.vol.set_label(label, now_stamp());
    note_own_write(v);
    return fat_code(r, true);
}

static uint16_t image_allocation(const Medium& m, FsAllocation* out) {
    ImageVolume& v = volume_of(m);
    std::lock_guard<std::mutex> g(image_lock);
    const fat::Layout& l = v.vol.layout();
    out->bytes_per_sector = uint16_t(l.bytes_per_sector);
    out->sectors_per_unit = l.sectors_per_cluster;
    out->units = l.clusters;
    out->available_units = v.vol.free_clusters();
    return NO_ERROR;
}

// What formatting the medium m would erase, and whether it may: 0, or 5
// for something that is plainly no diskette (*why then names it).
static uint16_t format_check(const Medium& m, DisketteSurvey* survey) {
    ImageVolume& v = volume_of(m);
    snprintf(survey->host_path, sizeof survey->host_path, "%s", v.path.c_str());
    for (uint16_t kb : {360, 720, 1200, 1440, 2880})
        if (v.bytes == uint64_t(kb) * 1024) survey->size_kb = kb;
    struct stat st;
    if (fstat(v.fd, &st) != 0 || !host_allows_writing(v, st)) return ERROR_WRITE_PROTECT;
    if (v.state == fat::MOUNT_BLANK) {
        // A file or device that holds no FAT is formatted only when it is
        // plainly a diskette.
        bool standard = v.bytes == 0;
        fat::Geometry g;
        for (uint16_t kb : {360, 720, 1200, 1440, 2880})
            if (fat::standard_geometry(kb, &g) &&
                (v.device ? v.bytes <= uint64_t(kb) * 1024 && v.bytes > 0 : v.bytes == uint64_t(kb) * 1024))
                standard = true;
        return standard ? NO_ERROR : ERROR_ACCESS_DENIED;
    }
    // Counted as far as the tree holds together: a damaged one may loop. A
    // file that another process has open (a run writing its set there)
    // stops it, named by its path on the diskette.
    std::vector<std::pair<uint32_t, std::string>> todo = {{0, ""}};
    for (uint32_t budget = v.vol.layout().clusters + 1; !todo.empty() && budget; budget--) {
        auto [dir, path] = todo.back();
        todo.pop_back();
        std::vector<fat::Entry> entries;
        if (v.vol.list(dir, &entries) != fat::OK) continue;
        // By name, so that of several files in use the same one is named.
        std::sort(entries.begin(), entries.end(), [](const fat::Entry& a, const fat::Entry& b) {
            return name_compare_ci(a.name.c_str(), b.name.c_str()) < 0;
        });
        for (const fat::Entry& e : entries) {
            if (e.is_dir()) {
                survey->directories++;
                todo.emplace_back(e.first_cluster, path + "\\" + e.name);
            } else if (held_elsewhere(v, e)) {
                snprintf(survey->stopped_at, sizeof survey->stopped_at, "%s\\%s", path.c_str(), e.name.c_str());
                return ERROR_SHARING_VIOLATION;
            } else {
                survey->files++;
            }
        }
    }
    return NO_ERROR;
}

// A survey or formatting that another run's hold on the image stands in
// the way of (drives.cpp): a file in use is named by the survey itself, a
// diskette another run holds by its host path.
static uint16_t held_report(const Medium& m, uint16_t code, DisketteSurvey* survey) {
    if (code == ERROR_SHARING_VIOLATION && survey && !survey->stopped_at[0]) {
        snprintf(survey->host_path, sizeof survey->host_path, "%s", m.root.c_str());
        snprintf(survey->stopped_at, sizeof survey->stopped_at, "%s", m.root.c_str());
    }
    return code;
}

// The survey, and then whether another run holds the image.
static uint16_t image_survey(const Medium& m, DisketteSurvey* survey) {
    uint16_t code;
    {
        std::lock_guard<std::mutex> g(image_lock);
        code = format_check(m, survey);
    }
    if (!code) code = medium_claim(m, false);
    return held_report(m, code, survey);
}

static uint16_t format_image(const Medium& m, uint16_t size_kb, const std::string& label, DisketteSurvey* survey);

// The image claimed for this run first, then formatted.
static uint16_t image_format(const Medium& m, uint16_t size_kb, const std::string& label, DisketteSurvey* survey) {
    uint16_t code = medium_claim(m, true);
    if (!code) code = format_image(m, size_kb, label, survey);
    return held_report(m, code, survey);
}

static uint16_t format_image(const Medium& m, uint16_t size_kb, const std::string& label, DisketteSurvey* survey) {
    ImageVolume& v = volume_of(m);
    std::lock_guard<std::mutex> g(image_lock);
    DisketteSurvey s = {};
    if (uint16_t code = format_check(m, survey ? survey : &s)) return code;
    uint64_t want = uint64_t(size_kb) * 1024;
    uint64_t bytes = v.bytes;
    if (!v.device && bytes != want) {
        // An image file takes the size asked for.
        if (ftruncate(v.fd, off_t(want)) != 0) return ERROR_WRITE_FAULT;
        bytes = want;
    }
    // The image's blocks are taken from the host now, so that a host disk
    // that fills up later cannot fail a write the diskette has room for.
    if (!v.device) {
        int e = posix_fallocate(v.fd, 0, off_t(want));
        if (e == ENOSPC) return ERROR_DISK_FULL;
    }
    if (bytes < want) return ERROR_ACCESS_DENIED;  // a device is never grown
    uint8_t upper[256];
    for (int i = 0; i < 256; i++) upper[i] = cp_upper(uint8_t(i));
    uint32_t serial = uint32_t(time(nullptr)) ^ uint32_t(v.ino * 2654435761u);
    fat::Error r = fat::format(v.fd, bytes, size_kb, label, serial, upper, now_stamp());
    v.mounted = false;  // mounted afresh at the next look
    return fat_code(r, true);
}

// Nothing on an image is a link or longer than its FAT can say, and every
// directory of it can be listed.
static uint16_t image_may_open(const Medium&, const Located&, bool) {
    return NO_ERROR;
}

static uint16_t image_dir_refusal(const Medium&, const Located&) {
    return NO_ERROR;
}

// An image is known by its canonical host path.
static std::string image_identity(const Medium& m) {
    return m.root;
}

const MediumOps image_ops = {
    .locate = image_locate,
    .open = image_open,
    .may_open = image_may_open,
    .read = image_read,
    .write = image_write,
    .size = image_size,
    .commit = image_commit,
    .remove = image_remove,
    .make_dir = image_make_dir,
    .list = image_list,
    .dir_refusal = image_dir_refusal,
    .attributes = image_attributes,
    .set_attributes = image_set_attributes,
    .set_label = image_set_label,
    .allocation = image_allocation,
    .survey = image_survey,
    .format = image_format,
    .identity = image_identity,
    .keeps_eas = false,
};
