// Shared knowledge of the platform layer's own files. Nothing outside src/sys
// includes this header.
#ifndef VELDAR_SYS_SYS_INTERNAL_H
#define VELDAR_SYS_SYS_INTERNAL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "sys/name_shown.h"
#include "sys/sys.h"

// ---------------------------------------------------------------------------
// The machine profile (machine.cpp).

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
// Re-initialises every piece of platform state for the machine described by
// profile_path ("" or nullptr: the embedded default machine), as sys_start
// does for VELDAR_MACHINE. Lets one test program run many machines in turn.
void sys_start_with_profile(SysState* state, const char* profile_path, const char* program_path);
// Reads the profile at path into *out (drives, faults, paths made absolute).
// False with the one-line report "FILE:LINE: KEY: problem" in *error.
bool profile_parse(const std::string& path, MachineProfile* out, std::string* error);
// The home directory: HOME, else the password entry, else "/".
std::string home_directory();
// The embedded default machine for home directory home.
void profile_default(const std::string& home, MachineProfile* out);

// ---------------------------------------------------------------------------
// Call bookkeeping (faults.cpp). Every sys_ operation opens one CallFrame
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
// Restarts the numbering, the fault counters, break= and eject=, and opens
// the trace afresh (not in a child). 0, or the errno of a trace file that
// cannot be opened.
int faults_reset();
// True when a fault-plan path pattern (case-insensitive, '*' for any run)
// matches an emulated path.
bool fault_path_match(const std::string& pattern, const std::string& path);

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
// Code pages (country.cpp): the active code page's case map and lead bytes.
uint8_t cp_upper(uint8_t b);
bool cp_is_lead_byte(uint8_t b);

// ---------------------------------------------------------------------------
// Country conventions (country.cpp): what a host locale's strftime formats
// say. parse_date_format gives the order of day, month and year (0 MDY,
// 1 DMY, 2 YMD) and the separator after the first of them ("%d.%m.%Y": DMY,
// '.'); parse_time_separator the one between hours and minutes.
void parse_date_format(const char* format, int* order, char* separator);
char parse_time_separator(const char* format);

// ---------------------------------------------------------------------------
// Console (console.cpp): puts the terminal back as it was; safe to call twice.
void console_restore();

// ---------------------------------------------------------------------------
// Handles (files.cpp): the host descriptor behind a handle (0, 1, 2 are the
// standard handles), or -1.
int handle_fd(uint16_t handle);
// True when handle is a file open on a medium served by a record (media.h),
// which has no host descriptor of its own.
bool handle_on_record(uint16_t handle);

// ---------------------------------------------------------------------------
// Drives and media (drives.cpp). A Medium describes what one drive holds at
// the moment it is looked at: a diskette bay is looked at afresh by every
// operation, and a handle keeps the Medium it was opened on.

enum MediumState {
    MEDIUM_NONE = 0,   // no diskette, or it was ejected: 21
    MEDIUM_BLANK,      // a diskette that cannot be read (not formatted): 26
    MEDIUM_FORMATTED,  // a formatted diskette
    MEDIUM_HOST,       // a fixed or network drive's directory
};

// Clusters in use on one medium whose free space the platform counts itself
// (diskettes, fixed drives with a capacity). Guarded by usage_mutex().
struct MediumUsage {
    uint64_t clusters;        // clusters the medium's files occupy
    uint64_t total_clusters;  // clusters the medium has
    uint32_t cluster_bytes;   // bytes per cluster
};

struct Medium {
    uint16_t drive;          // 1 = A
    DriveType type;          // DRIVE_NONE when the drive does not exist
    MediumState state;       // what is in the drive now
    std::string root;        // host directory of the medium's root (see drive_look); "" without a medium
    bool volume_file;        // the root holds a volume file (readable or not)
    bool not_directory;      // the bay points at something that is no directory
    bool never_diskette;     // the bay points at a host folder that is never a diskette (26, never formatted)
    bool write_protected;    // creating, writing, deleting and labelling fail with 19
    bool read_only;          // a fixed drive with read_only = yes: every write fails with 19
    uint16_t size_kb;        // diskette geometry; 0 where the host's free space applies
    std::string label;       // volume label ("" for none)
    uint32_t cluster_bytes;  // allocation unit of sizes and free space
    // What the look saw, so that the rest of the same call need not look
    // again (0 where it saw nothing): the root directory's identity, and the
    // volume file's identity, length and modification time.
    uint64_t root_dev, root_ino;
    uint64_t volume_dev, volume_ino, volume_size;
    int64_t volume_mtime_ns;
    // The record of operations that serves the medium (media.h), and what
    // it keeps of it; null for a host folder, which the host calls serve.
    const struct MediumOps* ops;
    std::shared_ptr<struct MediumData> data;
};

// Restores default drive, current directories and caches as the profile says.
void drives_reset();
// Drive number for a query's drive argument (0 = default); 0 if it does not exist.
uint16_t drive_resolve(uint16_t drive);
// The default drive (1 = A), and setting it (to a drive that exists).
uint16_t drive_default();
void drive_set_default(uint16_t drive);
// Current directory of a drive: components below its root, as on disk.
const std::vector<std::string>& drive_current(uint16_t drive);
void drive_set_current(uint16_t drive, const std::vector<std::string>& parts);
// Looks at what drive holds now and fills *m (m->type DRIVE_NONE for a drive
// that does not exist). Never fails: the state says what is usable. With
// through_bay, m->root of a diskette is the bay's own path rather than the
// medium's canonical one: for a call that reads only the medium's volume
// file, free space and count, never a path below its root.
void drive_look(uint16_t drive, Medium* m, bool through_bay = false);
// Before an operation of this process on the diskette m that changes it
// (take) or opens a file there that denies writing: 32 when another process
// holds m, a diskette it has written and not yet seen taken out; else 0.
// With take, m is held from then on, until a look at its drive shows
// another medium or none, or the process ends. 0 at once on every other
// drive, and for a medium this process holds.
uint16_t medium_claim(const Medium& m, bool take);
// The result an operation gets from the medium alone: 21 none, 26 blank,
// 19 when writing to a write-protected diskette or a read-only drive, else 0.
uint16_t medium_refusal(const Medium& m, bool writing);
// Fills the allocation record of m; 0 or the refusal (record zero-filled).
uint16_t medium_allocation(const Medium& m, FsAllocation* out);
// Counted usage of m, counted now when it has not been counted yet (null
// where the host's free space applies).
std::shared_ptr<MediumUsage> medium_usage(const Medium& m);
// The one lock of every MediumUsage.
std::mutex& usage_mutex();
// Bytes of a write of count bytes at pos that fit on u, for a file now size
// bytes long. Caller holds usage_mutex().
uint32_t usage_room(const MediumUsage& u, uint64_t size, uint64_t pos, uint32_t count);
// A file on u went from old_size to new_size bytes. Caller holds usage_mutex().
void usage_resize(MediumUsage& u, uint64_t old_size, uint64_t new_size);
// Clusters a file of size bytes occupies with clusters of cluster_bytes.
uint64_t clusters_of(uint64_t size, uint32_t cluster_bytes);
// True when the diskette whose root is root says write_protected = yes now.
bool volume_now_write_protected(const std::string& root);
// Name of the volume file in a diskette's root.
extern const char VOLUME_FILE_NAME[];
// Writes the volume file of root; 0 or a result code.
uint16_t volume_write(const std::string& root, const std::string& label, uint16_t size_kb, bool write_protected);
// Checks a volume label's text: 0, or 123 for a character a label cannot hold.
uint16_t volume_label_check(const std::string& label);
// Counted diskette geometry of a size in KB: false for a size that has none.
bool diskette_geometry(uint16_t size_kb, uint32_t* sectors_per_cluster, uint32_t* clusters);
// Identities (st_dev, st_ino) of the host directories that other drives'
// roots and bays stand for now; a listing of drive leaves them out.
void drive_foreign_roots(uint16_t drive, std::vector<std::pair<uint64_t, uint64_t>>* ids);
struct Located;
// Removes the file or symbolic link that l locates on m, relative to its
// directory opened component by component without following links, and
// only when it lies on the file system of that directory (and, on a
// diskette, of its root; else 17), and not read_only (else 5). 0 or a
// result code.
uint16_t medium_remove_file(const Medium& m, const Located& l, bool read_only);
// True when host names the mount point of a pseudo file system (proc, sysfs, ...).
bool host_is_pseudo_mount(const std::string& host);

// ---------------------------------------------------------------------------
// Paths (paths.cpp): emulated paths, case-insensitive lookup, canonical names.

struct EmuPath {
    uint16_t drive;                  // 1 = A
    std::vector<std::string> parts;  // components below the root, "." and ".." applied
};

// Parses an emulated path (drive or default drive, either separator, relative
// to the drive's current directory). 0, 87 (null), 15 (no such drive) or 206
// (longer than 259 characters).
uint16_t path_parse(const char* path, EmuPath* out);
// "X:\A\B" for p.
std::string path_emulated(const EmuPath& p);
// "X:\A\B" for a drive and its components.
std::string path_emulated(uint16_t drive, const std::vector<std::string>& parts);
// The path that the fault plan and the trace of call see for path, which
// path_parse gave parse_code and p: "" when neither wants it (no text is
// built), the text as given when it did not parse, else p's emulated form.
std::string path_for_call(const CallFrame& call, const char* path, uint16_t parse_code, const EmuPath& p);

enum EntryKind {
    ENTRY_MISSING = 0,  // nothing usable of that name
    ENTRY_FILE,         // a regular file, or a symbolic link to one
    ENTRY_DIR,          // a directory (never a symbolic link)
    ENTRY_SPECIAL,      // a FIFO, socket or device: never opened
};

struct Located {
    std::string host;                // host path of the object, or where it would be made
    std::vector<std::string> names;  // components as on disk as far as found, then as given
    bool parent_found;               // every component but the last is a directory that exists
    EntryKind kind;                  // what the last component is
    bool via_link;                   // the last component is a symbolic link to a regular file
    struct stat st;                  // the object's status (of the link's target for via_link)
    // The directory that holds the object, open, when the lookup reached the
    // object through it (-1 otherwise), and the object's name in it (as on
    // disk, or as given when missing). Valid until the next path_locate.
    int dir_fd;
    std::string leaf;
    // The pair an *at call reaches the object by: the open directory and the
    // name in it, or AT_FDCWD and the full host path.
    int at_dir() const { return dir_fd >= 0 ? dir_fd : AT_FDCWD; }
    const char* at_name() const { return dir_fd >= 0 ? leaf.c_str() : host.c_str(); }
};

// Looks p up on medium m: exact name first, then a case-insensitive scan by
// the code page's case map. Symbolic links to directories are never
// followed; the volume file of a diskette's root does not exist for it.
void path_locate(const Medium& m, const EmuPath& p, Located* out);
// The first steps of an operation on a path: looks at the medium of p's drive
// afresh and, unless that refuses the operation (no diskette, a blank one, a
// write-protected one when writing), locates p on it. 0, or the refusal.
uint16_t path_look(const EmuPath& p, bool writing, Medium* m, Located* out);
// 3 when a directory on the way is missing, 2 when only the last component is.
uint16_t located_missing_code(const Located& l);
// True when the host directory host (status st) cannot be searched or read
// by this process; judged by its permission bits for root, which the host
// would let through anyway.
bool host_dir_unreadable(const std::string& host, const struct stat& st);
// True when a host name could not be resolved back to the same file: it
// holds '\' outside a double-byte character, or its second character is
// ':' (it would read as a drive).
bool name_unresolvable(const std::string& name);
// Host path of name inside directory dir.
std::string host_join(const std::string& dir, const std::string& name);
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
// Case-insensitive equality and order of names by the code page, stepping over
// double-byte characters; the order breaks ties by bytes.
bool name_equal_ci(const std::string& a, const std::string& b);
int name_compare_ci(const std::string& a, const std::string& b);
// Calls each(entry) for every entry of the host directory dir, "." and ".."
// included; false when it cannot be opened or read to its end.
bool host_list_names(const std::string& dir, const std::function<void(const struct dirent64&)>& each);
// host_list_names, each also given the directory's descriptor (for *at
// calls on the entry); *opened (unless nullptr) tells whether dir opened.
bool host_list_entries(const std::string& dir, const std::function<void(int, const struct dirent64&)>& each,
                       bool* opened);
// Keeps *names (every entry of a directory but "." and "..", read to its
// end) as the listing of the directory whose status st was taken before it
// was read, for the case-insensitive lookups that follow; false, *names
// untouched, when that listing is not one to keep (too large, or the
// directory changed too recently for its times to tell a later change).
bool listing_keep(const struct stat& st, std::vector<std::string>* names);
// The case-insensitive lookup of a name in a host directory, once its exact
// name has been tried: among the entries other than name itself, ".", ".."
// that equal it by name_equal_ci and for which accept(entry name) holds, the
// first by bytes, so that the answer does not depend on the order the host
// lists them in. "" when there is none or dir cannot be read.
std::string dir_find_ci(const std::string& dir, const std::string& name,
                        const std::function<bool(const std::string&)>& accept);
// Length in bytes of the character at s[i] (2 for a lead byte with a second byte).
size_t char_length(const std::string& s, size_t i);
// True for names that the volume file is known by in a diskette's root.
bool is_volume_file_name(const std::string& name);

// ---------------------------------------------------------------------------
// Attributes (attributes.cpp).

// R|H|S|A|D of the host object host (status st, name as on disk).
uint16_t attributes_read(const std::string& host, const struct stat& st, const std::string& name);
// Stores R, H, S and A of attributes on host; 0, 5 or 50 (no xattrs: H, S, A not stored).
uint16_t attributes_write(const std::string& host, uint16_t attributes, const std::string& name);
// Gives a file the platform just made (or replaced) its attribute: archive
// always, H and S as asked, R last. 0 or 50 as attributes_write.
uint16_t attributes_for_new_file(const std::string& host, uint16_t attribute, const std::string& name);
// Reads the attribute word out of a user.DOSATTRIB value (text with or
// without NUL, or a binary form of version 1 to 5); false when unreadable.
bool dosattrib_parse(const uint8_t* data, size_t size, uint32_t* attributes);

// ---------------------------------------------------------------------------
// Files (files.cpp) beyond handle_fd.

// Closes every handle above the standard ones and forgets the sharing table.
void files_reset();
// True when one of the platform's handles has the host file (st_dev, st_ino) open.
bool files_is_open(uint64_t dev, uint64_t ino);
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
// The host descriptor of one of the platform's handles on the host file
// (st_dev, st_ino), or -1 when none has it open.
int files_open_fd(uint64_t dev, uint64_t ino);
// The host descriptor of a handle open for reading only on drive under the
// path whose components below the root are names, exactly as on disk, on
// the medium whose root is medium_root ("" for a drive other than a
// diskette); -1 when there is none. A call on that path made while the file
// is open takes the file the open found (see query_all_eas).
int files_fd_opened_as(uint16_t drive, const std::vector<std::string>& names, const std::string& medium_root);
// A file's size and modification time as they were when it was opened.
struct OpenStamp {
    uint64_t size;
    struct timespec mtime;
};
// The stamp of the host file dev/ino taken when it was last opened for
// reading (still open, or among those closed lately); false when there is none.
bool files_open_stamp(uint64_t dev, uint64_t ino, OpenStamp* stamp);
// Writes count bytes at the handle's position (as sys_write's work, also on the
// writer thread): fits the write to the medium, loops short host writes, turns
// ENOSPC into a short count. *written receives the bytes written.
uint16_t handle_write(uint16_t handle, const void* buffer, uint32_t count, uint32_t* written);
// The same at offset (a positional write that leaves the handle's position
// alone); offset -1 writes at the position.
uint16_t handle_write_at(uint16_t handle, int64_t offset, const void* buffer, uint32_t count, uint32_t* written);
// Hands a held tail (files.cpp) to the host before the operation op, unless
// op is one of the calls of a copy that the held bytes cannot matter to.
// Main thread, from the call's frame.
void files_settle_held(const char* op);
// Bytes held back for a file on the host file system fsid (statvfs's
// f_fsid): written as far as the program knows, not yet on the host.
uint64_t files_held_bytes(uint64_t fsid);
// Occupies a closed host descriptor 0, 1 or 2 with /dev/null and remembers it
// as closed; called first thing at start, before anything opens a file.
void files_guard_standard();
// Emulated path of a handle's file ("" for standard handles).
std::string handle_path(uint16_t handle);
// Drive number of a handle's file (0 for standard handles and unknown handles).
uint16_t handle_drive(uint16_t handle);
// True when handle is a host file on a fixed drive (no diskette, record,
// stream or whole drive), whose writes go to the host's page cache.
bool handle_on_fixed_file(uint16_t handle);
// True when handle is a whole-drive open; *drive receives its drive.
bool handle_whole_drive(uint16_t handle, uint16_t* drive);
// What a write to handle gets before any byte moves: 6 unknown handle, 5 not
// open for writing, 21 after an eject, 19 when its diskette has been
// write-protected since the open; 0 when the write may go ahead.
uint16_t handle_write_refusal(uint16_t handle);

// ---------------------------------------------------------------------------
// Processes (process.cpp).
// A harness that drives the command's procedures inside its own process (the
// fuzz targets) sets this to get control back where a run ends: sys_exit
// then calls it instead of ending the process, and it never returns (it
// throws).
extern void (*sys_exit_hook)(uint16_t code);

// ---------------------------------------------------------------------------
// Message files (messages.cpp).
// Reads all of a message file; false when it cannot be read or is no regular
// file (it is opened without waiting, so a FIFO never holds the run).
bool message_file_read(const std::string& path, std::string* content);
// Finds message number in the content of a message file: the text of its
// first NUMBER TAB CLASS TAB TEXT line, escapes resolved.
bool message_file_find(const std::string& content, uint16_t number, std::string* text);

// ---------------------------------------------------------------------------
// Searches (find.cpp).
// Ends every open search.
void find_reset();
// Writes the count of the entries searches have named as ones a set cannot
// hold, if any, to standard error, and forgets them. Called as the program
// ends.
void find_report_passed_over();
// Wildcard match of name against pattern: '*' any run (dots too), '?' one
// character or, at the end of the pattern, none; a trailing ".*" also
// matches the end of the name, and a trailing "." a name without a dot.
bool wildcard_match(const std::string& pattern, const std::string& name);
// True when name holds '*' or '?'.
bool has_wildcards(const std::string& name);

// ---------------------------------------------------------------------------
// Asynchronous writes (async_write.cpp).
// Waits until no asynchronous write is outstanding on handle, or on any
// handle when handle is 0xFFFF (and then no writeback start either).
void async_write_drain(uint16_t handle);
// Waits until no writeback start handed to the writer is under way on
// handle: before its descriptor is closed.
void async_write_back_drain(uint16_t handle);
// Starts the host's writeback of len bytes of fd from from (the descriptor
// of handle), on the writer thread where a second processor can take it;
// the copy goes on meanwhile.
void async_start_write_back(uint16_t handle, int fd, off_t from, off_t len);
// Wakes a main-thread wait that sleeps (for a write or a semaphore) so that
// it looks again; the host signal handler calls it. Async-signal-safe.
void async_wake_main();

#endif
