// Files, handles, directories and the default drive.
//
// A handle is a slot of the handle table: 0, 1 and 2 are the host's standard
// descriptors, the rest are files the platform opened (or whole drives,
// which have no descriptor). A handle keeps the medium it was opened on:
// swapping the diskette in the bay does not move an open file.
//
// Sharing modes are honoured between the platform's own opens (a table of
// open host files) and, through open-file-description locks, between the
// platform's opens in different processes and against other programs, whose
// POSIX record locks (fcntl, lockf) see and respect them. The file's bytes
// below SHARE_LOCK_END carry the sharing lock: an open that denies writing
// holds a read lock there, one that denies reading a write lock, and an open
// fails with 32 when another lock stands in its way. Beyond them, far past
// any data a file can hold, two bytes tell what the opens of other processes
// do: each open holds a read lock on the byte of every access it has, so an
// open that denies reading or writing, and the deleting or replacing of a
// file, finds another process's open there.
//
// The platform runs as root, so permission bits stop nothing by themselves:
// writing, replacing and deleting a read-only file are refused here (5).
// Writes are fitted to the medium: a write that finds the drive full writes
// what fits and returns 0 with the shorter count, whether the limit is the
// diskette's geometry, a fixed drive's capacity, or the host disk (ENOSPC).
//
// A stream of large writes to a file on a fixed drive reaches the host in
// runs that end on a 64 KiB boundary; the few bytes past the last boundary
// wait for the next write (the held tail, below).
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include "sys/fs/fs.h"

namespace {

// The length of a host file as the platform's own writes left it, shared by
// every handle the platform has open on that file, so that a write through
// one handle is seen by the next write through another. Guarded by
// usage_mutex().
struct KeptSize {
    bool known;      // false: ask the host at the next write that needs it
    uint64_t bytes;  // the file's length when known
};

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
    std::vector<std::string> names;      // the same path's components below the drive's root
    std::string medium_root;             // host root of the diskette it was opened on ("" otherwise)
    std::string host_dir;                // host directory that holds the file ("" for standard handles)
    bool stream;                         // terminal, pipe or socket: reads wait, delivering signals
    bool tty;                            // a terminal: a line's LF reads as CR LF
    std::string pending;                 // bytes of a terminal line read but not yet handed out
    std::shared_ptr<MediumUsage> usage;  // counted usage of the medium, or null
    std::shared_ptr<KeptSize> size;      // the file's length, for the medium's count
    bool stamped;                        // opened for reading only: size and time below are the file's then
    bool pos_kept;                       // pos is the descriptor's offset (no one else shares the descriptor)
    uint64_t pos;                        // the offset, followed by every read, write and seek of the handle
    OpenStamp opened;                    // the file's size and modification time when it was opened
    bool fs_known;                       // fsid below has been asked for
    uint64_t fsid;                       // the host file system's id (statvfs), once a tail was held
    uint64_t written_back;               // host writeback of the file was started up to here
    std::shared_ptr<MediumFile> file;    // a file on a medium served by a record (media.h); no descriptor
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

// The held tail. The copy writes its data in blocks of 65,535 bytes; written
// as they come, every block would start and end inside a page-cache folio of
// the host, which pays for a partial folio twice, in the copy and again in
// the writeback. So a write of at least HOLD_MIN_WRITE bytes to a file on a
// fixed drive hands the host everything up to the last 64 KiB boundary it
// reaches, and keeps the rest here until the next write of the same handle
// takes it along. The bytes wait only while nothing can tell them from bytes
// on the host:
// - every call other than the next write, a read of another file, a
//   free-space query, a semaphore or a changed-file check hands them to the
//   host first (files_settle_held, from the call's frame), and so does a
//   write to any other handle, so the file's bytes are on the host before
//   anything written after them (its count in the control file, say);
// - a free-space answer counts them as written;
// - a diskette (it can be swapped between two calls) and a drive with a
//   counted capacity never hold any, and neither do a terminal, a pipe or a
//   standard handle.
// Should the host refuse held bytes when they are handed over (a disk filled
// from elsewhere, an I/O error), every later write, commit and close on that
// drive fails with a write fault: nothing written after them may claim they
// are there.
static const uint64_t HOST_WRITE_ALIGN = 65536;
static const uint32_t HOLD_MIN_WRITE = 32768;
// A file written as a stream has its host writeback started every so many
// bytes: a set is flushed to the disk at its end, and by then most of it is
// on the disk already instead of all of it waiting for the flush.
static const uint64_t WRITE_BACK_EVERY = 8u << 20;
static const uint64_t DISKETTE_WRITE_BACK_EVERY = 256u << 10;

// Starts the host's writeback of handle h up to host_end once every bytes
// have been written since it was last started.
static void start_write_back(uint16_t handle, Handle* h, uint64_t host_end, uint64_t every) {
    if (host_end < h->written_back + every) return;
    async_start_write_back(handle, h->fd, off_t(h->written_back), off_t(host_end - h->written_back));
    h->written_back = host_end;
}

namespace {
struct HeldTail {
    std::mutex lock;                  // guards the rest; the writer thread writes too
    std::atomic<int> handle{-1};      // the handle whose bytes wait, or -1
    uint32_t len = 0;                 // how many
    uint16_t failed_drive = 0;        // a drive whose held bytes the host refused (0: none)
    uint8_t bytes[HOST_WRITE_ALIGN];  // the bytes, which follow the host file's last byte
};
}  // namespace

static HeldTail held;
static void flush_held_locked();
static void settle_held_of(uint16_t handle);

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
    {
        std::lock_guard<std::mutex> g(held.lock);
        flush_held_locked();
        held.failed_drive = 0;
    }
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

bool handle_on_record(uint16_t handle) {
    Handle* h = get(handle);
    return h && h->file != nullptr;
}

std::string handle_path(uint16_t handle) {
    Handle* h = get(handle);
    return h ? h->path : "";
}

uint16_t handle_drive(uint16_t handle) {
    Handle* h = get(handle);
    return h ? h->drive : 0;
}

bool handle_on_fixed_file(uint16_t handle) {
    Handle* h = get(handle);
    return h && h->fd >= 0 && !h->file && !h->stream && !h->whole_drive && h->medium_root.empty();
}

bool handle_whole_drive(uint16_t handle, uint16_t* drive) {
    Handle* h = get(handle);
    if (!h || !h->whole_drive) return false;
    *drive = h->drive;
    return true;
}

// The first handle above the standard ones for which found(handle) holds,
// or null. The table is looked through only as far as its last handle in
// use: a walk holds a few files open among a thousand slots.
template <class Found>
static Handle* find_open(const Found& found) {
    int left = open_files;
    for (int i = 3; i < slots_made && left > 0; i++) {
        Handle& h = table(i);
        if (!h.in_use) continue;
        left--;
        if (found(h)) return &h;
    }
    return nullptr;
}

bool files_open_stamp(uint64_t dev, uint64_t ino, OpenStamp* stamp) {
    if (Handle* h = find_open([&](const Handle& h) { return h.stamped && h.dev == dev && h.ino == ino; })) {
        *stamp = h->opened;
        return true;
    }
    for (size_t i = closed_stamps.size(); i-- > 0;)
        if (closed_stamps[i].dev == dev && closed_stamps[i].ino == ino) {
            *stamp = closed_stamps[i].stamp;
            return true;
        }
    return false;
}

// The handle open on the host file (dev, ino), or null (whole-drive opens are no file).
static Handle* open_on(uint64_t dev, uint64_t ino) {
    return find_open([&](const Handle& h) { return !h.whole_drive && h.dev == dev && h.ino == ino; });
}

int files_open_fd(uint64_t dev, uint64_t ino) {
    Handle* h = open_on(dev, ino);
    return h ? h->fd : -1;
}

int files_fd_opened_as(uint16_t drive, const std::vector<std::string>& names, const std::string& medium_root) {
    Handle* h = find_open([&](const Handle& h) {
        return h.stamped && h.fd >= 0 && !h.file && h.drive == drive && h.medium_root == medium_root &&
               h.names == names;
    });
    return h ? h->fd : -1;
}

bool files_is_open(uint64_t dev, uint64_t ino) {
    return open_on(dev, ino) != nullptr;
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
    return !find_open([&](const Handle& h) {
        return !h.whole_drive && h.dev == dev && h.ino == ino &&
               (share_denies(h.share, access) || share_denies(share, h.access));
    });
}

// The kept length of the host file (dev, ino) for a new handle on it: the
// one the platform's other handles of the file share, or a new one of bytes
// (the length the open has just seen) when none is open.
static std::shared_ptr<KeptSize> kept_size_for(uint64_t dev, uint64_t ino, uint64_t bytes) {
    if (Handle* h = find_open([&](const Handle& h) { return h.size && h.dev == dev && h.ino == ino; })) return h->size;
    return std::make_shared<KeptSize>(KeptSize{true, bytes});
}

// The length of h's file before a write that the medium's count follows.
// Caller holds usage_mutex(). False with errno when the host cannot say.
static bool kept_size_now(Handle* h, uint64_t* bytes) {
    if (!h->size->known) {
        struct stat st;
        if (fstat(h->fd, &st) != 0) return false;
        *h->size = {true, uint64_t(st.st_size)};
    }
    *bytes = h->size->bytes;
    return true;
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
    if (uint16_t refusal = drive_whole_open_refusal(m)) return refusal;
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
    if (!path) {
        call.end_with(ERROR_INVALID_PARAMETER, [&] { return tail.substr(1); });
        return 0;
    }
    uint16_t access = mode & OPEN_ACCESS_MASK, share = mode & OPEN_SHARE_MASK;
    uint16_t if_exists = action & 0x0F, if_new = action & 0xF0;
    bool bad_mode = access > OPEN_ACCESS_READWRITE || share < OPEN_SHARE_DENY_READWRITE;
    bool bad_action = if_exists > OPEN_ACTION_REPLACE_IF_EXISTS ||
                      (if_new != 0 && if_new != OPEN_ACTION_CREATE_IF_NEW) || action == 0;
    if (mode & OPEN_DASD) {
        uint16_t handle = 0;
        std::string emu;
        uint16_t code = bad_mode ? uint16_t(ERROR_INVALID_PARAMETER) : open_whole_drive(call, path, &handle, &emu);
        call.end_with(code, [&] { return emu + tail + (code ? "" : " " + std::to_string(handle)); });
        return code ? 0 : handle;
    }
    EmuPath p;
    uint16_t code = path_parse(path, &p);
    std::string emu = path_for_call(call, path, code, p);
    std::string args = traced ? emu + tail : std::string();
    if (uint16_t f = call.fault(emu)) {
        call.end(f, args);
        return 0;
    }
    if (code) {
        call.end(code, args);
        return 0;
    }
    if (bad_mode || bad_action) {
        call.end(ERROR_INVALID_PARAMETER, args);
        return 0;
    }
    Medium m;
    drive_look(p.drive, &m);
    if ((code = medium_refusal(m, false))) {
        call.end(code, args);
        return 0;
    }
    Located l;
    path_locate(m, p, &l);
    if (traced) args = path_emulated(p.drive, l.names) + tail;
    bool exists = l.kind != ENTRY_MISSING;
    bool writes = access != OPEN_ACCESS_READ || (exists ? if_exists == OPEN_ACTION_REPLACE_IF_EXISTS : if_new != 0);
    // A write-protected medium refuses before any other reason is looked for.
    if (writes && (m.write_protected || m.read_only)) {
        call.end(ERROR_WRITE_PROTECT, args);
        return 0;
    }
    if (!l.parent_found) {
        call.end(ERROR_PATH_NOT_FOUND, args);
        return 0;
    }
    if (p.parts.empty() || l.kind == ENTRY_DIR || l.kind == ENTRY_SPECIAL) {
        call.end(ERROR_ACCESS_DENIED, args);
        return 0;
    }
    if (exists && if_exists == 0) {
        call.end(ERROR_FILE_EXISTS, args);
        return 0;
    }
    if (!exists && if_new == 0) {
        call.end(ERROR_FILE_NOT_FOUND, args);
        return 0;
    }
    // A diskette that another run has written and still holds is to this
    // open as a file open there for writing.
    if (writes || share != OPEN_SHARE_DENY_NONE) {
        if ((code = medium_claim(m, writes))) {
            call.end(code, args);
            return 0;
        }
    }
    int slot = free_slot();
    if (slot < 0) {
        call.end(ERROR_TOO_MANY_OPEN_FILES, args);
        return 0;
    }
    bool replace = exists && if_exists == OPEN_ACTION_REPLACE_IF_EXISTS;
    if (exists) {
        code = m.ops->may_open(m, l, writes);
        if (!code && writes && !(l.st.st_mode & S_IWUSR)) code = ERROR_ACCESS_DENIED;
        if (!code && (!share_fits(uint64_t(l.st.st_dev), uint64_t(l.st.st_ino), access, share) ||
                      (replace && files_is_open(uint64_t(l.st.st_dev), uint64_t(l.st.st_ino)))))
            code = ERROR_SHARING_VIOLATION;
        if (code) {
            call.end(code, args);
            return 0;
        }
    }
    std::shared_ptr<MediumFile> file;
    uint64_t dev = 0, ino = 0;
    if ((code = m.ops->open(m, p, l, !exists, replace, attribute, writes, access, share, &file, &dev, &ino))) {
        call.end(code, args);
        return 0;
    }
    Handle& h = table(slot);
    h = Handle();
    h.in_use = true;
    h.drive = p.drive;
    h.access = access;
    h.share = share;
    h.dev = dev;
    h.ino = ino;
    h.path = path_emulated(p.drive, l.names);
    h.names = l.names;
    h.pos_kept = true;
    h.pos = 0;
    if (file->fd >= 0) {
        // A host file: the handle owns its descriptor from here on.
        const struct stat& st = file->st;
        h.fd = file->fd;
        h.medium_root = m.ops->identity(m);
        const std::string& host = l.host;
        h.host_dir = host.substr(0, host.find_last_of('/') == std::string::npos ? 0 : host.find_last_of('/'));
        if (h.host_dir.empty()) h.host_dir = "/";
        h.usage = file->usage;
        {
            std::lock_guard<std::mutex> g(usage_mutex());
            h.size = kept_size_for(h.dev, h.ino, replace ? 0 : uint64_t(st.st_size));
        }
        if (access == OPEN_ACCESS_READ) {
            // The status taken right after the open: nothing since has changed
            // the file through this handle.
            h.stamped = true;
            h.opened = {uint64_t(st.st_size), st.st_mtim};
        }
    } else {
        h.fd = -1;
        h.file = file;
        if (access == OPEN_ACCESS_READ) {
            h.stamped = true;
            h.opened = {uint64_t(l.st.st_size), l.st.st_mtim};
        }
    }
    open_files++;
    call.end_with(NO_ERROR, [&] { return args + " " + std::to_string(slot); });
    return uint16_t(slot);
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

// The path of a call on no open handle.
static const std::string no_path;

// The opening shared by the calls on one open handle (read, seek, commit,
// close): waits for the handle's asynchronous write and hands over bytes
// held for it, takes the trace text now (the handle may be gone by the
// call's end, and only for a trace: the handle, its path, then tail()), asks
// the fault plan and refuses an unknown handle (or a whole-drive one, unless
// whole_drive_ok) with 6. The handle, or nullptr once the call has ended.
template <class Tail>
static Handle* open_handle_call(CallFrame& call, uint16_t handle, bool whole_drive_ok, std::string* args,
                                const Tail& tail) {
    async_write_drain(handle);
    settle_held_of(handle);
    Handle* h = get(handle);
    const std::string& path = h ? h->path : no_path;
    if (call.traced()) *args = std::to_string(handle) + (path.empty() ? "" : " " + path) + tail();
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

static Handle* open_handle_call(CallFrame& call, uint16_t handle, bool whole_drive_ok, std::string* args) {
    return open_handle_call(call, handle, whole_drive_ok, args, [] { return std::string(); });
}

uint16_t sys_read(uint16_t handle, void* buffer, uint16_t count) {
    CallFrame call("read");
    std::string args;
    Handle* h = open_handle_call(call, handle, true, &args, [count] { return " " + std::to_string(count); });
    if (!h) return 0;
    auto args_and = [&](size_t n) { return [&args, n] { return args + " " + std::to_string(n); }; };
    if (drive_ejected(h->drive)) {
        call.end(ERROR_NOT_READY, args);
        return 0;
    }
    if (h->whole_drive || h->access == OPEN_ACCESS_WRITE) {
        call.end(ERROR_ACCESS_DENIED, args);
        return 0;
    }
    if (count == 0) {
        call.end_with(NO_ERROR, args_and(0));
        return 0;
    }
    if (!buffer) {
        call.end(ERROR_INVALID_PARAMETER, args);
        return 0;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (h->stream) {
        uint16_t got;
        uint16_t code = read_stream(h, out, count, &got);
        call.end_with(code, args_and(got));
        return got;
    }
    if (h->file) {
        uint32_t got = 0;
        uint16_t code = h->file->ops->read(*h->file, h->pos, out, count, &got);
        h->pos += got;
        call.end_with(code, args_and(got));
        return uint16_t(got);
    }
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(h->fd, out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            call.end(errno == EIO ? uint16_t(ERROR_READ_FAULT) : errno_code(errno), args);
            return uint16_t(done);
        }
        if (n == 0) break;
        done += size_t(n);
        h->pos += uint64_t(n);
    }
    call.end_with(NO_ERROR, args_and(done));
    return uint16_t(done);
}

uint16_t handle_write(uint16_t handle, const void* buffer, uint32_t count, uint32_t* written) {
    return handle_write_at(handle, -1, buffer, count, written);
}

// Hands the host alen bytes of a and then blen of b, at pos when positioned,
// else at the descriptor's offset. Stops early without an error when the
// host is full; *code receives any other failure. The count written.
static uint64_t host_write(const Handle& h, bool positioned, uint64_t pos, const uint8_t* a, uint32_t alen,
                           const uint8_t* b, uint32_t blen, uint16_t* code) {
    uint64_t done = 0;
    const uint64_t total = uint64_t(alen) + blen;
    while (done < total) {
        struct iovec iov[2];
        int pieces = 0;
        if (done < alen) iov[pieces++] = {const_cast<uint8_t*>(a) + done, size_t(alen - done)};
        uint64_t from_b = done > alen ? done - alen : 0;
        if (blen > from_b) iov[pieces++] = {const_cast<uint8_t*>(b) + from_b, size_t(blen - from_b)};
        ssize_t n = positioned ? pwritev(h.fd, iov, pieces, off_t(pos + done)) : writev(h.fd, iov, pieces);
        if (n > 0) {
            done += uint64_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd pfd = {h.fd, POLLOUT, 0};
            poll(&pfd, 1, -1);
            continue;
        }
        if (n == 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG) break;  // full: a short count
        *code = errno == EIO ? uint16_t(ERROR_WRITE_FAULT) : errno_code(errno);
        break;
    }
    return done;
}

// True when writes to h may leave a tail held (see HeldTail).
static bool may_hold(const Handle& h) {
    return h.fd >= 0 && !h.stream && !h.whole_drive && h.pos_kept && !h.usage && h.medium_root.empty() &&
           h.access != OPEN_ACCESS_READ;
}

// Hands the held tail to the host. Caller holds held.lock.
static void flush_held_locked() {
    int hd = held.handle.load(std::memory_order_relaxed);
    if (hd < 0) return;
    const uint32_t len = held.len;
    held.handle.store(-1, std::memory_order_release);
    held.len = 0;
    Handle* h = get(uint16_t(hd));
    if (!h) return;
    uint16_t code = NO_ERROR;
    if (host_write(*h, false, 0, held.bytes, len, nullptr, 0, &code) < len) held.failed_drive = h->drive;
}

// True when h is on a drive whose held bytes the host refused. Caller holds held.lock.
static bool held_failed_on(const Handle& h) {
    return held.failed_drive && h.drive == held.failed_drive;
}

void files_settle_held(const char* op) {
    int hd = held.handle.load(std::memory_order_acquire);
    if (hd < 0) return;
    // The calls of a copy that neither look at the file being written nor
    // store anything that its bytes must precede.
    static const char* const keep[] = {"read",      "write",    "write_async",   "sem_set",
                                       "sem_clear", "sem_wait", "query_fs_info", "query_file_changed"};
    for (const char* k : keep)
        if (strcmp(op, k) == 0) return;
    async_write_drain(uint16_t(hd));
    std::lock_guard<std::mutex> g(held.lock);
    flush_held_locked();
}

// Hands handle's held tail to the host before the handle itself is read.
static void settle_held_of(uint16_t handle) {
    if (held.handle.load(std::memory_order_acquire) != int(handle)) return;
    std::lock_guard<std::mutex> g(held.lock);
    if (held.handle.load(std::memory_order_relaxed) == int(handle)) flush_held_locked();
}

uint64_t files_held_bytes(uint64_t fsid) {
    if (held.handle.load(std::memory_order_acquire) < 0) return 0;
    std::lock_guard<std::mutex> g(held.lock);
    int hd = held.handle.load(std::memory_order_relaxed);
    Handle* h = hd < 0 ? nullptr : get(uint16_t(hd));
    return h && h->fs_known && h->fsid == fsid ? held.len : 0;
}

uint16_t handle_write_at(uint16_t handle, int64_t offset, const void* buffer, uint32_t count, uint32_t* written) {
    *written = 0;
    Handle* h = get(handle);
    if (h && h->file) {
        // A file behind a record: no held bytes, no host descriptor.
        uint64_t pos = offset >= 0 ? uint64_t(offset) : h->pos;
        uint16_t code = h->file->ops->write(*h->file, pos, buffer, count, written);
        if (offset < 0) h->pos += *written;
        return code;
    }
    if (!h || h->fd < 0) return ERROR_INVALID_HANDLE;
    if (count == 0) return NO_ERROR;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    const bool positioned = offset >= 0 && !h->stream;
    const bool holds = !positioned && may_hold(*h);
    std::unique_lock<std::mutex> tail(held.lock);
    // Whatever else is written comes after the held bytes, as it would have
    // without them; a write of the holding handle itself takes them along.
    if (!holds || held.handle.load(std::memory_order_relaxed) != int(handle)) flush_held_locked();
    if (held_failed_on(*h)) return ERROR_WRITE_FAULT;
    if (!holds) tail.unlock();
    std::unique_lock<std::mutex> lock(usage_mutex(), std::defer_lock);
    uint64_t size = 0, pos = 0;
    uint32_t allowed = count;
    if (!h->stream) {
        off_t at = positioned ? off_t(offset) : h->pos_kept ? off_t(h->pos) : lseek(h->fd, 0, SEEK_CUR);
        if (at < 0) return errno_code(errno);
        pos = uint64_t(at);
        // A file holds at most 4 GiB - 1 bytes: the rest does not fit.
        if (pos >= 0xFFFFFFFFull) return NO_ERROR;
        allowed = uint32_t(std::min<uint64_t>(allowed, 0xFFFFFFFFull - pos));
        if (h->usage) {
            lock.lock();
            if (!kept_size_now(h, &size)) return errno_code(errno);
            allowed = usage_room(*h->usage, size, pos, allowed);
        }
    }
    uint16_t code = NO_ERROR;
    uint32_t done = 0;
    if (holds) {
        // pos counts the held bytes; the host's file ends before them.
        const uint32_t had = held.handle.load(std::memory_order_relaxed) == int(handle) ? held.len : 0;
        const uint64_t boundary = (pos + allowed) & ~(HOST_WRITE_ALIGN - 1);
        uint32_t now = allowed;
        if (allowed >= HOLD_MIN_WRITE && boundary > pos) now = uint32_t(boundary - pos);
        held.handle.store(-1, std::memory_order_relaxed);
        held.len = 0;
        uint64_t out = host_write(*h, false, 0, held.bytes, had, in, now, &code);
        if (out < had) {
            // Bytes an earlier call reported written are not on the host.
            held.failed_drive = h->drive;
            return ERROR_WRITE_FAULT;
        }
        done = uint32_t(out - had);
        if (!code && done == now && now < allowed) {
            if (!h->fs_known) {
                struct statvfs vfs;
                h->fs_known = fstatvfs(h->fd, &vfs) == 0;
                h->fsid = h->fs_known ? uint64_t(vfs.f_fsid) : 0;
            }
            if (h->fs_known) {
                held.len = allowed - now;
                memcpy(held.bytes, in + now, held.len);
                held.handle.store(int(handle), std::memory_order_release);
                done = allowed;
            } else {
                out = host_write(*h, false, 0, in + now, allowed - now, nullptr, 0, &code);
                done += uint32_t(out);
            }
        }
        h->pos = pos + done;
        const bool held_here = held.handle.load(std::memory_order_relaxed) == int(handle);
        start_write_back(handle, h, h->pos - (held_here ? held.len : 0), WRITE_BACK_EVERY);
    } else {
        done = uint32_t(host_write(*h, positioned, pos, in, allowed, nullptr, 0, &code));
        if (!positioned) h->pos += done;
        // A diskette's files are flushed at every change of diskette.
        if (!positioned && h->pos_kept && !h->medium_root.empty())
            start_write_back(handle, h, h->pos, DISKETTE_WRITE_BACK_EVERY);
    }
    if (h->usage && lock.owns_lock()) {
        usage_resize(*h->usage, size, std::max<uint64_t>(size, pos + done));
        // After a failed host write the length is the host's to say.
        *h->size = {code == NO_ERROR, std::max<uint64_t>(size, pos + done)};
    } else if (h->size && h->size.use_count() > 1) {
        // Another handle of the file may count for a medium: its next counted write asks the host.
        std::lock_guard<std::mutex> g(usage_mutex());
        h->size->known = false;
    }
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
    if (code) {
        call.end(code, args);
        return 0;
    }
    code = handle_write_refusal(handle);
    if (!code && !buffer && count) code = ERROR_INVALID_PARAMETER;
    if (code) {
        call.end(code, args);
        return 0;
    }
    uint32_t written = 0;
    code = handle_write(handle, buffer, allowed, &written);
    if (h->drive) call_note_drive_write(h->drive);
    call.end_with(code, [&] { return args + " " + std::to_string(written); });
    return uint16_t(written);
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
    if (code) {
        call.end(code, args);
        return 0;
    }
    code = handle_write_refusal(handle);
    if (!code && (h->stream || (!buffer && count)))
        code = h->stream ? uint16_t(ERROR_SEEK_ON_DEVICE) : uint16_t(ERROR_INVALID_PARAMETER);
    if (code) {
        call.end(code, args);
        return 0;
    }
    uint32_t written = 0;
    code = handle_write_at(handle, int64_t(offset), buffer, allowed, &written);
    if (h->drive) call_note_drive_write(h->drive);
    call.end_with(code, [&] { return args + " " + std::to_string(written); });
    return uint16_t(written);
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
    {
        // Bytes held for it that the host refused are not there to keep.
        std::lock_guard<std::mutex> g(held.lock);
        if (held_failed_on(*h)) code = ERROR_WRITE_FAULT;
    }
    if (!code && h->file) {
        code = h->file->ops->commit(*h->file);
    } else if (!code && !h->stream) {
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
    std::string args;
    Handle* h = open_handle_call(call, handle, true, &args,
                                 [&] { return " " + std::to_string(origin) + " " + std::to_string(distance); });
    if (!h) return 0;
    if (drive_ejected(h->drive)) {
        call.end(ERROR_NOT_READY, args);
        return 0;
    }
    if (h->whole_drive || h->stream) {
        call.end(ERROR_SEEK_ON_DEVICE, args);
        return 0;
    }
    int64_t base;
    if (origin == SEEK_FROM_START) {
        base = 0;
    } else if (origin == SEEK_FROM_CURRENT) {
        off_t at = h->pos_kept ? off_t(h->pos) : lseek(h->fd, 0, SEEK_CUR);
        if (at < 0) {
            call.end(errno_code(errno), args);
            return 0;
        }
        base = at;
    } else if (origin == SEEK_FROM_END) {
        struct stat st;
        if (h->file)
            st.st_size = off_t(h->file->ops->size(*h->file));
        else if (fstat(h->fd, &st) != 0) {
            call.end(errno_code(errno), args);
            return 0;
        }
        base = st.st_size;
    } else {
        call.end(ERROR_INVALID_FUNCTION, args);
        return 0;
    }
    int64_t target = base + distance;
    if (target < 0) {
        call.end(ERROR_NEGATIVE_SEEK, args);
        return 0;
    }
    if (target > int64_t(0xFFFFFFFF)) {
        call.end(ERROR_INVALID_PARAMETER, args);
        return 0;
    }
    if (!h->file && lseek(h->fd, off_t(target), SEEK_SET) < 0) {
        call.end(errno_code(errno), args);
        return 0;
    }
    h->pos = uint64_t(target);
    call.end_with(NO_ERROR, [&] { return args + " " + std::to_string(target); });
    return uint32_t(target);
}

void sys_close(uint16_t handle) {
    CallFrame call("close");
    std::string args;
    Handle* h = open_handle_call(call, handle, true, &args);
    if (!h) return;
    uint16_t code = drive_ejected(h->drive) ? ERROR_NOT_READY : NO_ERROR;
    if (!code) {
        std::lock_guard<std::mutex> g(held.lock);
        if (held_failed_on(*h) && h->access != OPEN_ACCESS_READ) code = ERROR_WRITE_FAULT;
    }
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
        async_write_back_drain(handle);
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
    else if (!l.via_link && (files_is_open(uint64_t(l.st.st_dev), uint64_t(l.st.st_ino)) ||
                             files_entry_held_elsewhere(l.at_dir(), l.at_name(), l.st)))
        code = ERROR_SHARING_VIOLATION;
    else if (uint16_t held = medium_claim(m, true))
        code = held;
    else
        code = m.ops->remove(m, l);
    if (!code && usage) {
        std::lock_guard<std::mutex> g(usage_mutex());
        usage_resize(*usage, uint64_t(l.st.st_size), 0);
    }
    call.end(code, emu);
}

// The listing's reports are the searches' own: what this look leaves out is
// named by the searches that follow, once.
static void pass_over_quietly(const std::string&, const std::string&, const std::string&, Exclusion) {}
static void withhold_quietly(const std::string&, const std::string&, const std::string&) {}

uint16_t sys_find_held_file(const char* pattern, char* name, uint16_t size) {
    if (name && size) *name = 0;
    EmuPath p;
    if (!pattern || path_parse(pattern, &p) || p.parts.empty()) return NO_ERROR;
    std::string last = p.parts.back();
    EmuPath dir = p;
    dir.parts.pop_back();
    Medium m;
    Located l;
    if (path_look(dir, false, &m, &l) || l.kind != ENTRY_DIR) return NO_ERROR;
    static const ListingReports reports = {pass_over_quietly, withhold_quietly};
    std::unique_ptr<MediumListing> listing;
    if (m.ops->list(m, dir, l, last, !has_wildcards(last), SEARCH_FILES, reports, &listing) || !listing)
        return NO_ERROR;
    FoundEntry e;
    while (listing->next(&e)) {
        EmuPath child = dir;
        child.parts.emplace_back(e.name);
        Located f;
        path_locate(m, child, &f);
        // The same question a delete asks before it removes a file; this
        // process's own opens are its own to settle.
        if (f.kind != ENTRY_FILE || f.via_link || files_is_open(uint64_t(f.st.st_dev), uint64_t(f.st.st_ino))) continue;
        if (files_entry_held_elsewhere(f.at_dir(), f.at_name(), f.st)) {
            if (name && size) snprintf(name, size, "%s", e.name);
            return ERROR_SHARING_VIOLATION;
        }
    }
    return NO_ERROR;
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
    else if (medium_name_reserved(m, p))
        code = ERROR_ACCESS_DENIED;
    else
        code = m.ops->make_dir(m, p, l);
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
    if (uint16_t refusal = m.ops->dir_refusal(m, l)) {
        call.end(refusal, emu);
        return;
    }
    drive_set_current(p.drive, l.names);
    call.end_with(NO_ERROR, [&] { return path_emulated(p.drive, l.names); });
}

void sys_query_current_dir(uint16_t drive, char* buffer, uint16_t size) {
    CallFrame call("query_current_dir");
    uint16_t d = drive_resolve(drive);
    std::string drive_name = drive_text(d ? d : drive);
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
    if (uint16_t f = call.fault("")) {
        call.end(f, "");
        return 0;
    }
    uint16_t d = drive_default();
    if (SysState* s = sys_state()) s->restore_default_drive = 1;
    call.end(NO_ERROR, std::to_string(d));
    return d;
}

void sys_set_restore_default_drive() {
    if (SysState* s = sys_state()) s->restore_default_drive = 1;
}

void sys_select_disk(uint16_t drive) {
    CallFrame call("select_disk");
    std::string name = drive_text(drive);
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
    if (!h || h->whole_drive || handle < 3 || !h->stamped) {
        call.end_with(ERROR_INVALID_HANDLE, args);
        return 0;
    }
    // A file saved the way editors do, as a new file renamed over the old
    // one, leaves the handle on the old file: its name now stands for
    // another, which was not copied. The name is looked at first: while it
    // still names the handle's file, its status is the file's own, and the
    // handle need not be asked again.
    EmuPath p = {h->drive, h->names};
    Medium m;
    Located l;
    bool looked = path_look(p, false, &m, &l) == NO_ERROR;
    bool same = looked && l.kind == ENTRY_FILE && uint64_t(l.st.st_dev) == h->dev && uint64_t(l.st.st_ino) == h->ino;
    struct stat now;
    if (same)
        now = l.st;
    else if (h->file)
        now = {};  // the name no longer leads to the file: it counts as changed
    else if (fstat(h->fd, &now) != 0) {
        call.end_with(errno_code(errno), args);
        return 0;
    }
    uint8_t changed = h->opened.size != expected_size || uint64_t(now.st_size) != h->opened.size ||
                      (h->file && !same) || now.st_mtim.tv_sec != h->opened.mtime.tv_sec ||
                      now.st_mtim.tv_nsec != h->opened.mtime.tv_nsec || (looked && !same);
    call.end_with(NO_ERROR, [&] { return args() + " " + std::to_string(changed); });
    return changed;
}

uint8_t sys_query_same_file(uint16_t handle, const char* path) {
    EmuPath p;
    Medium m;
    Located l;
    std::string emu;
    CallFrame call("query_same_file");
    if (!open_path_call(call, path, false, ERROR_FILE_NOT_FOUND, &p, &m, &l, &emu)) return 0;
    Handle* h = get(handle);
    if (!h || h->whole_drive || handle < 3) {
        call.end(ERROR_INVALID_HANDLE, emu);
        return 0;
    }
    if (l.kind != ENTRY_FILE) {
        call.end(located_missing_code(l), emu);
        return 0;
    }
    uint8_t same = uint64_t(l.st.st_dev) == h->dev && uint64_t(l.st.st_ino) == h->ino;
    call.end_with(NO_ERROR, [&] { return emu + " " + std::to_string(same); });
    return same;
}

uint8_t sys_query_removable(uint16_t drive_handle) {
    CallFrame call("query_removable");
    std::string args = std::to_string(drive_handle);
    uint16_t drive = 0;
    bool whole = handle_whole_drive(drive_handle, &drive);
    if (whole) args += " " + drive_text(drive);
    if (uint16_t f = call.fault(whole ? drive_text(drive) : "")) {
        call.end(f, args);
        return 1;
    }
    if (!whole) {
        call.end(ERROR_INVALID_HANDLE, args);
        return 1;
    }
    uint8_t answer = drive_removable(drive) ? 0 : 1;
    uint16_t code = drive_ejected(drive) ? ERROR_NOT_READY : NO_ERROR;
    call.end(code, args + " " + std::to_string(answer));
    return answer;
}
