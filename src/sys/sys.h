// The platform layer: every operating-system service the command uses.
//
// Convention: every sys_ operation stores its 16-bit result code in
// SysState::last_result right after the call (0 = success) and returns its
// primary output (a handle, a byte count, a drive number, an attribute word,
// a file position) as its value. Callers test last_result right after the
// call. Nothing above src/sys includes a host header; this file and the
// standard library are all they see.
#ifndef VELDAR_SYS_SYS_H
#define VELDAR_SYS_SYS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// The platform's own state, included at the head of RunState.
struct SysState {
    uint16_t last_result;           // result code of the most recent platform call; 0 = success
    uint8_t restore_default_drive;  // set by sys_query_current_disk on success and by
                                    // sys_set_restore_default_drive; clean-up re-selects the start drive
};

// Binds the state record, reads the machine profile (VELDAR_MACHINE, else the
// embedded default machine), opens the trace and loads the fault plan. A
// profile that cannot be read or parsed ends the process with one line on
// standard error naming file, line and key, exit code 4. program_path is
// argv[0]; it locates the programs directory and the message file.
void sys_start(SysState* state, const char* program_path);
// Starts the platform for a program that runs another veldar program and
// plays its operator: the same machine as sys_start, with its bound
// messages and message file, but no trace, no fault plan and no handlers of
// Ctrl+C and Ctrl+Break, which belong to the program it runs (the front end
// handles its own signals).
void sys_start_front_end(SysState* state, const char* program_path);
// Leaves result in last_result as a platform call would: for a caller that
// fails before it reaches the platform, or clears or puts back a result,
// and reports through last_result to callers that test it as they test a
// call's. Like a call's result, it is kept on the thread that started the
// platform only. No host call: it is neither traced nor failed by the fault
// plan.
void sys_set_last_result(uint16_t result);

// ---------------------------------------------------------------------------
// Result codes.
enum : uint16_t {
    NO_ERROR = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_TOO_MANY_OPEN_FILES = 4,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_DRIVE = 15,
    ERROR_CURRENT_DIRECTORY = 16,
    ERROR_NOT_SAME_DEVICE = 17,  // the entry lies on another file system than its medium
    ERROR_NO_MORE_FILES = 18,
    ERROR_WRITE_PROTECT = 19,
    ERROR_NOT_READY = 21,
    ERROR_NOT_DOS_DISK = 26,
    ERROR_WRITE_FAULT = 29,
    ERROR_READ_FAULT = 30,
    ERROR_SHARING_VIOLATION = 32,
    ERROR_LOCK_VIOLATION = 33,
    ERROR_HANDLE_DISK_FULL = 39,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_NETWORK_ACCESS_DENIED = 65,
    ERROR_FILE_EXISTS = 80,
    ERROR_CANNOT_MAKE = 82,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_CANNOT_START = 89,  // no process could be made for a program
    ERROR_DISK_FULL = 112,
    ERROR_BUFFER_OVERFLOW = 111,
    ERROR_SEM_TIMEOUT = 121,    // a semaphore wait ran out of time
    ERROR_INVALID_LEVEL = 124,  // an information level this platform does not know
    ERROR_BROKEN_PIPE = 109,    // the reader of a pipe has gone
    ERROR_INVALID_NAME = 123,
    ERROR_NEGATIVE_SEEK = 131,
    ERROR_SEEK_ON_DEVICE = 132,  // a terminal, pipe or whole drive has no position
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_MR_MSG_TOO_LONG = 316,
    ERROR_MR_MID_NOT_FOUND = 317,
    ERROR_INVALID_SIGNAL = 1000,
    ERROR_EOF_REDIRECTED = 1094,
};

// ---------------------------------------------------------------------------
// Encodings.

// File attribute bits.
enum : uint16_t {
    ATTR_READ_ONLY = 0x01,
    ATTR_HIDDEN = 0x02,
    ATTR_SYSTEM = 0x04,
    ATTR_VOLUME_LABEL = 0x08,
    ATTR_DIRECTORY = 0x10,
    ATTR_ARCHIVE = 0x20,
};

// Open actions of sys_open.
enum : uint16_t {
    OPEN_ACTION_OPEN_IF_EXISTS = 0x01,  // open it; fail when it does not exist
    OPEN_ACTION_REPLACE_IF_EXISTS = 0x02,
    OPEN_ACTION_CREATE_IF_NEW = 0x10,
    OPEN_EXISTING = 0x01,           // the open-existing form
    OPEN_CREATE_OR_REPLACE = 0x12,  // the create-or-replace form
};

// Open mode bits of sys_open.
enum : uint16_t {
    OPEN_ACCESS_READ = 0x0000,
    OPEN_ACCESS_WRITE = 0x0001,
    OPEN_ACCESS_READWRITE = 0x0002,
    OPEN_ACCESS_MASK = 0x0007,
    OPEN_SHARE_DENY_READWRITE = 0x0010,
    OPEN_SHARE_DENY_WRITE = 0x0020,
    OPEN_SHARE_DENY_READ = 0x0030,
    OPEN_SHARE_DENY_NONE = 0x0040,
    OPEN_SHARE_MASK = 0x0070,
    OPEN_NOINHERIT = 0x0080,
    OPEN_DASD = 0x8000,                   // the drive as a whole; the name is "X:"
    OPEN_MODE_SOURCE = 0x00A0,            // read, deny write, not inherited
    OPEN_MODE_LOG = 0x00A1,               // write, deny write, not inherited
    OPEN_MODE_NEW_DISK_FILE = 0x00A2,     // read-write, deny write, not inherited
    OPEN_MODE_REOPEN_DISK_FILE = 0x0092,  // read-write, deny read and write, not inherited
    OPEN_MODE_PROBE_SOURCE = 0x80C0,      // whole drive, read, deny none, not inherited
    OPEN_MODE_PROBE_TARGET = 0x80C2,      // whole drive, read-write, deny none, not inherited
};

// Seek origins.
// Drives are numbered 1 (A) to DRIVE_COUNT (Z); 0 stands for the default drive.
enum : uint16_t { DRIVE_COUNT = 26 };

enum : uint16_t { SEEK_FROM_START = 0, SEEK_FROM_CURRENT = 1, SEEK_FROM_END = 2 };

// Search attribute masks in use (hidden, system and directory entries are
// found only when their bit is in the mask).
enum : uint16_t {
    SEARCH_FILES = 0x06,        // files of a source directory
    SEARCH_ENTRIES = 0x16,      // the source argument, subdirectories
    SEARCH_MEDIUM_TEST = 0x17,  // target medium test
    // A flag beside the mask: the search hands out directories alone and
    // passes over every other name unread (no status, no attributes).
    SEARCH_ONLY_DIRECTORIES = 0x1000,
    SEARCH_SUBDIRS = SEARCH_ONLY_DIRECTORIES | SEARCH_ENTRIES,  // the subdirectories of /S
};
enum : uint16_t { SEARCH_NEW_HANDLE = 0xFFFF };

// Levels of sys_query_path_info and sys_query_fs_info.
enum : uint16_t {
    PATH_INFO_ALL_EAS = 4,     // buffer is an EaQueryBlock
    PATH_INFO_FULL_NAME = 5,   // buffer receives the canonical full name
    FS_INFO_ALLOCATION = 1,    // buffer is an FsAllocation
    FS_INFO_VOLUME_LABEL = 2,  // buffer is a VolumeLabelBlock
};

// Handle types of sys_query_handle_type (low byte; flag bits above it).
enum : uint16_t { HANDLE_TYPE_FILE = 0, HANDLE_TYPE_DEVICE = 1, HANDLE_TYPE_PIPE = 2 };

// Standard handles.
enum : uint16_t { STDIN_HANDLE = 0, STDOUT_HANDLE = 1, STDERR_HANDLE = 2 };

// Signals and actions of sys_set_break_handler.
enum : uint16_t { SIG_CTRL_C = 1, SIG_CTRL_BREAK = 4 };
enum : uint16_t { SIG_ACTION_DEFAULT = 0, SIG_ACTION_IGNORE = 1, SIG_ACTION_HANDLER = 2 };

// Key record status bit: a final character was received.
enum : uint8_t { KEY_STATUS_FINAL = 0x40 };

// Wait flag of sys_key_char_in.
enum : uint16_t {
    KEY_WAIT = 0,     // wait until a key is pressed
    KEY_NO_WAIT = 1,  // return at once; no key gives a record without KEY_STATUS_FINAL
};

// Scope of sys_exit.
enum : uint16_t { EXIT_THREAD = 0, EXIT_PROCESS = 1 };

// Semaphore time-out meaning "wait forever".
enum : int32_t { SEM_WAIT_FOREVER = -1 };

// ---------------------------------------------------------------------------
// Records passed through the layer (little-endian, packed byte by byte).
#pragma pack(push, 1)

// One directory entry as a search returns it: 279 bytes.
struct FoundEntry {
    uint16_t create_date;  // packed date: (year-1980)<<9 | month<<5 | day
    uint16_t create_time;  // packed time: hours<<11 | minutes<<5 | seconds/2
    uint16_t access_date;  // last-access date, packed
    uint16_t access_time;  // last-access time, packed
    uint16_t write_date;   // last-write date, packed
    uint16_t write_time;   // last-write time, packed
    uint32_t file_size;    // bytes; 0xFFFFFFFF for a file of 4 GiB or more
    uint32_t alloc_size;   // bytes allocated, rounded to the drive's cluster
    uint16_t attributes;   // ATTR_ bits
    uint8_t name_length;   // characters in name
    char name[256];        // NUL-terminated, as on disk
};
static_assert(sizeof(FoundEntry) == 279);

// The allocation record of sys_query_fs_info: 18 bytes.
struct FsAllocation {
    uint32_t fs_id;             // file-system identifier
    uint32_t sectors_per_unit;  // sectors per allocation unit
    uint32_t units;             // allocation units in all
    uint32_t available_units;   // free allocation units
    uint16_t bytes_per_sector;  // bytes per sector
};
static_assert(sizeof(FsAllocation) == 18);

// Volume label block: a length byte, then up to 11 label characters.
struct VolumeLabelBlock {
    uint8_t length;  // characters in label
    char label[11];  // not NUL-terminated
};
static_assert(sizeof(VolumeLabelBlock) == 12);

// Parameter block of an extended-attribute query: 12 bytes.
struct EaQueryBlock {
    uint32_t names;         // far address of a list of requested names; 0 = all
    uint32_t result;        // far address of the result list (its u32 size field first)
    uint32_t error_offset;  // filled by the platform when the query fails
};
static_assert(sizeof(EaQueryBlock) == 12);

// Country record of sys_get_country_info: 38 bytes.
struct CountryInfo {
    uint16_t country;           // country code
    uint16_t code_page;         // code page
    uint16_t date_format;       // 0 MDY, 1 DMY, 2 YMD
    char currency[5];           // currency symbol
    char thousands_sep[2];      // thousands separator
    char decimal_sep[2];        // decimal separator
    char date_sep[2];           // date separator text
    char time_sep[2];           // time separator text
    uint8_t currency_format;    // currency format flags
    uint8_t currency_decimals;  // digits after the decimal separator
    uint8_t time_format;        // 0 12-hour, 1 24-hour
    uint16_t reserved1[2];      // zero
    char data_sep[2];           // data-list separator
    uint8_t reserved2[10];      // zero
};
static_assert(sizeof(CountryInfo) == 38);

// Country selector of sys_get_country_info and the code-page queries.
struct CountryCode {
    uint16_t country;    // 0 = current
    uint16_t code_page;  // 0 = current
};

// Date and time of sys_get_date_time.
struct DateTime {
    uint8_t hours;       // 0..23
    uint8_t minutes;     // 0..59
    uint8_t seconds;     // 0..59
    uint8_t hundredths;  // 0..99
    uint8_t day;         // 1..31
    uint8_t month;       // 1..12
    uint16_t year;       // four digits
    int16_t timezone;    // minutes from UTC
    uint8_t weekday;     // 0 Sunday
};

// Key record of the keyboard reads.
struct KeyRecord {
    uint8_t ch;         // character code; CR for Enter
    uint8_t scan;       // scan code
    uint8_t status;     // KEY_STATUS_FINAL when a final character was received
    uint8_t nls_shift;  // national shift state
    uint16_t shift;     // shift-key state
    uint32_t time;      // milliseconds since start
};

#pragma pack(pop)

// A RAM semaphore: non-zero while owned (set).
struct SysSem {
    std::atomic<uint32_t> value;  // 0 clear, 1 set
};

// Handler of Ctrl+C and Ctrl+Break, called on the main thread.
typedef void (*SysBreakHandler)();

// ---------------------------------------------------------------------------
// Files and directories. Paths are emulated: "X:\DIR\NAME" (either
// separator), relative to the default drive and its current directory.
//
// Every operation is one platform call: it is numbered, may be failed by the
// fault plan (tested first, before any argument), stores its result code in
// SysState::last_result and leaves one trace line. Results are listed in the
// order they are tested. Names are looked up exactly first, then
// case-insensitively by the code page; the volume file of a diskette's root
// does not exist for any of them.

// Whether another process holds a file that deleting every file matching
// pattern (hidden and system ones included, as a search takes it) would
// meet: 32 with the first such file's name, as on disk, in name (size
// bytes), else 0, and 0 too where the directory cannot be listed (the
// deletes meet that themselves). Files this process has open are never
// named. It changes nothing and is neither traced nor failable, so the calls
// around it keep their numbers.
uint16_t sys_find_held_file(const char* pattern, char* name, uint16_t size);

// Opens or makes the file at path and returns its handle (0 on failure).
// action: OPEN_ACTION_ bits for an existing and a missing file; mode: access
// | share | OPEN_NOINHERIT, or OPEN_DASD for the drive "X:" as a whole (no
// descriptor: only sys_query_removable and sys_close take it). attribute is
// given to a file made or replaced (archive always, R set last); size is not
// used, a new file starts empty. Results: 87 null path, then 123/15/206 for a
// path that does not parse, 87 bad mode or action, 21/26 from the medium, 19
// when it would write on a write-protected or read-only medium, 3 parent
// missing, 5 the root, a directory or a special file, 80 exists and the
// action says fail, 2 missing and the action says fail, 4 no free handle, 5 a
// link leading off the drive, a file of 4 GiB or more, or writing a
// read-only file, 32 when a platform handle's sharing stands in the way (or
// replacing a file that is open), then the host's refusal, 5 when the name
// changed under the open, 32 when another program's lock or an open of the
// platform in another process refuses it (replacing included). The share
// mode is held as an open-file-description lock (deny write: a read lock;
// deny read or both: a write lock), and the access as a read lock on a byte
// of its own far past the data, for as long as the handle is open.
// The position starts at 0; a replaced file is truncated to 0. A handle
// opened for reading alone remembers the file's size and time
// (sys_query_file_changed).
uint16_t sys_open(const char* path, uint16_t action, uint16_t attribute, uint16_t mode, uint32_t size);
// Reads up to count bytes at the position into buffer and returns how many
// it read; the position moves on by as many. A file read short is at its
// end (0 at end of file); a terminal or pipe hands out what one line or one
// read gives, waiting for it while delivering Ctrl+C and Ctrl+Break (a
// terminal's LF reads as CR LF). Waits for the handle's asynchronous write
// first. Results: 6 unknown handle, 21 after an eject, 5 a whole-drive or
// write-only handle, 0 for count 0, 87 null buffer, 30 a host read error
// (the bytes read before it are counted), or another host refusal.
uint16_t sys_read(uint16_t handle, void* buffer, uint16_t count);
// Writes count bytes at the position and returns how many it wrote; the
// position moves on by as many. A medium that is full (the diskette's
// geometry, a fixed drive's capacity, the host's ENOSPC, 4 GiB - 1 bytes a
// file) takes what fits and the result is 0 with the shorter count: the
// caller tells a full disk by the count. Waits for the handle's
// asynchronous write first. Results: 6 unknown handle, 21 after an eject, 5
// a whole-drive or read-only handle, 19 when its diskette became
// write-protected since the open, 87 null buffer, 29 a host write error
// (the count says what got written before it). Counts as a write to the
// drive for eject=.
uint16_t sys_write(uint16_t handle, const void* buffer, uint16_t count);
// Issues one asynchronous write on the writer thread (at most one outstanding:
// it waits for the previous one first). On completion the platform stores
// the write's result in *result and its byte count in *written (a short
// count for a full medium, as sys_write), then clears *sem; the caller sets
// *sem before and waits on it. Results of the issue: 87 for a null sem,
// result, written or buffer, then sys_write's refusals (6, 21, 5, 19); a
// write that is not issued clears *sem itself. The write moves the handle's
// position; every other operation on the handle waits for it to complete.
void sys_write_async(uint16_t handle, SysSem* sem, uint16_t* result, const void* buffer, uint16_t count,
                     uint16_t* written);
// Moves the position of handle to distance from origin (SEEK_FROM_) and
// returns the new position (0 on failure, the position unchanged). Results:
// 6 unknown handle, 21 after an eject, 132 a whole drive, terminal or pipe,
// 1 unknown origin, 131 before the start, 87 beyond 4 GiB - 1. A position
// past the end is allowed; a write there fills the gap.
uint32_t sys_seek(uint16_t handle, uint16_t origin, int32_t distance);
// Writes count bytes at offset from the start of the file, leaving the
// handle's position where it was; the same result convention as sys_write
// (a short count for a full medium), and 132 for a terminal or pipe.
uint16_t sys_write_at(uint16_t handle, uint32_t offset, const void* buffer, uint16_t count);
// Commits what was written through handle, and the file's directory entry,
// to the medium (after its asynchronous write). Results: 6 unknown or
// whole-drive handle, 21 after an eject, 29 when the host cannot make the
// bytes or the entry last. A terminal or pipe has nothing to commit (0).
void sys_commit(uint16_t handle);
// Closes handle after its asynchronous write, releasing its locks and its
// share; the slot is free whatever the result. Results: 6 unknown handle,
// 21 after an eject (the handle is closed all the same), 29 when the host
// reports a write error at the close. A standard handle is forgotten but
// its descriptor stays open. The stamp of a file read is kept a while
// after the close for the archive bit.
void sys_close(uint16_t handle);
// Deletes the file at path. Results: 123/15/206 a path that does not parse,
// 21/26/19 from the medium, 3/2 missing, 5 a directory, the root or a
// special file, 32 a file one of the platform's handles has open (in this
// process or another) or a host program has locked, 17 a file
// on another file system than its medium, 5 a read-only file, or the
// host's refusal. A symbolic link is removed, never its target; the
// medium's counted free space grows by the file's clusters.
void sys_delete(const char* path);
// Makes the directory at path. Results: the path and medium results as
// sys_delete, 3 parent missing, 5 when something of that name exists (the
// root included) or it would be the volume file's name, or the host's
// refusal.
void sys_make_dir(const char* path);
// Makes path the current directory of its drive (not the default drive).
// Results: 3 for an empty path, the path and medium results as sys_delete
// (21 and 26, never 19), 3 when it is no directory, 5 when it cannot be
// searched. The names are kept as on disk.
void sys_change_dir(const char* path);
// Current directory of drive (1 = A, 0 = default) without drive and without
// leading backslash ("" for the root), into buffer of size bytes. Results:
// 15 no such drive, 87 null buffer, 111 when it does not fit with its NUL
// (the buffer is left alone). Needs no medium.
void sys_query_current_dir(uint16_t drive, char* buffer, uint16_t size);
// Host path of the bay of diskette drive (1 = A) into buffer of size bytes:
// the profile's path made absolute, the bay itself not resolved (it is the
// slot whose link an operator re-points). The embedded machine's bay folder
// is made, as on the drive's first use. Results: 87 null buffer, 15 no
// such drive, 50 a drive that is no diskette drive, 111 when it does not
// fit with its NUL. Needs no medium.
void sys_query_bay(uint16_t drive, char* buffer, uint16_t size);
// Default drive number (1 = A); on success also sets restore_default_drive.
uint16_t sys_query_current_disk();
// Makes drive (1 = A) the default drive; 15 when it does not exist. Needs
// no medium.
void sys_select_disk(uint16_t drive);
// Sets restore_default_drive, for a caller that has made other drives the
// default one in turn, so that the clean-up selects the start drive again.
// No host call and no result: last_result is left as it was, and it is
// neither traced nor failed by the fault plan.
void sys_set_restore_default_drive();
// Attributes (ATTR_ bits) of the file or directory at path; 0 on failure.
// Results: the path and medium results as sys_delete (21, 26), 3/2 missing
// (a special file counts as missing).
uint16_t sys_query_file_mode(const char* path);
// Sets R, H, S and A of the file or directory at path (D and the label bit
// are ignored). Results: the path results, 21/26/19 from the medium, 3/2
// missing, 5 when the host refuses, 50 when the file system keeps no
// extended attributes (R alone is then stored).
void sys_set_file_mode(const char* path, uint16_t attributes);
// PATH_INFO_FULL_NAME: canonical full name into buffer (260 bytes);
// PATH_INFO_ALL_EAS: buffer is an EaQueryBlock whose result list is filled.
void sys_query_path_info(const char* path, uint16_t level, void* buffer, uint16_t size);
// FS_INFO_ALLOCATION: the drive's FsAllocation (free space counted from the
// clusters the medium's files occupy, or the host's, capped to 32 bits);
// FS_INFO_VOLUME_LABEL: its VolumeLabelBlock (length 0 without a label).
// drive 0 is the default drive. Results: 87 null buffer, 15 no such drive,
// 21/26 from the medium, 111 a buffer too small for the level's record, 124
// an unknown level.
void sys_query_fs_info(uint16_t drive, uint16_t level, void* buffer, uint16_t size);
// Writes the label of block (its length byte, then up to 11 characters) to
// the diskette in drive, rewriting its volume file. Results: 87 a block
// that is null or longer than size or 11, 15 no such drive, 21/26/19 from
// the medium, 50 a fixed drive or a medium without a volume file, 123 a
// character volume_label_char_ok refuses, or a host write error.
void sys_set_volume_label(uint16_t drive, const VolumeLabelBlock* block, uint16_t size);
// True when byte c may stand in a volume label: not a control character
// (it would break the volume file's line), not one of * ? / \ | . , ; : + =
// < > [ ] " that a label has never been allowed to hold, and not '#' or ';',
// which the volume file would read as the start of a comment. The rule of
// sys_set_volume_label and sys_format_diskette; the formatter checks its
// /v: switch by it too. Makes no platform call.
bool volume_label_char_ok(uint8_t c);
// Searches: one entry per call. On failure the search is closed and the
// failure code (not the close's) stays in last_result.
// Starts a search of the directory of pattern (wildcards in the last
// component only) for entries that attribute_mask admits (H, S, D asked
// for; the volume label never appears), fills *entry with the first and
// returns the search handle (0 on failure). Entries come in the host's
// order; names a search could not give back as the same file are withheld
// (sys_query_withheld_names). Results: the path results, 87 null entry,
// 21/26 from the medium, 2 for the root itself, 3 wildcards or a missing
// directory on the way, 5 a directory that cannot be read, 2 (a name
// without wildcards) or 18 when nothing matches, 4 no free search.
uint16_t sys_find_first(const char* pattern, uint16_t attribute_mask, FoundEntry* entry);
// The next entry of a search into *entry. Results: 6 unknown handle, 87
// null entry, 21 after an eject, 18 when the search is done; on any failure
// the search is ended.
void sys_find_next(uint16_t search_handle, FoundEntry* entry);
// Ends a search; 6 for a handle that is not one.
void sys_find_close(uint16_t search_handle);
// Host names that searches have left out since the start because they would
// read as another path (each reported once on standard error): a run that
// met any has not backed up everything.
uint32_t sys_query_withheld_names();
// For a path on a fixed drive that was not found there (a pattern in its
// last component stands for its folder; when the host lacks the path too,
// its folder is taken): when the host holds that path read
// from its own root, writes a line to standard error that names the drive's
// folder and the drive, if any, that reaches the path, the help for a host
// path typed without its drive letter. Nothing otherwise; the result is 0.
void sys_hint_missing_path(const char* path);
// 1 when the file open as handle has changed size or modification time since
// it was opened, or had another size than expected_size when it was opened.
uint8_t sys_query_file_changed(uint16_t handle, uint32_t expected_size);
// 1 when path names the very file open as handle (the same host file,
// whatever name or case it is reached by).
uint8_t sys_query_same_file(uint16_t handle, const char* path);
// Answer of the removable-medium request on a whole-drive handle: 0 removable, 1 fixed.
// Results: 6 for a handle that is no whole-drive open (the answer is 1).
uint8_t sys_query_removable(uint16_t drive_handle);
// What formatting the diskette in a drive would erase, or what stopped it.
constexpr size_t HOST_PATH_SIZE = 4096;
struct DisketteSurvey {
    char host_path[HOST_PATH_SIZE];   // host directory of the medium in the bay ("" without one)
    uint32_t files;                   // files and symbolic links that formatting removes
    uint32_t directories;             // directories that formatting removes
    char stopped_at[HOST_PATH_SIZE];  // host path of an entry that cannot be removed ("" none)
    uint16_t size_kb;                 // the standard size (KB) an image or device has by its length; 0 none
};
// Fills *survey with what formatting drive's diskette would erase; the
// result is the refusal sys_format_diskette would give for the medium (87
// null survey, 15 no such drive, then the medium's). Changes nothing.
void sys_survey_diskette(uint16_t drive, DisketteSurvey* survey);
// Formats the diskette in drive: refuses a missing (21) or write-protected
// (19) diskette, a blank directory that holds anything (5), a host folder
// that is never a diskette (26), a diskette holding more than its size
// could (112), one with a file that another process has open (32, named in
// stopped_at) and one with a directory that cannot be removed, such as one
// on another file system (16); empties a formatted one, stopping at the
// first entry it cannot remove; writes the volume file with size_kb and
// label (may be ""; 123 for a character volume_label_char_ok refuses).
// survey, when given, receives what was found. The order: 15 no such drive,
// the medium's refusals (50 not a diskette drive, 21, 19, 5, 26), 87 a size
// without a geometry, 123 the label, what the survey finds (112, 32, 16), then
// the erasing (5 at an entry that cannot be removed, named in stopped_at)
// and the volume file's write.
void sys_format_diskette(uint16_t drive, uint16_t size_kb, const char* label, DisketteSurvey* survey = nullptr);

// ---------------------------------------------------------------------------
// Console and keyboard.
// HANDLE_TYPE_ of handle (a file, a character device, a pipe or socket);
// a file inside a diskette image is a file; 6 for an unknown handle or a
// whole drive, which has no descriptor (the answer is 0).
uint16_t sys_query_handle_type(uint16_t handle);
// Writes length bytes of text to handle (standard output or error), all of
// them: a short host write is continued, a terminal or pipe that is full is
// waited for. Before a message on a terminal the keys typed ahead are
// thrown away, so that no reply is taken from them; after sys_key_prepare
// the terminal stays in key mode while the text is written. Results: 6 unknown
// handle, then 109 when the reader of a pipe has gone, 112 a full disk, 29
// another write error (what went before it stays written).
void sys_put_message(uint16_t handle, const char* text, uint16_t length);
// One key from handle 0 into *key (never null); wait is KEY_WAIT or
// KEY_NO_WAIT. The terminal is read byte by byte without echo while it
// waits, Ctrl+C and Ctrl+Break being delivered; redirected input gives its
// bytes. With KEY_NO_WAIT and no key, at the end of input and on a hang-up
// *key has no KEY_STATUS_FINAL and the result is 0. Results: 6 no standard
// input, 30 a read error.
void sys_key_char_in(KeyRecord* key, uint16_t wait);
// Readies handle 0 for a reply read key by key, before the prompt that asks
// for it is written: a terminal goes into key mode now and stays in it
// through the next sys_put_message, so that a key typed the moment the
// prompt appears is neither echoed nor taken by the terminal for a line end
// or for flow control. Nothing on redirected input.
void sys_key_prepare();
// Throws away the keys typed ahead on a terminal; nothing on redirected input.
// Keys typed after a message just written on the terminal answer it and stay.
void sys_key_flush();
// Non-zero when a key is waiting (it is described in *key and left unread).
// 6 without standard input.
uint16_t sys_key_peek(KeyRecord* key);

// ---------------------------------------------------------------------------
// Messages. The bound table is data the command hands to the retrieval; it is
// searched before the message file.
// Results: 87 for a null table, or one without its "SYS" identifier or
// whose list of offsets reaches past size (no table is used then); records
// that reach past it are passed over. The table is not copied: it must
// outlive the retrievals.
void sys_set_bound_messages(const uint8_t* table, uint32_t size);
// Message number with %1..%9 replaced by inserts, into buffer (not
// NUL-terminated) and its length into *length: from the bound table, else
// from file_name (the message file of the profile, else beside the program
// or in its share directory, found case-insensitively). Results: 317 when
// neither holds the number or the file cannot be read (the buffer receives
// a report naming both), 316 when the text is cut to size.
void sys_get_message(const char* const* inserts, uint16_t insert_count, char* buffer, uint16_t size, uint16_t number,
                     const char* file_name, uint16_t* length);

// ---------------------------------------------------------------------------
// Country conventions and code pages.
// The country record of the profile's or the host locale's conventions into
// info (cut to size), its length into *length. 87 for a code page other
// than 0 (the current one), 437, 850 and 932; the country is the current one.
void sys_get_country_info(uint16_t size, const CountryCode* country, CountryInfo* info, uint16_t* length);
// The code page's lead-byte ranges (pairs, ended by 0 0) into ranges. 87
// for an unknown code page, 111 when they do not fit in size.
void sys_get_dbcs_ranges(uint16_t size, const CountryCode* country, uint8_t* ranges);
// Upper-cases length bytes of text in place by the code page, byte by byte.
// 87 for an unknown code page.
void sys_case_map(uint16_t length, const CountryCode* country, uint8_t* text);
// The local date and time now. Only the fault plan fails it.
void sys_get_date_time(DateTime* now);

// ---------------------------------------------------------------------------
// Memory segments: heap blocks numbered by 16-bit selectors (0 never handed out).
// A new zero-filled segment of size bytes (0 = 65536) and its selector; 0
// and 8 when no selector or no memory is left. flags are not used.
uint16_t sys_alloc_segment(uint16_t size, uint16_t flags);
// Gives a segment a new size (0 = 65536), keeping its bytes and its address
// range; 5 for an unknown selector.
void sys_realloc_segment(uint16_t size, uint16_t selector);
// Frees a segment; 0 for selector 0, 5 for an unknown one.
void sys_free_segment(uint16_t selector);
// Host address of offset 0 of a segment (nullptr for an unknown selector). Not a call of its own: no trace.
uint8_t* sys_segment_address(uint16_t selector);
// Far address: selector in the high word, offset in the low word.
inline uint32_t sys_far_address(uint16_t selector, uint16_t offset) {
    return (uint32_t(selector) << 16) | offset;
}

// ---------------------------------------------------------------------------
// Semaphores, time, processes, signals.
// Sets or clears a RAM semaphore; 87 for null.
void sys_sem_set(SysSem* sem);
void sys_sem_clear(SysSem* sem);
// Waits until sem is clear or timeout_ms passes (SEM_WAIT_FOREVER: no
// limit), delivering Ctrl+C and Ctrl+Break meanwhile. 87 for null, 121 on
// the time-out.
void sys_sem_wait(SysSem* sem, int32_t timeout_ms);
// Sleeps, delivering Ctrl+C and Ctrl+Break meanwhile.
void sys_sleep(uint32_t milliseconds);
// Runs program (looked up in the programs directory only) synchronously with
// the argument block "NAME\0ARGS\0\0". term_code and result_code receive the
// child's termination code (0 normal) and exit status. The child gets no
// emulated environment, the same machine, and no fault plan or trace; the
// call waits for it, delivering Ctrl+C and Ctrl+Break. Results: 2 when the
// programs directory has no such program (fail_name receives the name),
// then what starting it meets: 2, 5 (not runnable), 8, or 89.
void sys_exec_program(char* fail_name, uint16_t fail_size, const char* arguments, const char* environment,
                      uint16_t* term_code, uint16_t* result_code, const char* program);
// What Ctrl+C (SIG_CTRL_C) or Ctrl+Break (SIG_CTRL_BREAK) does: the
// default (the process ends), nothing, or handler, called on the main
// thread at the start of a platform call or in a wait. 87 for another
// signal, another action, or SIG_ACTION_HANDLER without a handler.
void sys_set_break_handler(uint16_t signal, uint16_t action, SysBreakHandler handler);
// Turns the hard-error pop-ups on or off; there are none on this host, so
// only the fault plan fails it.
void sys_set_error_popups(uint16_t on);
// Ends the process with code after restoring the console (traced first).
[[noreturn]] void sys_exit(uint16_t scope, uint16_t code);
// The version word of the profile: major << 8 | minor.
uint16_t sys_get_version();
// 1: protected mode.
uint8_t sys_get_machine_mode();

#endif
