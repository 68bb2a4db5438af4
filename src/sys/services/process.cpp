// Programs, process exit, sleeping, and the machine's identity.
//
// A program is looked up in the machine's programs directory and nowhere
// else, so neither the current directory nor PATH can put another program
// in its place. It runs with a minimal host environment: the machine
// profile, HOME and the locale, and the mark that tells its platform it is
// a child, so that the fault plan and the trace stay with the program the
// user started.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/services/services.h"

extern char** environ;

// Termination codes of sys_exec_program.
static constexpr uint16_t TERM_NORMAL = 0;  // the program ended by itself
static constexpr uint16_t TERM_TRAP = 2;    // a fault ended it
static constexpr uint16_t TERM_KILLED = 3;  // a signal to end it ended it
// How often a wait without a process descriptor looks at the child again.
static constexpr int CHILD_POLL_MS = 10;

static bool error_popups_on = true;  // hard-error pop-ups asked for; on this host they never prompt

// Copies name into the caller's fail-name buffer, cut to fit.
static void set_fail_name(char* fail_name, uint16_t fail_size, const std::string& name) {
    if (fail_name == nullptr || fail_size == 0) return;
    size_t n = name.size() < size_t(fail_size - 1) ? name.size() : size_t(fail_size - 1);
    memcpy(fail_name, name.data(), n);
    fail_name[n] = 0;
}

// True when path is a regular file the host will run.
static bool is_program(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Host path of program name in dir: an exact match first, then one that
// differs only in case (the path lookup's rule). A name with a drive or directory in it is never
// found: programs come from dir alone. "" when there is none.
static std::string find_program(const std::string& dir, const std::string& name) {
    if (dir.empty() || name.empty() || name == "." || name == "..") return "";
    if (name.find_first_of("/\\:") != std::string::npos) return "";
    std::string exact = dir + "/" + name;
    if (is_program(exact)) return exact;
    std::string found = dir_find_ci(dir, name, [&](const std::string& n) { return is_program(dir + "/" + n); });
    return found.empty() ? "" : dir + "/" + found;
}

// The host environment a program gets: VELDAR_MACHINE (made absolute when
// the platform knows the profile's full path, so a child that starts
// elsewhere still finds it), HOME, LANG and LC_*, and the child mark.
static std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; e++) {
        if (strncmp(*e, "HOME=", 5) == 0 || strncmp(*e, "LANG=", 5) == 0 || strncmp(*e, "LC_", 3) == 0)
            env.push_back(*e);
    }
    if (const char* machine = getenv("VELDAR_MACHINE")) {
        const std::string& file = machine_profile().file;
        env.push_back(std::string("VELDAR_MACHINE=") + (!file.empty() && file[0] == '/' ? file : machine));
    }
    env.push_back("VELDAR_PLATFORM_CHILD=1");
    return env;
}

// Waits for child pid to end, delivering signals meanwhile. True with its
// wait status in *status.
static bool wait_for_child(pid_t pid, int* status) {
    int pidfd = -1;
#ifdef SYS_pidfd_open
    pidfd = int(syscall(SYS_pidfd_open, pid, 0));
#endif
    bool ended = false;
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) {
            ended = true;
            break;
        }
        if (r < 0 && errno != EINTR) break;
        if (pidfd >= 0)
            wait_fd_or_signal(pidfd, POLLIN, -1);
        else
            wait_fd_or_signal(-1, 0, CHILD_POLL_MS);
    }
    if (pidfd >= 0) close(pidfd);
    return ended;
}

// Runs program synchronously. arguments is the block "NAME\0ARGS\0\0": ARGS
// reaches the program as one argument, unsplit (none when it is empty). The
// emulated environment block is empty by contract and not passed on. A
// program not found gives 2 with its name in fail_name; term_code and
// result_code receive how the program ended and its exit status (for a
// program a signal ended, the signal's number).
void sys_exec_program(char* fail_name, uint16_t fail_size, const char* arguments, const char* environment,
                      uint16_t* term_code, uint16_t* result_code, const char* program) {
    (void)environment;
    CallFrame call("exec_program");
    std::string name = program ? program : "";
    std::string arg_text;
    if (arguments != nullptr) arg_text = arguments + strlen(arguments) + 1;
    std::string args = name + " \"" + arg_text + "\"";
    if (term_code) *term_code = 0;
    if (result_code) *result_code = 0;
    set_fail_name(fail_name, fail_size, "");
    if (uint16_t code = call.fault("")) {
        set_fail_name(fail_name, fail_size, name);
        call.end(code, args);
        return;
    }

    std::string path = find_program(machine_profile().programs_dir, name);
    if (path.empty()) {
        set_fail_name(fail_name, fail_size, name);
        call.end(ERROR_FILE_NOT_FOUND, args);
        return;
    }

    console_restore();  // the program meets the terminal as the user set it
    std::vector<std::string> env = child_environment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(path.data());
    if (!arg_text.empty()) argv.push_back(arg_text.data());
    argv.push_back(nullptr);

    // The child starts with the host's default signal dispositions and an
    // open mask: the ignored SIGPIPE is this process's choice, not its.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int spawn_error = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (spawn_error != 0) {
        set_fail_name(fail_name, fail_size, name);
        uint16_t code = ERROR_CANNOT_START;
        if (spawn_error == ENOENT) code = ERROR_FILE_NOT_FOUND;
        if (spawn_error == EACCES || spawn_error == EPERM || spawn_error == ENOEXEC) code = ERROR_ACCESS_DENIED;
        if (spawn_error == ENOMEM) code = ERROR_NOT_ENOUGH_MEMORY;
        call.end(code, args);
        return;
    }

    int status = 0;
    if (!wait_for_child(pid, &status)) {
        call.end(ERROR_CANNOT_START, args);
        return;
    }
    uint16_t term = TERM_NORMAL, result = 0;
    if (WIFEXITED(status)) {
        result = uint16_t(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        bool asked_to_end = sig == SIGINT || sig == SIGQUIT || sig == SIGTERM || sig == SIGHUP || sig == SIGKILL;
        term = asked_to_end ? TERM_KILLED : TERM_TRAP;
        result = uint16_t(sig);
    }
    if (term_code) *term_code = term;
    if (result_code) *result_code = result;
    call.end(NO_ERROR, args + " " + std::to_string(term) + " " + std::to_string(result));
}

// Ends the process with code: no handler runs any more, the terminal is put
// back, hard-error pop-ups are switched on, and every thread ends with it.
// Either scope ends the process, since the command has only its one
// thread of its own.
void (*sys_exit_hook)(uint16_t code) = nullptr;

void sys_exit(uint16_t scope, uint16_t code) {
    if (sys_exit_hook) {
        fflush(nullptr);
        sys_exit_hook(code);
    }
    signals_hold_for_exit();
    find_report_passed_over();
    CallFrame call("exit");
    call.end(NO_ERROR, std::to_string(scope) + " " + std::to_string(code));
    error_popups_on = true;
    console_restore();
    fflush(nullptr);
    _exit(code & 0xFF);
}

// Sleeps for milliseconds; Ctrl+C and Ctrl+Break are delivered meanwhile,
// and a handler that returns does not cut the sleep short.
void sys_sleep(uint32_t milliseconds) {
    CallFrame call("sleep");
    std::string args = std::to_string(milliseconds);
    if (uint16_t code = call.fault("")) {
        call.end(code, args);
        return;
    }
    uint32_t left = milliseconds;
    do {
        uint32_t slice = left > 1000000 ? 1000000 : left;
        wait_fd_or_signal(-1, 0, int(slice));
        left -= slice;
    } while (left > 0);
    call.end(NO_ERROR, args);
}

// The version word of the machine: major in the high byte, minor in the low.
uint16_t sys_get_version() {
    CallFrame call("get_version");
    if (uint16_t code = call.fault("")) {
        call.end(code, "");
        return 0;
    }
    uint16_t version = machine_profile().version;
    call.end(NO_ERROR, std::to_string(version >> 8) + "." + std::to_string(version & 0xFF));
    return version;
}

// The processor mode the command runs in: always protected (1).
uint8_t sys_get_machine_mode() {
    CallFrame call("get_machine_mode");
    if (uint16_t code = call.fault("")) {
        call.end(code, "");
        return 0;
    }
    call.end(NO_ERROR, "1");
    return 1;
}

// Records whether hard-error pop-ups are wanted. On this host a drive error
// never prompts; it always comes back as a result code, so this changes
// nothing else.
void sys_set_error_popups(uint16_t on) {
    CallFrame call("set_error_popups");
    std::string args = on ? "on" : "off";
    if (uint16_t code = call.fault("")) {
        call.end(code, args);
        return;
    }
    error_popups_on = on != 0;
    call.end(NO_ERROR, args);
}
