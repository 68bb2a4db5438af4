// The platform's own state for a run: the machine in use as the machine
// sub-room read it, the caller's state record, whether this program was
// started by another veldar program, and which thread is the main one.
#include <cstdlib>
#include <thread>

#include <pwd.h>
#include <unistd.h>

#include "sys/host/host.h"

static MachineProfile profile;          // the machine in use
static SysState* state;                 // the caller's state record (last_result, restore_default_drive)
static bool child;                      // started by another veldar program: no faults, no trace
static std::thread::id main_thread_id;  // the thread that started the platform

void platform_begin(SysState* s, bool is_child) {
    state = s;
    state->last_result = 0;
    state->restore_default_drive = 0;
    main_thread_id = std::this_thread::get_id();
    child = is_child;
}

void platform_set_profile(const MachineProfile& p) {
    profile = p;
}

const MachineProfile& machine_profile() {
    return profile;
}
SysState* sys_state() {
    return state;
}
bool sys_is_child() {
    return child;
}

// True on the thread that started the platform; the faults and the trace
// apply there only.
bool sys_on_main_thread() {
    return std::this_thread::get_id() == main_thread_id;
}

// The home directory: HOME, else the password entry, else "/".
std::string home_directory() {
    const char* home = getenv("HOME");
    if (home && *home) return home;
    struct passwd* pw = getpwuid(getuid());
    if (pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return "/";
}
