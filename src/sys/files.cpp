// Files, handles, directories and the default drive.
//
// A handle is a slot of the handle table: 0, 1 and 2 are the host's standard
// descriptors, the rest are files the platform opened (or whole drives,
// which have no descriptor). A handle keeps the medium it was opened on:
// swapping the diskette in the bay does not move an open file.
//
// Sharing modes are honoured between the platform's own opens (a table of
// open host files) and against other programs through open-file-description
// locks, which POSIX record locks (fcntl, lockf) see and respect: an open that
// denies writing holds a read lock, one that denies reading a write lock, and
// an open fails with 32 when another program's lock stands in its way.
//
// The platform runs as root, so permission bits stop nothing by themselves:
// writing, replacing and deleting a read-only file are refused here (5).
// Writes are fitted to the medium: a write that finds the drive full writes
// what fits and returns 0 with the shorter count, whether the limit is the
// diskette's geometry, a fixed drive's capacity, or the host disk (ENOSPC).
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/sys_internal.h"

namespace {

// One slot of the handle table.
struct Handle {
    bool in_use;                         // the slot holds an open handle
    bool whole_drive;                    // a drive opened as a whole: no descriptor
    int fd;                              // host descriptor; -1 for a whole drive
    uint16_t drive;                      // drive of the file (0 for standard handles)
    uint16_t access;                     // OPEN_ACCESS_READ, _WRITE or _READWRITE
    uint16_t share;                      // OPEN_SHARE_ bits of the open
    uint64_t dev, ino;                   // identity of the host file
    std::string path;                    // emulated full path (trace, fault plan)
    std::string medium_root;             // host root of the diskette it was opened on ("" otherwise)
    std::string host_dir;                // host directory that holds the file ("" for standard handles)
    bool stream;                         // terminal, pipe or socket: reads wait, delivering signals
    bool tty;                            // a terminal: a line's LF reads as CR LF
    std::string pending;                 // bytes of a terminal line read but not yet handed out
    std::shared_ptr<MediumUsage> usage;  // counted usage of the medium, or null
    bool stamped;                        // opened for reading only: size and time below are the file's then
    bool pos_kept;                       // pos is the descriptor's offset (no one else shares the descriptor)
    uint64_t pos;                        // the offset, followed by every read, write and seek of the handle
    OpenStamp opened;                    // the file's size and modification time when it was opened
};

// The stamp of a file that was open for reading and has been closed.
struct ClosedStamp {
    uint64_t dev, ino;
    OpenStamp stamp;
};

}  // namespace

// Files most recently closed after reading, newest last: the archive bit of
// a copied file is cleared right after its close, with the stamp of its open.
static std::vector<ClosedStamp> closed_stamps;
static const size_t CLOSED_STAMPS_KEPT = 16;

// The handle table. Its slots are made a block at a time, as handles are
// taken, so that a run with a few files open keeps one block resident and
// not the whole table (224 KiB, most of a run's own data). The first block
// is there from the start; a block once made stays where it is until the
// process ends: slots never move, since the writer thread reads them.
static const int MAX_HANDLES = 1024;  // handles at one time, standard ones included
static const int SLOTS_PER_BLOCK = 32;
static Handle first_slots[SLOTS_PER_BLOCK];
static std::atomic<Handle*> slot_blocks[MAX_HANDLES / SLOTS_PER_BLOCK] = {first_slots};
static int slots_made = SLOTS_PER_BLOCK;  // slots [0, slots_made) exist; main thread only

static Handle& table(int h) {
    return slot_blocks[h / SLOTS_PER_BLOCK].load(std::memory_order_acquire)[h % SLOTS_PER_BLOCK];
}

// Makes the next block of slots, empty; false when the table is full or
// the host has no memory for it (the open then fails as on a full table).
static bool make_slot_block() {
    if (slots_made >= MAX_HANDLES) return false;
    Handle* block = new (std::nothrow) Handle[SLOTS_PER_BLOCK]();
    if (!block) return false;
    slot_blocks[slots_made / SLOTS_PER_BLOCK].store(block, std::memory_order_release);
    slots_made += SLOTS_PER_BLOCK;
    return true;
}

static int open_files;           // slots above the standard ones in use
static bool standard_closed[3];  // the host descriptor was closed when the process started

void files_guard_standard() {
    // A descriptor 0, 1 or 2 that is closed at start would be handed to the
    // first file opened, and messages meant for the user would land in it.
    // /dev/null holds the place; the handle itself stays closed, so that
    // writing to it fails as writing to a closed output must.
    for (int h = 0; h < 3; h++) {
        if (fcntl(h, F_GETFD) != -1 || errno != EBADF) continue;
        int fd;
        do fd = open("/dev/null", h == 0 ? O_RDONLY : O_WRONLY);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0 && fd != h) {
            dup2(fd, h);
            close(fd);
        }
        standard_closed[h] = true;
    }
}

// Fills a standard handle's slot from the host descriptor.
static void set_standard(int h) {
    Handle& s = table(h);
    s = Handle();
    s.in_use = true;
    s.fd = h;
    s.access = h == STDIN_HANDLE ? OPEN_ACCESS_READ : OPEN_ACCESS_WRITE;
    s.share = OPEN_SHARE_DENY_NONE;
    struct stat st;
    if (fstat(h, &st) == 0) {
        s.stream = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode);
        s.tty = isatty(h);
        s.access = OPEN_ACCESS_READWRITE;
        int fl = fcntl(h, F_GETFL);
        if (fl >= 0)
            s.access = (fl & O_ACCMODE) == O_RDONLY   ? OPEN_ACCESS_READ
                       : (fl & O_ACCMODE) == O_WRONLY ? OPEN_ACCESS_WRITE
                                                      : OPEN_ACCESS_READWRITE;
    }
}

void files_reset() {
    for (int h = 3; h < slots_made; h++) {
        if (table(h).in_use && table(h).fd >= 0) close(table(h).fd);
        table(h) = Handle();
    }
    open_files = 0;
    for (int h = 0; h < 3; h++) {
        set_standard(h);
        if (standard_closed[h]) table(h) = Handle();
    }
}

// The slot of an open handle, or null.
static Handle* get(uint16_t handle) {
    if (handle >= MAX_HANDLES) return nullptr;
    Handle* block = slot_blocks[handle / SLOTS_PER_BLOCK].load(std::memory_order_acquire);
    if (!block || !block[handle % SLOTS_PER_BLOCK].in_use) return nullptr;
    return &block[handle % SLOTS_PER_BLOCK];
}

int handle_fd(uint16_t handle) {
    Handle* h = get(handle);
    return h && !h->whole_drive ? h->fd : -1;
}

std::string handle_path(uint16_t handle) {
    Handle* h = get(handle);
    return h ? h->path : "";
}

uint16_t handle_drive(uint16_t handle) {
    Handle* h = get(handle);
    return h ? h->drive : 0;
}

bool handle_whole_drive(uint16_t handle, uint16_t* drive) {
    Handle* h = get(handle);
    if (!h || !h->whole_drive) return false;
    *drive = h->drive;
    return true;
}

bool files_open_stamp(uint64_t dev, uint64_t ino, OpenStamp* stamp) {
    for (int i = 3; i < slots_made; i++)
        if (table(i).in_use && table(i).stamped && table(i).dev == dev && table(i).ino == ino) {
            *stamp = table(i).opened;
            return true;
        }
    for (size_t i = closed_stamps.size(); i-- > 0;)
        if (closed_stamps[i].dev == dev && closed_stamps[i].ino == ino) {
            *stamp = closed_stamps[i].stamp;
            return true;
        }
    return false;
}

bool files_is_open(uint64_t dev, uint64_t ino) {
    if (!open_files) return false;
    for (int i = 3; i < slots_made; i++)
        if (table(i).in_use && !table(i).whole_drive && table(i).dev == dev && table(i).ino == ino) return true;
    return false;
}

// Result code of a failed host call on a file.
static uint16_t errno_code(int e) {
    switch (e) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ELOOP:
        case EEXIST:
        case ETXTBSY:
        case ENOTEMPTY:
            return ERROR_ACCESS_DENIED;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EIO:
            return ERROR_WRITE_FAULT;
        default:
            return ERROR_ACCESS_DENIED;
    }
}

static std::string hex(unsigned v, int digits) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

// True when share (of one open) keeps out an open for access.
static bool share_denies(uint16_t share, uint16_t access) {
    bool reads = access == OPEN_ACCESS_READ || access == OPEN_ACCESS_READWRITE;
    bool writes = access == OPEN_ACCESS_WRITE || access == OPEN_ACCESS_READWRITE;
    switch (share) {
        case OPEN_SHARE_DENY_READWRITE:
            return true;
        case OPEN_SHARE_DENY_WRITE:
            return writes;
        case OPEN_SHARE_DENY_READ:
            return reads;
        default:
            return false;
    }
}

// True when an open of (access, share) may join the platform's own opens of
// the host file (dev, ino).
static bool share_fits(uint64_t dev, uint64_t ino, uint16_t access, uint16_t share) {
    for (int i = 3; i < slots_made; i++) {
        const Handle& h = table(i);
        if (!h.in_use || h.whole_drive || h.dev != dev || h.ino != ino) continue;
        if (share_denies(h.share, access) || share_denies(share, h.access)) return false;
    }
    return true;
}

// The lock an open of share holds against other programs.
static short held_lock(uint16_t share) {
    if (share == OPEN_SHARE_DENY_READWRITE || share == OPEN_SHARE_DENY_READ) return F_WRLCK;
    if (share == OPEN_SHARE_DENY_WRITE) return F_RDLCK;
    return F_UNLCK;
}

// Tests fd's file against other programs' record locks and takes the lock
// the sharing mode asks for. The platform's own opens never stand in the way
// here: share_fits has already let this one join them, and then none of
// their locks conflicts with it. 0 or 32.
static uint16_t take_locks(int fd, uint16_t access, uint16_t share, bool can_hold) {
    short hold = held_lock(share);
    struct flock fl = {};
    fl.l_whence = SEEK_SET;
    fl.l_type = access != OPEN_ACCESS_READ || hold == F_WRLCK ? F_WRLCK : F_RDLCK;
    // Where the lock to be taken is of the very type tested for, taking it
    // meets exactly the conflicts the test would report, so the test is left
    // to the taking.
    bool test_by_taking = can_hold && hold == fl.l_type;
    if (!test_by_taking && fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) return ERROR_SHARING_VIOLATION;
    if (hold == F_UNLCK || !can_hold) return NO_ERROR;
    struct flock take = {};
    take.l_whence = SEEK_SET;
    take.l_type = hold;
    if (fcntl(fd, F_OFD_SETLK, &take) != 0 && (errno == EAGAIN || errno == EACCES)) return ERROR_SHARING_VIOLATION;
    return NO_ERROR;
}

// Host flags for access; a held lock needs the descriptor's matching mode.
static int open_flags(uint16_t access, short hold) {
    int flags = access == OPEN_ACCESS_READ ? O_RDONLY : access == OPEN_ACCESS_WRITE ? O_WRONLY : O_RDWR;
    if ((hold == F_RDLCK && flags == O_WRONLY) || (hold == F_WRLCK && flags == O_RDONLY)) flags = O_RDWR;
    return flags;
}

// Opens path with flags, retrying EINTR; a descriptor that a lock needs
// wider than the access asks falls back to the access alone (*can_hold then
// false). O_NONBLOCK keeps a FIFO swapped in under the name from hanging the
// open; it is cleared again for the file.
static int open_host(const std::string& path, int flags, int base_flags, int extra, mode_t mode, bool* can_hold) {
    *can_hold = true;
    int fd;
    int used = flags | extra | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    do fd = open(path.c_str(), used, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && flags != base_flags && (errno == EACCES || errno == EROFS || errno == ETXTBSY || errno == EPERM)) {
        *can_hold = false;
        used = base_flags | extra | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        do fd = open(path.c_str(), used, mode);
        while (fd < 0 && errno == EINTR);
    }
    // O_NONBLOCK stays on: it changes nothing for a regular file, and the
    // caller closes anything else at once.
    return fd;
}

// A free slot above the standard handles, or -1.
static int free_slot() {
    for (int i = 3; i < slots_made; i++)
        if (!table(i).in_use) return i;
    int next = slots_made;
    return make_slot_block() ? next : -1;
}

// The whole-drive open of "X:".
static uint16_t open_whole_drive(const CallFrame& call, const char* path, uint16_t* handle, std::string* emu) {
    *emu = path;
    if (strlen(path) != 2 || path[1] != ':') return ERROR_INVALID_NAME;
    char c = path[0];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return ERROR_INVALID_DRIVE;
    uint16_t drive = uint16_t(c - 'A' + 1);
    *emu = std::string(1, c) + ":";
    if (uint16_t f = call.fault(*emu)) return f;
    if (!drive_resolve(drive)) return ERROR_INVALID_DRIVE;
    Medium m;
    drive_look(drive, &m);
    if (m.type == DRIVE_NETWORK) return ERROR_NETWORK_ACCESS_DENIED;
    if (m.state == MEDIUM_NONE) return ERROR_NOT_READY;
    int slot = free_slot();
    if (slot < 0) return ERROR_TOO_MANY_OPEN_FILES;
    Handle& h = table(slot);
    h = Handle();
    h.in_use = true;
    h.whole_drive = true;
    h.fd = -1;
    h.drive = drive;
    h.path = *emu;
    open_files++;
    *handle = uint16_t(slot);
    return NO_ERROR;
}

uint16_t sys_open(const char* path, uint16_t action, uint16_t attribute, uint16_t mode, uint32_t size) {
    (void)size;  // a new file starts empty whatever size is asked for
    CallFrame call("open");
    // The trace's text is built only for a trace; the emulated path only for
    // the trace or a fault plan that may match it.
    const bool traced = call.traced();
    std::string tail;
    if (traced) tail = " " + hex(action, 2) + " " + hex(attribute, 2) + " " + hex(mode, 4);
    if (!path) return call.end_with(ERROR_INVALID_PARAMETER, [&] { return tail.substr(1); }), 0;
    uint16_t access = mode & OPEN_ACCESS_MASK, share = mode & OPEN_SHARE_MASK;
    uint16_t if_exists = action & 0x0F, if_new = action & 0xF0;
    bool bad_mode = access > OPEN_ACCESS_READWRITE || share < OPEN_SHARE_DENY_READWRITE;
    bool bad_action = if_exists > OPEN_ACTION_REPLACE_IF_EXISTS ||
                      (if_new != 0 && if_new != OPEN_ACTION_CREATE_IF_NEW) || action == 0;
    if (mode & OPEN_DASD) {
        uint16_t handle = 0;
        std::string emu;
        uint16_t code = bad_mode ? uint16_t(ERROR_INVALID_PARAMETER) : open_whole_drive(call, path, &handle, &emu);
        return call.end_with(code, [&] { return emu + tail + (code ? "" : " " + std::to_string(handle)); }),
               code ? 0 : handle;
    }
    EmuPath p;
    uint16_t code = path_parse(path, &p);
    std::string emu = path_for_call(call, path, code, p);
    std::string args = traced ? emu + tail : std::string();
    if (uint16_t f = call.fault(emu)) return call.end(f, args), 0;
    if (code) return call.end(code, args), 0;
    if (bad_mode || bad_action) return call.end(ERROR_INVALID_PARAMETER, args), 0;
    Medium m;
    drive_look(p.drive, &m);
    if ((code = medium_refusal(m, false))) return call.end(code, args), 0;
    Located l;
    path_locate(m, p, &l);
    if (traced) args = path_emulated(p.drive, l.names) + tail;
    bool exists = l.kind != ENTRY_MISSING;
    bool writes = access != OPEN_ACCESS_READ || (exists ? if_exists == OPEN_ACTION_REPLACE_IF_EXISTS : if_new != 0);
    // A write-protected medium refuses before any other reason is looked for.
    if (writes && (m.write_protected || m.read_only)) return call.end(ERROR_WRITE_PROTECT, args), 0;
    if (!l.parent_found) return call.end(ERROR_PATH_NOT_FOUND, args), 0;
    if (p.parts.empty() || l.kind == ENTRY_DIR || l.kind == ENTRY_SPECIAL)
        return call.end(ERROR_ACCESS_DENIED, args), 0;
    if (exists && if_exists == 0) return call.end(ERROR_FILE_EXISTS, args), 0;
    if (!exists && if_new == 0) return call.end(ERROR_FILE_NOT_FOUND, args), 0;
    int slot = free_slot();
    if (slot < 0) return call.end(ERROR_TOO_MANY_OPEN_FILES, args), 0;

    short hold = held_lock(share);
    int base = open_flags(access, F_UNLCK), flags = open_flags(access, hold);
    bool can_hold = true;
    int fd;
    bool replace = exists && if_exists == OPEN_ACTION_REPLACE_IF_EXISTS;
    std::string host = l.host;
    if (exists) {
        if (l.via_link && writes && !host_inside(m.root, host)) return call.end(ERROR_ACCESS_DENIED, args), 0;
        if (uint64_t(l.st.st_size) > 0xFFFFFFFFull) return call.end(ERROR_ACCESS_DENIED, args), 0;
        if (writes && !(l.st.st_mode & S_IWUSR)) return call.end(ERROR_ACCESS_DENIED, args), 0;
        if (!share_fits(uint64_t(l.st.st_dev), uint64_t(l.st.st_ino), access, share) ||
            (replace && files_is_open(uint64_t(l.st.st_dev), uint64_t(l.st.st_ino))))
            return call.end(ERROR_SHARING_VIOLATION, args), 0;
        fd = open_host(host, flags, base, l.via_link ? 0 : O_NOFOLLOW, 0, &can_hold);
    } else {
        if (m.type == DRIVE_DISKETTE && p.parts.size() == 1 && is_volume_file_name(p.parts[0]))
            return call.end(ERROR_ACCESS_DENIED, args), 0;
        fd = open_host(host, flags, base, O_CREAT | O_EXCL | O_NOFOLLOW, 0666, &can_hold);
    }
    if (fd < 0) return call.end(errno_code(errno), args), 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (exists && (st.st_dev != l.st.st_dev || st.st_ino != l.st.st_ino))) {
        // Something else took the name between the lookup and the open.
        close(fd);
        return call.end(ERROR_ACCESS_DENIED, args), 0;
    }
    if ((code = take_locks(fd, access, share, can_hold))) {
        close(fd);
        return call.end(code, args), 0;
    }
    std::shared_ptr<MediumUsage> usage = medium_usage(m);
    if (replace && st.st_size > 0) {
        if (ftruncate(fd, 0) != 0) {
            code = errno_code(errno);
            close(fd);
            return call.end(code, args), 0;
        }
        if (usage) {
            std::lock_guard<std::mutex> g(usage_mutex());
            usage_resize(*usage, uint64_t(st.st_size), 0);
        }
    }
    if (!exists || replace) {
        // The new file's attribute; where xattrs are missing only R sticks,
        // which leaves the file usable.
        attributes_for_new_file(host, attribute, exists ? l.names.back() : p.parts.back());
    }
    Handle& h = table(slot);
    h = Handle();
    h.in_use = true;
    h.fd = fd;
    h.drive = p.drive;
    h.access = access;
    h.share = share;
    h.dev = uint64_t(st.st_dev);
    h.ino = uint64_t(st.st_ino);
    h.path = path_emulated(p.drive, l.names);
    h.medium_root = m.type == DRIVE_DISKETTE ? m.root : "";
    h.host_dir = host.substr(0, host.find_last_of('/') == std::string::npos ? 0 : host.find_last_of('/'));
    if (h.host_dir.empty()) h.host_dir = "/";
    h.usage = usage;
    h.pos_kept = true;
    h.pos = 0;
    if (access == OPEN_ACCESS_READ) {
        // The status taken right after the open: nothing since has changed
        // the file through this handle.
        h.stamped = true;
        h.opened = {uint64_t(st.st_size), st.st_mtim};
    }
    open_files++;
    return call.end_with(NO_ERROR, [&] { return args + " " + std::to_string(slot); }), uint16_t(slot);
}

// Reads from a terminal or pipe: waits for input first, delivering signals
// meanwhile, then takes what one read gives. A terminal's LF becomes CR LF.
static uint16_t read_stream(Handle* h, uint8_t* buffer, uint16_t count, uint16_t* got) {
    *got = 0;
    if (h->pending.empty()) {
        ssize_t n;
        std::string raw(count, '\0');
        for (;;) {
            wait_fd_or_signal(h->fd, POLLIN, -1);
            n = read(h->fd, raw.data(), raw.size());
            if (n >= 0) break;
            if (errno != EINTR && errno != EAGAIN) return errno_code(errno);
        }
        raw.resize(size_t(n));
        if (h->tty) {
            std::string cooked;
            for (char c : raw) {
                if (c == '\n') cooked += '\r';
                cooked += c;
            }
            raw = cooked;
        }
        h->pending = raw;
    }
    size_t n = std::min<size_t>(count, h->pending.size());
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a read hands back bytes, not a text
    memcpy(buffer, h->pending.data(), n);
    h->pending.erase(0, n);
    *got = uint16_t(n);
    return NO_ERROR;
}

uint16_t sys_read(uint16_t handle, void* buffer, uint16_t count) {
    CallFrame call("read");
    async_write_drain(handle);
    Handle* h = get(handle);
    // The trace's arguments are taken as the call begins, and only for a trace.
    std::string args;
    if (call.traced()) {
        args = std::to_string(handle);
        if (h && !h->path.empty()) args += " " + h->path;
        args += " " + std::to_string(count);
    }
    auto args_and = [&](size_t n) { return [&args, n] { return args + " " + std::to_string(n); }; };
    if (uint16_t f = call.fault(h ? h->path : "")) return call.end(f, args), 0;
    if (!h) return call.end(ERROR_INVALID_HANDLE, args), 0;
    if (drive_ejected(h->drive)) return call.end(ERROR_NOT_READY, args), 0;
    if (h->whole_drive || h->access == OPEN_ACCESS_WRITE) return call.end(ERROR_ACCESS_DENIED, args), 0;
    if (count == 0) return call.end_with(NO_ERROR, args_and(0)), 0;
    if (!buffer) return call.end(ERROR_INVALID_PARAMETER, args), 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (h->stream) {
        uint16_t got;
        uint16_t code = read_stream(h, out, count, &got);
        return call.end_with(code, args_and(got)), got;
    }
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(h->fd, out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return call.end(errno == EIO ? uint16_t(ERROR_READ_FAULT) : errno_code(errno), args), uint16_t(done);
        if (n == 0) break;
        done += size_t(n);
        h->pos += uint64_t(n);
    }
    return call.end_with(NO_ERROR, args_and(done)), uint16_t(done);
}

uint16_t handle_write(uint16_t handle, const void* buffer, uint32_t count, uint32_t* written) {
    return handle_write_at(handle, -1, buffer, count, written);
}

uint16_t handle_write_at(uint16_t handle, int64_t offset, const void* buffer, uint32_t count, uint32_t* written) {
    *written = 0;
    Handle* h = get(handle);
    if (!h || h->fd < 0) return ERROR_INVALID_HANDLE;
    if (count == 0) return NO_ERROR;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    std::unique_lock<std::mutex> lock(usage_mutex(), std::defer_lock);
    uint64_t size = 0, pos = 0;
    uint32_t allowed = count;
    const bool positioned = offset >= 0 && !h->stream;
    if (!h->stream) {
        off_t at = positioned ? off_t(offset) : h->pos_kept ? off_t(h->pos) : lseek(h->fd, 0, SEEK_CUR);
        if (at < 0) return errno_code(errno);
        pos = uint64_t(at);
        // A file holds at most 4 GiB - 1 bytes: the rest does not fit.
        if (pos >= 0xFFFFFFFFull) return NO_ERROR;
        allowed = uint32_t(std::min<uint64_t>(allowed, 0xFFFFFFFFull - pos));
        if (h->usage) {
            struct stat st;
            if (fstat(h->fd, &st) != 0) return errno_code(errno);
            size = uint64_t(st.st_size);
            lock.lock();
            allowed = usage_room(*h->usage, size, pos, allowed);
        }
    }
    uint16_t code = NO_ERROR;
    uint32_t done = 0;
    while (done < allowed) {
        ssize_t n = positioned ? pwrite(h->fd, in + done, allowed - done, off_t(pos + done))
                               : write(h->fd, in + done, allowed - done);
        if (n > 0) {
            done += uint32_t(n);
            if (!positioned) h->pos += uint64_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd pfd = {h->fd, POLLOUT, 0};
            poll(&pfd, 1, -1);
            continue;
        }
        if (n == 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG) break;  // full: a short count
        code = errno == EIO ? uint16_t(ERROR_WRITE_FAULT) : errno_code(errno);
        break;
    }
    if (h->usage && lock.owns_lock()) usage_resize(*h->usage, size, std::max<uint64_t>(size, pos + done));
    *written = done;
    return code;
}

// The refusal a write to h gets before any byte moves: 21 after an eject,
// 19 when its diskette has been write-protected since it was opened.
uint16_t handle_write_refusal(uint16_t handle) {
    Handle* h = get(handle);
    if (!h) return ERROR_INVALID_HANDLE;
    if (drive_ejected(h->drive)) return ERROR_NOT_READY;
    if (h->whole_drive || h->access == OPEN_ACCESS_READ) return ERROR_ACCESS_DENIED;
    if (!h->medium_root.empty() && volume_now_write_protected(h->medium_root)) return ERROR_WRITE_PROTECT;
    return NO_ERROR;
}

uint16_t sys_write(uint16_t handle, const void* buffer, uint16_t count) {
    CallFrame call("write");
    async_write_drain(handle);
    Handle* h = get(handle);
    static const std::string none;
    const std::string& path = h ? h->path : none;
    std::string args =
        call.traced() ? std::to_string(handle) + (path.empty() ? "" : " " + path) + " " + std::to_string(count) : none;
    uint16_t code = call.fault(path);
    uint32_t allowed = call.allowed(path, count);
    if (code) return call.end(code, args), 0;
    code = handle_write_refusal(handle);
    if (!code && !buffer && count) code = ERROR_INVALID_PARAMETER;
    if (code) return call.end(code, args), 0;
    uint32_t written = 0;
    code = handle_write(handle, buffer, allowed, &written);
    if (h->drive) call_note_drive_write(h->drive);
    return call.end_with(code, [&] { return args + " " + std::to_string(written); }), uint16_t(written);
}

uint16_t sys_write_at(uint16_t handle, uint32_t offset, const void* buffer, uint16_t count) {
    CallFrame call("write_at");
    async_write_drain(handle);
    Handle* h = get(handle);
    static const std::string none;
    const std::string& path = h ? h->path : none;
    std::string args = call.traced() ? std::to_string(handle) + (path.empty() ? "" : " " + path) + " " +
                                           std::to_string(offset) + " " + std::to_string(count)
                                     : none;
    uint16_t code = call.fault(path);
    uint32_t allowed = call.allowed(path, count);
    if (code) return call.end(code, args), 0;
    code = handle_write_refusal(handle);
    if (!code && (h->stream || (!buffer && count)))
        code = h->stream ? uint16_t(ERROR_SEEK_ON_DEVICE) : uint16_t(ERROR_INVALID_PARAMETER);
    if (code) return call.end(code, args), 0;
    uint32_t written = 0;
    code = handle_write_at(handle, int64_t(offset), buffer, allowed, &written);
    if (h->drive) call_note_drive_write(h->drive);
    return call.end_with(code, [&] { return args + " " + std::to_string(written); }), uint16_t(written);
}

// The path of a call on no open handle.
static const std::string no_path;

// The opening shared by the calls that end a handle's pending work (commit,
// close): waits for the handle's asynchronous write, takes the trace text
// now (the handle may be gone by the call's end, and only for a trace), asks
// the fault plan and refuses an unknown handle (or a whole-drive one, unless
// whole_drive_ok) with 6. The handle, or nullptr once the call has ended.
static Handle* open_handle_call(CallFrame& call, uint16_t handle, bool whole_drive_ok, std::string* args) {
    async_write_drain(handle);
    Handle* h = get(handle);
    const std::string& path = h ? h->path : no_path;
    if (call.traced()) *args = std::to_string(handle) + (path.empty() ? "" : " " + path);
    if (uint16_t f = call.fault(path)) {
        call.end(f, *args);
        return nullptr;
    }
    if (!h || (h->whole_drive && !whole_drive_ok)) {
        call.end(ERROR_INVALID_HANDLE, *args);
        return nullptr;
    }
    return h;
}

void sys_commit(uint16_t handle) {
    CallFrame call("commit");
    std::string args;
    Handle* h = open_handle_call(call, handle, false, &args);
    if (!h) return;
    if (drive_ejected(h->drive)) {
        call.end(ERROR_NOT_READY, args);
        return;
    }
    uint16_t code = NO_ERROR;
    if (!h->stream) {
        int r;
        do r = fdatasync(h->fd);
        while (r != 0 && errno == EINTR);
        if (r != 0 && errno != EINVAL) code = errno == EIO ? uint16_t(ERROR_WRITE_FAULT) : errno_code(errno);
        // The file's entry in its directory must last as well as its bytes.
        if (!code && !h->host_dir.empty()) {
            int dfd;
            do dfd = open(h->host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            while (dfd < 0 && errno == EINTR);
            if (dfd >= 0) {
                do r = fsync(dfd);
                while (r != 0 && errno == EINTR);
                if (r != 0 && errno != EINVAL) code = errno == EIO ? uint16_t(ERROR_WRITE_FAULT) : errno_code(errno);
                close(dfd);
            }
        }
    }
    call.end(code, args);
}

uint32_t sys_seek(uint16_t handle, uint16_t origin, int32_t distance) {
    CallFrame call("seek");
    async_write_drain(handle);
    Handle* h = get(handle);
    static const std::string none;
    const std::string& path = h ? h->path : none;
    std::string args = call.traced() ? std::to_string(handle) + (path.empty() ? "" : " " + path) + " " +
                                           std::to_string(origin) + " " + std::to_string(distance)
                                     : none;
    if (uint16_t f = call.fault(path)) return call.end(f, args), 0;
    if (!h) return call.end(ERROR_INVALID_HANDLE, args), 0;
    if (drive_ejected(h->drive)) return call.end(ERROR_NOT_READY, args), 0;
    if (h->whole_drive || h->stream) return call.end(ERROR_SEEK_ON_DEVICE, args), 0;
    int64_t base;
    if (origin == SEEK_FROM_START) {
        base = 0;
    } else if (origin == SEEK_FROM_CURRENT) {
        off_t at = h->pos_kept ? off_t(h->pos) : lseek(h->fd, 0, SEEK_CUR);
        if (at < 0) return call.end(errno_code(errno), args), 0;
        base = at;
    } else if (origin == SEEK_FROM_END) {
        struct stat st;
        if (fstat(h->fd, &st) != 0) return call.end(errno_code(errno), args), 0;
        base = st.st_size;
    } else {
        return call.end(ERROR_INVALID_FUNCTION, args), 0;
    }
    int64_t target = base + distance;
    if (target < 0) return call.end(ERROR_NEGATIVE_SEEK, args), 0;
    if (target > int64_t(0xFFFFFFFF)) return call.end(ERROR_INVALID_PARAMETER, args), 0;
    if (lseek(h->fd, off_t(target), SEEK_SET) < 0) return call.end(errno_code(errno), args), 0;
    h->pos = uint64_t(target);
    return call.end_with(NO_ERROR, [&] { return args + " " + std::to_string(target); }), uint32_t(target);
}

void sys_close(uint16_t handle) {
    CallFrame call("close");
    std::string args;
    Handle* h = open_handle_call(call, handle, true, &args);
    if (!h) return;
    uint16_t code = drive_ejected(h->drive) ? ERROR_NOT_READY : NO_ERROR;
    if (handle >= 3 && h->stamped) {
        for (size_t i = 0; i < closed_stamps.size(); i++)
            if (closed_stamps[i].dev == h->dev && closed_stamps[i].ino == h->ino) {
                closed_stamps.erase(closed_stamps.begin() + long(i));
                break;
            }
        if (closed_stamps.size() >= CLOSED_STAMPS_KEPT) closed_stamps.erase(closed_stamps.begin());
        closed_stamps.push_back({h->dev, h->ino, h->opened});
    }
    if (handle >= 3) {
        // A descriptor is closed once, whatever close says (EINTR included).
        if (h->fd >= 0 && close(h->fd) != 0 && !code && errno != EINTR)
            code = errno == EIO ? uint16_t(ERROR_WRITE_FAULT) : errno_code(errno);
        open_files--;
    }
    *h = Handle();
    call.end(code, args);
}

// The opening of an operation on one path, after its frame: parses path,
// applies the fault plan and locates the path on its drive's medium. False
// when that already ended the call (its result stored); otherwise p, m, l
// and emu (the emulated path, for the trace) describe it. An empty path is
// refused with empty_code when that is not 0.
static bool open_path_call(CallFrame& call, const char* path, bool writing, uint16_t empty_code, EmuPath* p, Medium* m,
                           Located* l, std::string* emu) {
    uint16_t code = empty_code && path && !*path ? empty_code : path_parse(path, p);
    *emu = path_for_call(call, path, code, *p);
    if (uint16_t f = call.fault(*emu)) {
        call.end(f, *emu);
        return false;
    }
    if (!code) code = path_look(*p, writing, m, l);
    if (code) {
        call.end(code, *emu);
        return false;
    }
    return true;
}

void sys_delete(const char* path) {
    EmuPath p;
    Medium m;
    Located l;
    std::string emu;
    CallFrame call("delete");
    if (!open_path_call(call, path, true, 0, &p, &m, &l, &emu)) return;
    uint16_t code = NO_ERROR;
    if (call.traced()) emu = path_emulated(p.drive, l.names);
    // The medium's usage is taken before the file goes: a medium counted for
    // the first time after the unlink would lose the file's clusters twice.
    std::shared_ptr<MediumUsage> usage = l.kind == ENTRY_FILE && !l.via_link ? medium_usage(m) : nullptr;
    if (l.kind == ENTRY_MISSING)
        code = located_missing_code(l);
    else if (l.kind != ENTRY_FILE || p.parts.empty())
        code = ERROR_ACCESS_DENIED;
    else if (!l.via_link && files_is_open(uint64_t(l.st.st_dev), uint64_t(l.st.st_ino)))
        code = ERROR_SHARING_VIOLATION;
    else
        code = medium_remove_file(m, l, !l.via_link && !(l.st.st_mode & S_IWUSR));
    if (!code && usage) {
        std::lock_guard<std::mutex> g(usage_mutex());
        usage_resize(*usage, uint64_t(l.st.st_size), 0);
    }
    call.end(code, emu);
}

void sys_make_dir(const char* path) {
    EmuPath p;
    Medium m;
    Located l;
    std::string emu;
    CallFrame call("make_dir");
    if (!open_path_call(call, path, true, 0, &p, &m, &l, &emu)) return;
    uint16_t code = NO_ERROR;
    struct stat st;
    if (!l.parent_found)
        code = ERROR_PATH_NOT_FOUND;
    else if (l.kind != ENTRY_MISSING || p.parts.empty() || lstat(l.host.c_str(), &st) == 0)
        code = ERROR_ACCESS_DENIED;  // something of that name is there already; NOLINT(bugprone-branch-clone)
    else if (m.type == DRIVE_DISKETTE && p.parts.size() == 1 && is_volume_file_name(p.parts[0]))
        code = ERROR_ACCESS_DENIED;
    else if (mkdir(l.host.c_str(), 0777) != 0)
        code = errno_code(errno);
    call.end_with(code, [&] { return path_emulated(p.drive, l.names); });
}

void sys_change_dir(const char* path) {
    EmuPath p;
    Medium m;
    Located l;
    std::string emu;
    CallFrame call("change_dir");
    if (!open_path_call(call, path, false, ERROR_PATH_NOT_FOUND, &p, &m, &l, &emu)) return;
    if (l.kind != ENTRY_DIR) {
        call.end(ERROR_PATH_NOT_FOUND, emu);
        return;
    }
    // A directory whose names cannot be listed or reached must not look entered.
    if (host_dir_unreadable(l.host, l.st)) {
        call.end(ERROR_ACCESS_DENIED, emu);
        return;
    }
    drive_set_current(p.drive, l.names);
    call.end_with(NO_ERROR, [&] { return path_emulated(p.drive, l.names); });
}

void sys_query_current_dir(uint16_t drive, char* buffer, uint16_t size) {
    CallFrame call("query_current_dir");
    uint16_t d = drive_resolve(drive);
    std::string drive_name = d ? std::string(1, char('A' + d - 1)) + ":" : std::to_string(drive);
    if (uint16_t f = call.fault(drive_name)) {
        call.end(f, drive_name);
        return;
    }
    if (!d) {
        call.end(ERROR_INVALID_DRIVE, drive_name);
        return;
    }
    std::string text;
    for (const std::string& part : drive_current(d)) text += (text.empty() ? "" : "\\") + part;
    if (!buffer) {
        call.end(ERROR_INVALID_PARAMETER, drive_name);
        return;
    }
    if (text.size() + 1 > size) {
        call.end(ERROR_BUFFER_OVERFLOW, drive_name);
        return;
    }
    memcpy(buffer, text.c_str(), text.size() + 1);
    call.end(NO_ERROR, drive_name + " " + text);
}

uint16_t sys_query_current_disk() {
    CallFrame call("query_current_disk");
    if (uint16_t f = call.fault("")) return call.end(f, ""), 0;
    uint16_t d = drive_default();
    if (SysState* s = sys_state()) s->restore_default_drive = 1;
    return call.end(NO_ERROR, std::to_string(d)), d;
}

void sys_select_disk(uint16_t drive) {
    CallFrame call("select_disk");
    std::string name =
        drive >= 1 && drive <= DRIVE_COUNT ? std::string(1, char('A' + drive - 1)) + ":" : std::to_string(drive);
    if (uint16_t f = call.fault(name)) {
        call.end(f, name);
        return;
    }
    if (drive == 0 || !drive_resolve(drive)) {
        call.end(ERROR_INVALID_DRIVE, name);
        return;
    }
    drive_set_default(drive);
    call.end(NO_ERROR, name);
}

// A source file changed while it was copied is told by its open stamp.
uint8_t sys_query_file_changed(uint16_t handle, uint32_t expected_size) {
    CallFrame call("query_file_changed");
    auto args = [handle] { return std::to_string(handle); };
    Handle* h = get(handle);
    if (!h || h->whole_drive || handle < 3 || !h->stamped) return call.end_with(ERROR_INVALID_HANDLE, args), 0;
    struct stat now;
    if (fstat(h->fd, &now) != 0) return call.end_with(errno_code(errno), args), 0;
    uint8_t changed = h->opened.size != expected_size || uint64_t(now.st_size) != h->opened.size ||
                      now.st_mtim.tv_sec != h->opened.mtime.tv_sec || now.st_mtim.tv_nsec != h->opened.mtime.tv_nsec;
    // A file saved the way editors do, as a new file renamed over the old
    // one, leaves the handle on the old file: its name now stands for
    // another, which was not copied.
    EmuPath p;
    Medium m;
    Located l;
    if (!changed && path_parse(h->path.c_str(), &p) == NO_ERROR && path_look(p, false, &m, &l) == NO_ERROR)
        changed = l.kind != ENTRY_FILE || uint64_t(l.st.st_dev) != h->dev || uint64_t(l.st.st_ino) != h->ino;
    return call.end_with(NO_ERROR, [&] { return args() + " " + std::to_string(changed); }), changed;
}

uint8_t sys_query_same_file(uint16_t handle, const char* path) {
    EmuPath p;
    Medium m;
    Located l;
    std::string emu;
    CallFrame call("query_same_file");
    if (!open_path_call(call, path, false, ERROR_FILE_NOT_FOUND, &p, &m, &l, &emu)) return 0;
    Handle* h = get(handle);
    if (!h || h->whole_drive || handle < 3) return call.end(ERROR_INVALID_HANDLE, emu), 0;
    if (l.kind != ENTRY_FILE) return call.end(located_missing_code(l), emu), 0;
    uint8_t same = uint64_t(l.st.st_dev) == h->dev && uint64_t(l.st.st_ino) == h->ino;
    return call.end_with(NO_ERROR, [&] { return emu + " " + std::to_string(same); }), same;
}
