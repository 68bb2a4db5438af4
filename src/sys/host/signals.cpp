// Ctrl+C and Ctrl+Break on the host.
//
// The host's SIGINT is Ctrl+C; SIGQUIT is Ctrl+Break, and so are SIGTERM and
// SIGHUP, since a backup told to stop by a hang-up or by a kill must take
// the same orderly way out as one stopped at the keyboard. The host handler
// does nothing but record the signal and wake the self-pipe: the registered
// handler runs later, on the main thread, at the start of the next platform
// call or from inside a blocking wait. That keeps the handler out of the
// middle of a host call and lets it use every platform operation.
//
// Before a handler is registered a signal ends the process at once, as it
// would on the emulated system; the host handler then restores the terminal
// and re-raises the host signal with its default action, so the parent sees
// an ordinary death by signal.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "sys/host/host.h"

namespace {

// Slots of the two emulated signals.
enum { SLOT_CTRL_C = 0, SLOT_CTRL_BREAK = 1, SLOT_COUNT = 2 };

static_assert(std::atomic<uint8_t>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

static std::atomic<uint8_t> slot_action[SLOT_COUNT];  // SIG_ACTION_ of each signal; read by the host handler
static SysBreakHandler slot_handler[SLOT_COUNT];      // registered handler of each signal
static std::atomic<unsigned> pending_slots;           // bit per slot: recorded, not yet delivered
static std::atomic<int> wake_read_fd{-1};             // self-pipe, read end (polled by blocking waits)
static std::atomic<int> wake_write_fd{-1};            // self-pipe, write end (written by the host handler)
static bool handler_running;                          // a registered handler is on the stack: hold others back
static bool held_for_exit;                            // the process is on its way out: deliver nothing more
static pthread_t main_thread;                         // the one thread handlers run on

// Slot of an emulated signal number, or -1.
static int slot_of_signal(uint16_t signal) {
    if (signal == SIG_CTRL_C) return SLOT_CTRL_C;
    if (signal == SIG_CTRL_BREAK) return SLOT_CTRL_BREAK;
    return -1;
}

// Ends the process the way host_signal would with its default action, after
// putting the terminal back. Async-signal-safe. Ctrl+Break maps to SIGQUIT,
// whose default also writes a core image: a user who stops a backup asked
// for no such file, so the core limit is dropped to zero first.
[[noreturn]] static void die_by_host_signal(int host_signal) {
    if (platform_hooks().restore_console) platform_hooks().restore_console();
    if (host_signal == SIGQUIT) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(host_signal, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, host_signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(host_signal);
    _exit(128 + host_signal);
}

// Pokes the self-pipe so that a blocking wait wakes up. Async-signal-safe; a
// full pipe already holds a wake-up, so a failed write loses nothing.
static void poke_wake_pipe() {
    int fd = wake_write_fd.load();
    if (fd < 0) return;
    char byte = 1;
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
}

// Empties the self-pipe; the wake-ups it held are answered by the caller
// looking at pending_slots afterwards.
static void drain_wake_pipe() {
    int fd = wake_read_fd.load();
    if (fd < 0) return;
    char sink[64];
    while (read(fd, sink, sizeof sink) > 0) {
    }
}

// Records slot as pending, or ends the process when its action is the
// default, or drops it when it is ignored. host_signal is the host signal to
// die by. Async-signal-safe.
static void record_signal(int slot, int host_signal) {
    uint8_t action = slot_action[slot].load();
    if (action == SIG_ACTION_DEFAULT) die_by_host_signal(host_signal);
    if (action != SIG_ACTION_HANDLER) return;
    pending_slots.fetch_or(1u << slot);
    poke_wake_pipe();
    if (platform_hooks().wake_main) platform_hooks().wake_main();
}

// The host handler of SIGINT, SIGQUIT, SIGTERM and SIGHUP.
static void on_host_signal(int host_signal) {
    int saved_errno = errno;
    record_signal(host_signal == SIGINT ? SLOT_CTRL_C : SLOT_CTRL_BREAK, host_signal);
    errno = saved_errno;
}

// Moves fd above the standard handles and makes it close on exec and
// non-blocking. A process started with handle 0, 1 or 2 closed would
// otherwise get its self-pipe there, and output meant for the user would
// land in the pipe. Returns the new descriptor, or -1.
static int settle_pipe_end(int fd) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    if (moved < 0) return -1;
    fcntl(moved, F_SETFL, fcntl(moved, F_GETFL) | O_NONBLOCK);
    return moved;
}

// Installs the host handlers and resets every emulated signal to its
// default action. Called by platform start-up on the main thread, and again
// when the platform is started afresh: the self-pipe is made once.
void signals_install_host_handlers() {
    main_thread = pthread_self();
    for (int slot = 0; slot < SLOT_COUNT; slot++) {
        slot_action[slot].store(SIG_ACTION_DEFAULT);
        slot_handler[slot] = nullptr;
    }
    pending_slots.store(0);
    handler_running = false;
    held_for_exit = false;

    if (wake_read_fd.load() < 0) {
        int fds[2];
        if (pipe(fds) == 0) {
            int read_end = settle_pipe_end(fds[0]);
            int write_end = settle_pipe_end(fds[1]);
            if (read_end >= 0 && write_end >= 0) {
                wake_read_fd.store(read_end);
                wake_write_fd.store(write_end);
            } else {
                if (read_end >= 0) close(read_end);
                if (write_end >= 0) close(write_end);
            }
        }
    }

    // SA_RESTART: a host call that a signal interrupts carries on; the wake
    // comes through the self-pipe, which every blocking wait polls.
    struct sigaction act = {};
    act.sa_handler = on_host_signal;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, SIGINT);
    sigaddset(&act.sa_mask, SIGQUIT);
    sigaddset(&act.sa_mask, SIGTERM);
    sigaddset(&act.sa_mask, SIGHUP);
    sigaction(SIGINT, &act, nullptr);
    sigaction(SIGQUIT, &act, nullptr);
    sigaction(SIGTERM, &act, nullptr);
    sigaction(SIGHUP, &act, nullptr);

    // A closed output must show up as a failed write, not end the process.
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
}

// True when handlers may run here and now.
static bool may_deliver() {
    return !handler_running && !held_for_exit && pthread_equal(pthread_self(), main_thread);
}

// Runs the registered handler of every pending signal, Ctrl+C first, on the
// main thread. A handler that ends the run never returns; one that returns
// lets the next pending signal through. While a handler runs, signals that
// arrive stay pending. The terminal is put back before a handler runs, so
// what it shows and asks meets the terminal as the user left it.
void signals_deliver_pending() {
    if (!may_deliver()) return;
    if (pending_slots.load() == 0) return;
    drain_wake_pipe();
    for (;;) {
        unsigned bits = pending_slots.load();
        if (bits == 0) return;
        int slot = (bits & (1u << SLOT_CTRL_C)) ? SLOT_CTRL_C : SLOT_CTRL_BREAK;
        pending_slots.fetch_and(~(1u << slot));
        SysBreakHandler handler = slot_handler[slot];
        if (slot_action[slot].load() != SIG_ACTION_HANDLER || handler == nullptr) continue;
        if (platform_hooks().restore_console) platform_hooks().restore_console();
        handler_running = true;
        handler();
        handler_running = false;
    }
}

// Makes signal pending as if the keyboard had produced it: with the default
// action the process ends at once, ignored signals are dropped.
void signals_raise(uint16_t signal) {
    int slot = slot_of_signal(signal);
    if (slot < 0) return;
    record_signal(slot, slot == SLOT_CTRL_C ? SIGINT : SIGQUIT);
}

// From now on no handler runs: the process is ending through its own exit.
void signals_hold_for_exit() {
    held_for_exit = true;
}

// Nanoseconds on the monotonic clock.
static int64_t monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Waits until fd is ready for events, or timeout_ms have passed (-1: no
// limit), delivering signals that arrive meanwhile on the main thread. A
// handler that returns does not end the wait early. fd -1 only sleeps.
// Returns true when fd is ready (an error or hang-up on fd counts as ready,
// so that the caller's next host call reports it), false on time-out.
bool wait_fd_or_signal(int fd, short events, int timeout_ms) {
    int64_t deadline = timeout_ms >= 0 ? monotonic_ns() + int64_t(timeout_ms) * 1000000 : -1;
    for (;;) {
        bool deliver = may_deliver();
        if (deliver && pending_slots.load() != 0) {
            signals_deliver_pending();
            continue;
        }
        struct pollfd fds[2];
        nfds_t count = 0;
        if (fd >= 0) fds[count++] = {fd, events, 0};
        int wake_fd = wake_read_fd.load();
        nfds_t wake_index = count;
        if (deliver && wake_fd >= 0) fds[count++] = {wake_fd, POLLIN, 0};

        int wait_ms = -1;
        if (deadline >= 0) {
            // Rounded up: a wait never ends before its time.
            int64_t left = deadline - monotonic_ns();
            wait_ms = left > 0 ? int((left + 999999) / 1000000) : 0;
        }
        int ready = poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fd >= 0;
        }
        if (fd >= 0 && fds[0].revents != 0) return true;
        if (wake_index < count && fds[wake_index].revents != 0) {
            drain_wake_pipe();
            continue;
        }
        if (deadline >= 0 && monotonic_ns() >= deadline) return false;
    }
}

// Sets what signal does: SIG_ACTION_DEFAULT ends the process, _IGNORE drops
// it, _HANDLER calls handler on the main thread. Switching away from the
// handler forgets a press of that signal that has not been delivered yet.
void sys_set_break_handler(uint16_t signal, uint16_t action, SysBreakHandler handler) {
    CallFrame call("set_break_handler");
    std::string args = std::to_string(signal) + " " + std::to_string(action);
    if (uint16_t code = call.fault("")) {
        call.end(code, args);
        return;
    }
    int slot = slot_of_signal(signal);
    bool valid_action = action == SIG_ACTION_DEFAULT || action == SIG_ACTION_IGNORE ||
                        (action == SIG_ACTION_HANDLER && handler != nullptr);
    if (slot < 0 || !valid_action) {
        call.end(ERROR_INVALID_PARAMETER, args);
        return;
    }
    slot_handler[slot] = action == SIG_ACTION_HANDLER ? handler : nullptr;
    slot_action[slot].store(uint8_t(action));
    if (action != SIG_ACTION_HANDLER) pending_slots.fetch_and(~(1u << slot));
    call.end(NO_ERROR, args);
}
