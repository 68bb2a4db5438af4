// The machine sub-room of the platform, its top: reading the machine
// profile, starting every sub-room below for it, the fault plan and the
// trace. Nothing in src/sys includes this header but the machine's own files.
#ifndef VELDAR_SYS_MACHINE_MACHINE_H
#define VELDAR_SYS_MACHINE_MACHINE_H

#include <cstdint>
#include <string>

#include "sys/services/services.h"

// ---------------------------------------------------------------------------
// The machine profile (machine.cpp).
// Re-initialises every piece of platform state for the machine described by
// profile_path ("" or nullptr: the embedded default machine), as sys_start
// does for VELDAR_MACHINE. Lets one test program run many machines in turn.
void sys_start_with_profile(SysState* state, const char* profile_path, const char* program_path);
// Reads the profile at path into *out (drives, faults, paths made absolute).
// False with the one-line report "FILE:LINE: KEY: problem" in *error.
bool profile_parse(const std::string& path, MachineProfile* out, std::string* error);
// The embedded default machine for home directory home.
void profile_default(const std::string& home, MachineProfile* out);

// ---------------------------------------------------------------------------
// The fault plan and the trace (faults.cpp).
// Restarts the numbering, the fault counters, break= and eject=, and opens
// the trace afresh (not in a child). 0, or the errno of a trace file that
// cannot be opened.
int faults_reset();
// True when a fault-plan path pattern (case-insensitive, '*' for any run)
// matches an emulated path.
bool fault_path_match(const std::string& pattern, const std::string& path);
// Lends the plan and the trace to every call's frame: fills in their hooks.
void faults_lend(PlatformHooks* hooks);

#endif
