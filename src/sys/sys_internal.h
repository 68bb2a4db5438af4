// Shared knowledge of the platform layer's own files. Nothing outside src/sys
// includes this header.
#ifndef VELDAR_SYS_SYS_INTERNAL_H
#define VELDAR_SYS_SYS_INTERNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "sys/sys.h"

// ---------------------------------------------------------------------------
// The machine profile (machine.cpp).

enum DriveType { DRIVE_NONE = 0, DRIVE_FIXED, DRIVE_DISKETTE, DRIVE_NETWORK };

struct DriveConfig {
    DriveType type;          // DRIVE_NONE: the drive does not exist
    std::string host_path;   // fixed: root directory; diskette: the bay path (absolute)
    std::string current;     // fixed: current directory at start, emulated, without leading '\'
    bool has_capacity;       // capacity= given
    uint64_t capacity;       // bytes the drive behaves as having
    bool read_only;          // every write fails with 19
};

// One fail= or short= line of [faults].
struct FaultRule {
    bool is_short;           // short= (count BYTES) rather than fail= (code CODE)
    std::string op;          // operation name without sys_, lower case
    std::string path;        // pattern against the emulated full path; "*" for any
    uint32_t first;          // first matching call that is hit (1-based)
    uint32_t last;           // last one hit; UINT32_MAX for "N-" and "*"
    uint16_t value;          // result code (fail) or byte count (short)
    uint32_t seen;           // matching calls so far
};

struct MachineProfile {
    std::string file;                // profile path ("" for the embedded default machine)
    uint16_t version;                // version word: major << 8 | minor
    uint16_t default_drive;          // 1 = A
    std::string programs_dir;        // absolute
    std::string message_file;        // absolute; "" means the default lookup
    std::string trace_file;          // absolute; "" for none
    int date_order;                  // 0 MDY, 1 DMY, 2 YMD; -1 from the host locale
    std::string date_separator;      // one character; "" from the host locale
    std::string time_separator;      // one character; "" from the host locale
    uint16_t code_page;              // 437, 850, 932; 0 none
    DriveConfig drives[26];          // index 0 = A
    std::vector<FaultRule> faults;   // fail= and short= lines in order
    uint32_t break_at;               // break=N: Ctrl+Break before call N; 0 none
    char eject_drive;                // eject=X N: drive letter, 0 none
    uint32_t eject_after;            // ... after the Nth call that writes to it
};

const MachineProfile& machine_profile();
SysState* sys_state();
// True in a program started by another veldar program: fault plan and trace are off.
bool sys_is_child();

// ---------------------------------------------------------------------------
// Call bookkeeping (faults.cpp). Every sys_ operation runs
//     call_begin("open");  ... call_fault("open", emulated_full_path) ...
//     return call_end(result, args);
// call_begin numbers the call, applies break=N, and delivers pending
// Ctrl+C/Ctrl+Break to the registered handler (which may not return).
// call_fault returns the code a fail= line injects for this call (0 none);
// call_short returns the count a short= line allows (count when none).
// call_end stores result in last_result and writes the trace line
// "SEQ OP ARGS RESULT". Faults and trace apply only on the main thread.
void call_begin(const char* op);
uint16_t call_fault(const char* op, const std::string& emulated_path);
uint32_t call_short(const char* op, const std::string& emulated_path, uint32_t count);
uint16_t call_end(uint16_t result, const std::string& args);
// Notes a call that writes to drive (1 = A) for eject=; after the Nth the
// drive's medium is gone for the rest of the run.
void call_note_drive_write(uint16_t drive);
bool drive_ejected(uint16_t drive);

// ---------------------------------------------------------------------------
// Signals and blocking waits (signals.cpp).
void signals_install_host_handlers();
// Delivers a pending Ctrl+C / Ctrl+Break on the main thread: calls the
// registered handler, or ends the process when none is registered.
void signals_deliver_pending();
// Waits until fd is ready for events (poll bits) or timeout_ms passes (-1
// forever), delivering signals that arrive meanwhile. True when ready.
bool wait_fd_or_signal(int fd, short events, int timeout_ms);

// ---------------------------------------------------------------------------
// Console (console.cpp): puts the terminal back as it was; safe to call twice.
void console_restore();

// ---------------------------------------------------------------------------
// Handles (files.cpp): the host descriptor behind a handle (0, 1, 2 are the
// standard handles), or -1.
int handle_fd(uint16_t handle);

#endif
