// The ground sub-room of the platform (src/sys/host): the machine profile
// as read, the call frame every operation opens and the hooks by which the
// sub-rooms above lend it what it cannot know, signals and blocking waits,
// memory, host path and file helpers, and the record locks that hold a
// file's sharing against other processes. Nothing outside src/sys includes
// this header; it includes nothing of the platform but its public records.
#ifndef VELDAR_SYS_HOST_HOST_H
#define VELDAR_SYS_HOST_HOST_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "sys/sys.h"

// ---------------------------------------------------------------------------
// The machine profile: read and set by the machine sub-room at start
// (machine/machine.cpp), kept here (platform.cpp) for every sub-room to read.

enum DriveType { DRIVE_NONE = 0, DRIVE_FIXED, DRIVE_DISKETTE, DRIVE_NETWORK };

struct DriveConfig {
    DriveType type;         // DRIVE_NONE: the drive does not exist
    std::string host_path;  // fixed: root directory; diskette: the bay path (absolute)
    std::string current;    // fixed: current directory at start, emulated, without leading '\'
    bool has_capacity;      // capacity= given
    uint64_t capacity;      // bytes the drive behaves as having
    bool read_only;         // every write fails with 19
    bool create_on_use;     // embedded machine: make the root (fixed) or the bay's parent (diskette) when first used
};

// One fail= or short= line of [faults].
struct FaultRule {
    bool is_short;     // short= (count BYTES) rather than fail= (code CODE)
    std::string op;    // operation name without sys_, lower case
    std::string path;  // pattern against the emulated full path; "*" for any
    uint32_t first;    // first matching call that is hit (1-based)
    uint32_t last;     // last one hit; UINT32_MAX for "N-" and "*"
    uint16_t value;    // result code (fail) or byte count (short)
    uint32_t seen;     // matching calls so far
};

struct MachineProfile {
    std::string file;                 // profile path ("" for the embedded default machine)
    uint16_t version;                 // version word: major << 8 | minor
    uint16_t default_drive;           // 1 = A
    std::string programs_dir;         // absolute
    std::string message_file;         // absolute; "" means the default lookup
    std::string trace_file;           // absolute; "" for none
    int date_order;                   // 0 MDY, 1 DMY, 2 YMD; -1 from the host locale
    std::string date_separator;       // one character; "" from the host locale
    std::string time_separator;       // one character; "" from the host locale
    uint16_t code_page;               // 437, 850, 932; 0 none
    DriveConfig drives[DRIVE_COUNT];  // index 0 = A
    std::vector<FaultRule> faults;    // fail= and short= lines in order
    uint32_t break_at;                // break=N: Ctrl+Break before call N; 0 none
    char eject_drive;                 // eject=X N: drive letter, 0 none
    uint32_t eject_after;             // ... after the Nth call that writes to it
};

const MachineProfile& machine_profile();
SysState* sys_state();
// True in a program started by another veldar program: fault plan and trace are off.
bool sys_is_child();
// True on the thread that started the platform (faults and trace apply there only).
bool sys_on_main_thread();

// Starts the platform's own state for a run on the calling thread, which
// becomes the main thread: the caller's state record (its last_result and
// restore_default_drive cleared) and whether this is a child program. The
// profile is set apart once it is read (platform_set_profile).
void platform_begin(SysState* state, bool child);
void platform_set_profile(const MachineProfile& profile);
// The home directory: HOME, else the password entry, else "/".
std::string home_directory();

// ---------------------------------------------------------------------------
// What the sub-rooms above lend the ground (calls.cpp). This sub-room and
// the ones above it reach a higher one only through these; the machine
// sub-room fills them in at start, before the host's signal handlers go in.
// A hook left null does nothing (a program that never started the
// platform, a sub-room's own tests).
struct PlatformHooks {
    // Runs at the start of every call on the main thread once its frame is
    // numbered and pending signals are delivered (fs: hands a held tail to
    // the host unless op is a call it cannot matter to).
    void (*before_call)(const char* op);
    // The fault plan (machine): whether it has a line for op at all; the
    // code a fail= line injects for op on the emulated path (0 none); the
    // count a short= line allows of count.
    bool (*planned)(const char* op);
    uint16_t (*fault)(const char* op, const std::string& emulated_path);
    uint32_t (*allowed)(const char* op, const std::string& emulated_path, uint32_t count);
    // The trace (machine): whether it is being written, and its line for a
    // call that ended.
    bool (*tracing)();
    void (*trace)(uint32_t seq, const char* op, const std::string& args, uint16_t result);
    // Puts the terminal back as it was (services). Async-signal-safe.
    void (*restore_console)();
    // Wakes a main-thread wait so that it looks again (fs). Async-signal-safe.
    void (*wake_main)();
    // Bytes written but held back on the host file system fsid (statvfs's
    // f_fsid), not yet on the host (fs).
    uint64_t (*held_bytes)(uint64_t fsid);
};
void platform_hooks_install(const PlatformHooks& hooks);
const PlatformHooks& platform_hooks();

// ---------------------------------------------------------------------------
// Call bookkeeping (calls.cpp; the plan and the trace are the machine's,
// reached through PlatformHooks). Every sys_ operation opens one CallFrame
// with its name and ends it once:
//     CallFrame call("open");  ... call.fault(emulated_full_path) ...
//     call.end(result, args);
//     return value;
// The frame numbers the call, applies break=N, and delivers pending
// Ctrl+C/Ctrl+Break to the registered handler (which may not return).
// fault() returns the code a fail= line injects for this call (0 none);
// allowed() the count a short= line allows (count when none). end() stores
// result in last_result and writes the trace line "SEQ OP ARGS RESULT"; a
// frame left without end() ends with 0 and no arguments as its scope closes,
// unless an exception is carrying the call away. Faults and trace apply only on the main
// thread. traced() says whether ARGS is wanted at all, planned() whether the
// fault plan has a line for the operation (the emulated path that fault()
// and allowed() match is needed only then): without trace or plan a call
// builds no text.
class CallFrame {
public:
    explicit CallFrame(const char* op);
    ~CallFrame();
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;

    bool traced() const;
    bool planned() const { return planned_as(op_); }
    // The same questions for another name the call also answers to (a write
    // whose completion the plan can fail apart from its start).
    bool planned_as(const char* op) const;
    uint16_t fault(const std::string& emulated_path) const { return fault_as(op_, emulated_path); }
    uint16_t fault_as(const char* op, const std::string& emulated_path) const;
    uint32_t allowed(const std::string& emulated_path, uint32_t count) const;
    // Ends the call now with result; later ends and the scope's end do nothing.
    uint16_t end(uint16_t result, const std::string& args = std::string());
    // The same, with args() building the trace arguments only when the call
    // is traced: the operations that run for every block of a file build no
    // text without a trace.
    template <class Args>
    uint16_t end_with(uint16_t result, const Args& args) {
        return end(result, traced() ? args() : std::string());
    }

private:
    const char* op_;  // operation name without sys_
    uint32_t seq_;    // its number; 0 off the main thread
    bool ended_;      // end() has run
    int unwinding_;   // exceptions in flight when the frame opened
};
// Notes a call that writes to drive (1 = A) for eject=; after the Nth the
// drive's medium is gone for the rest of the run.
void call_note_drive_write(uint16_t drive);
bool drive_ejected(uint16_t drive);

// Restarts the numbering, break= and eject= (the machine's faults_reset).
void calls_reset();

// ---------------------------------------------------------------------------
// Signals and blocking waits (signals.cpp).
void signals_install_host_handlers();
// Delivers a pending Ctrl+C / Ctrl+Break on the main thread: calls the
// registered handler, or ends the process when none is registered.
void signals_deliver_pending();
// Waits until fd is ready for events (poll bits) or timeout_ms passes (-1
// forever), delivering signals that arrive meanwhile. True when ready.
bool wait_fd_or_signal(int fd, short events, int timeout_ms);
// Marks signal (SIG_CTRL_C or SIG_CTRL_BREAK) as pending, exactly as if the
// host had delivered it; it reaches the handler at the next delivery point.
void signals_raise(uint16_t signal);
// From now on no handler runs: the process is ending through its own exit.
void signals_hold_for_exit();

// ---------------------------------------------------------------------------
// Host paths and files (host_files.cpp).
// True when the host directory host (status st) cannot be searched or read
// by this process; judged by its permission bits for root, which the host
// would let through anyway.
bool host_dir_unreadable(const std::string& host, const struct stat& st);
// The result code of a failed host call on a file, by its errno.
uint16_t errno_code(int e);
// Host path of name inside directory dir.
std::string host_join(const std::string& dir, const std::string& name);
// host_join in place: name appended to the host path *dir.
void host_append(std::string* dir, const std::string& name);
// The lexically normal form of a host path, without a trailing slash: no
// empty, "." or "name/.." parts, no ".." above the root; "." for a relative
// path that normalises to nothing, "/" for "".
std::string host_normal(const std::string& p);
// Reads the whole of a regular host file into *text. 0, or the errno of the
// open or of a read that failed (the text is then empty); EISDIR for anything
// but a regular file.
int host_read_file(const std::string& path, std::string* text);
// The line of text at *pos (without its '\n'), *pos moved past it; false
// at the end of text. A last line without '\n' is a line.
bool text_next_line(const std::string& text, size_t* pos, std::string* line);
// True when host, with every symbolic link resolved, lies inside root.
bool host_inside(const std::string& root, const std::string& host);
// Calls each(entry) for every entry of the host directory dir, "." and ".."
// included; false when it cannot be opened or read to its end.
bool host_list_names(const std::string& dir, const std::function<void(const struct dirent64&)>& each);
// host_list_names, each also given the directory's descriptor (for *at
// calls on the entry); *opened (unless nullptr) tells whether dir opened.
bool host_list_entries(const std::string& dir, const std::function<void(int, const struct dirent64&)>& each,
                       bool* opened);

// ---------------------------------------------------------------------------
// Record locks (locks.cpp): a file's sharing held against other processes.
// True when another open file description than fd's holds a lock on fd's
// file: an open of this platform in another process, or a host program's
// record lock.
bool files_held_elsewhere(int fd);
// files_held_elsewhere for the regular file name of the directory open as
// dir_fd, whose status is st; false when it cannot be opened to be asked,
// or is another file by now.
bool files_entry_held_elsewhere(int dir_fd, const char* name, const struct stat& st);
// True when another open file description than fd's holds a lock on fd's
// file within len bytes at start (len 0: to the end, however far).
bool files_range_held_elsewhere(int fd, off_t start, off_t length);
// One byte at at of fd's file as a mark that other processes of this
// platform look for: taking a read lock on it (false when a host program's
// write lock stands there), dropping it again, and whether another open file
// description than fd's holds exactly that byte.
bool files_byte_take(int fd, off_t at);
void files_byte_release(int fd, off_t at);
bool files_byte_held_elsewhere(int fd, off_t at);
// Where the sharing locks of one file lie in the host file that carries
// them: a host file carries its own, an image file one place per file on it.
struct SharePlace {
    off_t share_start;   // the sharing lock: read-locked by an open that denies writing,
    off_t share_length;  // write-locked by one that denies reading
    off_t read_byte;     // read-locked by every open that reads
    off_t write_byte;    // read-locked by every open that writes
};
// Tests the file at place on fd against other programs' record locks and
// other processes' opens, and takes the locks an open of access and share
// holds there (none when can_hold is false: fd cannot hold them). 0 or 32.
uint16_t share_locks_take(int fd, const SharePlace& place, uint16_t access, uint16_t share, bool can_hold);
// True when an open of share holds a write lock, which needs a descriptor
// open for writing.
bool share_lock_is_write(uint16_t share);
// The lock an open of share holds against other programs: F_WRLCK, F_RDLCK
// or F_UNLCK.
short share_held_lock(uint16_t share);
// Where a host file's own sharing locks lie: beyond the largest file and
// the largest offset a host program is likely to lock by number.
extern const SharePlace host_share_place;

#endif
