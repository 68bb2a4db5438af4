// Asynchronous writes and RAM semaphores.
//
// One writer thread of the platform carries out the asynchronous writes
// that are worth handing over (where the process can run on more than one
// processor, and the write is one that waits: see below), at most one at a
// time: a write issued while another is still under way waits for it
// first. The others are done on the issuing thread, completing as the
// writer's would. The writer does the work of sys_write (fitting the write to
// the medium, looping short host writes) and then completes the write as the
// caller was promised: the result code and the byte count go into the
// places given, and only after them is the semaphore cleared.
//
// Everything a write's outcome depends on is decided on the main thread when
// it is issued (the fault plan's write_async, write_done and short= lines,
// eject=, write protection), so the plan and the trace never run on the
// writer. The writer keeps every signal blocked: they belong to the main
// thread, whose waits deliver them.
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <sched.h>

#include <linux/futex.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sys/sys_internal.h"

namespace {

// The write handed to the writer.
struct Job {
    uint16_t handle;     // handle written to
    const void* buffer;  // the caller's bytes (they stay put until the semaphore clears)
    uint32_t count;      // bytes to write
    uint16_t done_code;  // result a write_done fault makes the completion store; 0 none
    SysSem* sem;         // cleared last
    uint16_t* result;    // receives the write's result code
    uint16_t* written;   // receives the bytes written
};

}  // namespace

// Where the writes go. A write to a file on a fixed drive goes to the host's
// page cache: it is work for a processor, not a wait. Handed to the writer,
// it would only move that work to a second processor and add a wake-up or
// a spin per block, for an overlap with the next block's read that gains
// little. So such a write is done on the issuing thread, at the moment it
// is issued, until one of them is seen to wait: it took longer than
// WAITED_NS and its thread slept in it (a slow medium, a host throttling its
// dirty pages, a network file system), not merely lost the processor to
// another program for a while, which a second thread would suffer as much.
// The writes after it go to the writer, which then overlaps them with the
// reads, until FAST_STREAK of them in a row went without such a wait. The
// writer also starts the host's writeback of a file written as a stream
// (async_start_write_back): work the copy need not wait for.
static const int64_t WAITED_NS = 200000;    // a write that took longer may have waited for something
static const int FAST_STREAK = 64;          // writes in a row without a wait that bring them back
static bool overlap;                        // main thread: data writes go to the writer
static int fast_streak;                     // main thread: writer's writes in a row without a wait
static long main_sleeps = -1;               // main thread: its voluntary switches when last asked, -1 not yet
static std::atomic<int> writer_waited{-1};  // the writer's last write waited (1) or not (0); -1 none yet

// The times the calling thread has given up its processor to wait, -1
// when the host cannot say.
static long voluntary_switches() {
    struct rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : -1;
}

// True when a write that began at began and ended now waited: it took long,
// and the thread slept since sleeps_before (which then becomes the count now).
static bool waited(std::chrono::steady_clock::time_point began, long* sleeps_before) {
    if (std::chrono::steady_clock::now() - began <= std::chrono::nanoseconds(WAITED_NS)) return false;
    long now = voluntary_switches();
    bool slept = now < 0 || *sleeps_before < 0 || now > *sleeps_before;
    *sleeps_before = now;
    return slept;
}

// The hand-off between the main thread and the writer is three futex words.
// Where the two threads can run at once, each side first looks for what it
// waits for in a short spin that makes no system call, because the other
// side usually answers within microseconds (the main thread reading the
// next block, the writer writing the last one); only then does it sleep in
// the kernel, and the other side makes the wake-up call only when it knows
// a sleeper is there. Where the process has one processor, a spin only
// keeps the other side from running, and a hand-off costs two switches of
// the processor for nothing: the main thread then does the write itself,
// at the moment it is issued, and completes it as the writer would.
static Job job;                       // the outstanding write (written by main before posted, read by the writer after)
static std::atomic<uint32_t> posted;  // 1: job waits for the writer (the writer's futex word)
static std::atomic<uint32_t> busy;    // 1: a write is outstanding (posted or being written)
static std::atomic<uint32_t> main_word;   // bumped at every event a sleeping main-thread wait may be waiting for
static std::atomic<int> writer_sleeping;  // the writer sleeps on posted (or is about to)
static std::atomic<int> main_sleeping;    // the main thread sleeps on main_word (or is about to)
// A writeback start handed to the writer: the descriptor, the range and
// the handle it belongs to (a close of the handle waits for it).
static std::atomic<uint32_t> back_posted;  // 1: a writeback start waits for the writer or is under way
static int back_fd;
static off_t back_from, back_len;
static std::atomic<int> back_handle{-1};
static bool started;               // the writer thread runs
static std::thread::id writer_id;  // the writer thread's id
// How long either side spins before it sleeps, with a processor to spare.
// A spin outlasts the reading or writing of one block from and to the page
// cache, so a copy from and to it never sleeps between its blocks; a
// longer wait (the disk, a walk between files) sleeps, and a wake-up's few
// microseconds are small against it. Spinning longer only burns a second
// processor for the whole run.
static const int WRITER_SPIN_US = 50;        // the writer, between the blocks of one stream
static const uint32_t STREAM_WRITE = 65535;  // a write this large is a block with more to follow
static const int WAIT_SPIN_US = 50;          // a main-thread wait, before it sleeps
static const int TIMED_SPIN_US = 20;   // a wait with a time-out: at least this, beyond it only within the time-out
static std::atomic<int> may_spin{-1};  // 1 where the threads can run at once, 0 on one processor; -1 not asked yet
// A sleeping main-thread wait looks again at least this often, so that a
// condition changed by a signal handler's own code is seen.
static const int SLEEP_SLICE_MS = 200;

static long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const struct timespec* timeout) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}

static inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// The processors this process may run on: those of its affinity mask,
// and no more than its control group's CPU quota allows (a container
// limited to one CPU has one, however many the machine has).
static int usable_processors() {
    cpu_set_t set;
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
    char line[512];
    std::string group;
    if (FILE* f = fopen("/proc/self/cgroup", "re")) {
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "0::", 3) == 0) group = std::string(line + 3, strcspn(line + 3, "\n"));
        fclose(f);
    }
    if (group.empty() || group.find("..") != std::string::npos) return n;
    if (FILE* f = fopen(("/sys/fs/cgroup" + group + "/cpu.max").c_str(), "re")) {
        long long quota = 0, period = 0;
        if (fscanf(f, "%lld %lld", &quota, &period) == 2 && quota > 0 && period > 0)
            n = int(std::min<long long>(n, std::max<long long>(1, (quota + period - 1) / period)));
        fclose(f);
    }
    return n;
}

// True when the main thread and the writer can run at the same time.
static bool two_at_once() {
    int known = may_spin.load(std::memory_order_relaxed);
    if (known < 0) {
        known = usable_processors() > 1 ? 1 : 0;
        may_spin.store(known, std::memory_order_relaxed);
    }
    return known != 0;
}

// Spins without system calls until done() or spin_us have passed (none on
// one processor). The clock is read through the vDSO, and only every few
// rounds.
template <typename Done>
static bool spin_for(Done done, int64_t spin_us) {
    if (!two_at_once()) return done();
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us);
    for (;;) {
        for (int i = 0; i < 64; i++) {
            if (done()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
    }
}

void async_wake_main() {
    main_word.fetch_add(1, std::memory_order_seq_cst);
    futex(&main_word, FUTEX_WAKE, INT32_MAX, nullptr);
}

// Main-thread wait until done(), delivering signals meanwhile; with
// timeout_ms >= 0, false once that has passed. The sleeper announces itself
// and reads main_word before it looks at done() a last time; whoever makes
// done() true does so before it looks at main_sleeping, and then bumps
// main_word: either the sleeper sees done(), or its futex wait finds the
// word changed and returns at once.
template <typename Done>
static bool main_wait(Done done, int32_t timeout_ms, int64_t spin_us) {
    if (spin_for(done, spin_us)) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        signals_deliver_pending();
        int64_t slice_ns = int64_t(SLEEP_SLICE_MS) * 1000000;
        if (timeout_ms >= 0) {
            int64_t left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) return done();
            slice_ns = std::min(slice_ns, left);
        }
        main_sleeping.fetch_add(1, std::memory_order_seq_cst);
        uint32_t seen = main_word.load(std::memory_order_seq_cst);
        if (done()) {
            main_sleeping.fetch_sub(1, std::memory_order_seq_cst);
            return true;
        }
        struct timespec slice = {time_t(slice_ns / 1000000000), long(slice_ns % 1000000000)};
        futex(&main_word, FUTEX_WAIT, seen, &slice);
        main_sleeping.fetch_sub(1, std::memory_order_seq_cst);
        if (done()) return true;
    }
}

// Carries out write j and completes it: the result and the count stored,
// then the semaphore cleared.
static void complete(const Job& j) {
    uint32_t n = 0;
    uint16_t code = j.done_code ? j.done_code : handle_write(j.handle, j.buffer, j.count, &n);
    *j.result = code;
    *j.written = uint16_t(n);
    j.sem->value.store(0, std::memory_order_seq_cst);
}

// The writer thread: one write at a time, for the life of the process.
// posted is the writer's futex word: set for a write (busy set first) and
// for a writeback start (back_posted set first), taken back by the writer
// before it looks at either, so one wake-up serves both and none is lost.
static void writer_loop() {
    uint32_t last_count = 0;  // bytes the last write was given
    for (;;) {
        // After a full block the next one usually follows within a few
        // microseconds: look for it a little while before going to sleep.
        // After a shorter write (a file's last) the next waits for the walk
        // to find and open another file, which a spin would only burn a
        // processor for.
        auto is_posted = [] { return posted.load(std::memory_order_acquire) != 0; };
        if (!spin_for(is_posted, last_count >= STREAM_WRITE ? WRITER_SPIN_US : 0)) {
            while (!is_posted()) {
                writer_sleeping.store(1, std::memory_order_seq_cst);
                if (posted.load(std::memory_order_seq_cst) == 0) futex(&posted, FUTEX_WAIT, 0, nullptr);
                writer_sleeping.store(0, std::memory_order_relaxed);
            }
        }
        posted.exchange(0, std::memory_order_seq_cst);
        last_count = 0;
        // busy stays set until the write below is complete, so set here it
        // is a write not yet taken.
        if (busy.load(std::memory_order_seq_cst)) {
            Job j = job;
            last_count = j.count;
            // The writer sleeps between writes: its count is taken afresh
            // before each one.
            long sleeps = voluntary_switches();
            auto began = std::chrono::steady_clock::now();
            complete(j);
            writer_waited.store(waited(began, &sleeps) ? 1 : 0, std::memory_order_relaxed);
            busy.store(0, std::memory_order_seq_cst);
            // A wait still spinning sees the semaphore clear by itself; only
            // one that sleeps needs the wake-up call.
            if (main_sleeping.load(std::memory_order_seq_cst) > 0) async_wake_main();
        }
        if (back_posted.load(std::memory_order_seq_cst)) {
            sync_file_range(back_fd, back_from, back_len, SYNC_FILE_RANGE_WRITE);
            back_handle.store(-1, std::memory_order_relaxed);
            back_posted.store(0, std::memory_order_seq_cst);
            if (main_sleeping.load(std::memory_order_seq_cst) > 0) async_wake_main();
        }
    }
}

// Starts the writer with every signal blocked in it.
static void start_writer() {
    if (started) return;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread t(writer_loop);
    writer_id = t.get_id();
    t.detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    started = true;
}

// Waits until no write is outstanding (on handle, or on any handle when
// handle is 0xFFFF), and with back also until no writeback start of that
// handle is.
static void drain(uint16_t handle, bool back) {
    if (!started || std::this_thread::get_id() == writer_id) return;
    // job.handle and back_handle are written only by this thread, and only
    // while nothing is outstanding in their slot.
    auto write_done = [&] {
        return busy.load(std::memory_order_acquire) == 0 || (handle != 0xFFFF && job.handle != handle);
    };
    auto back_done = [&] {
        return !back || back_posted.load(std::memory_order_acquire) == 0 ||
               (handle != 0xFFFF && back_handle.load(std::memory_order_relaxed) != int(handle));
    };
    if (write_done() && back_done()) return;
    main_wait([&] { return write_done() && back_done(); }, -1, WAIT_SPIN_US);
}

// A writeback start must not outlive the descriptor it was given: a close
// waits for it, and so does the wait for every handle before a reset. Other
// calls on the handle need not: the host's writeback of bytes already
// written orders nothing.
void async_write_drain(uint16_t handle) {
    drain(handle, handle == 0xFFFF);
}

void async_write_back_drain(uint16_t handle) {
    drain(handle, true);
}

void async_start_write_back(uint16_t handle, int fd, off_t from, off_t len) {
    const bool writer = started && std::this_thread::get_id() == writer_id;
    if (writer || !two_at_once() || back_posted.load(std::memory_order_acquire)) {
        // On the writer already, or with no second processor to give it to,
        // or with the last one still under way: here and now.
        sync_file_range(fd, from, len, SYNC_FILE_RANGE_WRITE);
        return;
    }
    start_writer();
    back_fd = fd;
    back_from = from;
    back_len = len;
    back_handle.store(handle, std::memory_order_relaxed);
    back_posted.store(1, std::memory_order_seq_cst);
    posted.store(1, std::memory_order_seq_cst);
    if (writer_sleeping.load(std::memory_order_seq_cst)) futex(&posted, FUTEX_WAKE, 1, nullptr);
}

// True when the write about to be issued goes to the writer. Called with no
// write outstanding, so the writer's account of the last one is complete.
// A diskette (a folder or an image in the bay) and anything else that is
// no file on a fixed drive keeps the writer for every write: that is where
// a write is a wait of the medium's.
static bool hand_to_writer(uint16_t handle) {
    if (!two_at_once()) return false;
    if (!handle_on_fixed_file(handle)) return true;
    int last = writer_waited.exchange(-1, std::memory_order_relaxed);
    if (overlap && last >= 0) {
        fast_streak = last ? 0 : fast_streak + 1;
        if (fast_streak >= FAST_STREAK) {
            overlap = false;
            main_sleeps = voluntary_switches();
        }
    }
    return overlap;
}

void sys_write_async(uint16_t handle, SysSem* sem, uint16_t* result, const void* buffer, uint16_t count,
                     uint16_t* written) {
    CallFrame call("write_async");
    // The handle's path is for the fault plan and the trace alone.
    bool traced = call.traced();
    bool planned = call.planned() || call.planned_as("write_done");
    std::string path = traced || planned ? handle_path(handle) : std::string();
    std::string args = traced ? std::to_string(handle) + (path.empty() ? "" : " " + path) + " " + std::to_string(count)
                              : std::string();
    // Every call counts against each kind of line, issued or not.
    uint16_t code = call.fault(path);
    uint16_t done_code = call.fault_as("write_done", path);
    uint32_t allowed = call.allowed(path, count);
    if (!code && (!sem || !result || !written || (!buffer && count))) code = ERROR_INVALID_PARAMETER;
    if (!code) code = handle_write_refusal(handle);
    if (code) {
        // No write was issued, so no completion will clear the semaphore the
        // caller set: clear it here, or every later wait on it would hang.
        if (sem) sem->value.store(0, std::memory_order_release);
        call.end(code, args);
        return;
    }
    drain(0xFFFF, false);
    call_note_drive_write(handle_drive(handle));
    if (!hand_to_writer(handle)) {
        // The write is done here, and completes as the writer's would. With
        // one processor the writer could only run while this thread waits;
        // with two, one that is seen to wait sends the next ones there.
        const bool judged = two_at_once() && handle_on_fixed_file(handle);
        if (judged && main_sleeps < 0) main_sleeps = voluntary_switches();
        auto began = std::chrono::steady_clock::now();
        complete({handle, buffer, allowed, done_code, sem, result, written});
        if (judged && waited(began, &main_sleeps)) {
            overlap = true;
            fast_streak = 0;
        }
        call.end(NO_ERROR, traced && done_code ? args + " done=" + std::to_string(done_code) : args);
        return;
    }
    start_writer();
    job = {handle, buffer, allowed, done_code, sem, result, written};
    busy.store(1, std::memory_order_seq_cst);
    posted.store(1, std::memory_order_seq_cst);
    if (writer_sleeping.load(std::memory_order_seq_cst)) futex(&posted, FUTEX_WAKE, 1, nullptr);
    call.end(NO_ERROR, traced && done_code ? args + " done=" + std::to_string(done_code) : args);
}

// Sets (1) or clears (0) a semaphore as the call op.
static void sem_store(const char* op, SysSem* sem, uint32_t value) {
    CallFrame call(op);
    if (uint16_t f = call.fault("")) {
        call.end(f, "");
        return;
    }
    if (!sem) {
        call.end(ERROR_INVALID_PARAMETER, "");
        return;
    }
    sem->value.store(value, std::memory_order_release);
    call.end(NO_ERROR, "");
}

void sys_sem_set(SysSem* sem) {
    sem_store("sem_set", sem, 1);
}

void sys_sem_clear(SysSem* sem) {
    sem_store("sem_clear", sem, 0);
}

void sys_sem_wait(SysSem* sem, int32_t timeout_ms) {
    CallFrame call("sem_wait");
    std::string args = call.traced() ? std::to_string(timeout_ms) : std::string();
    if (uint16_t f = call.fault("")) {
        call.end(f, args);
        return;
    }
    if (!sem) {
        call.end(ERROR_INVALID_PARAMETER, args);
        return;
    }
    auto clear = [sem] { return sem->value.load(std::memory_order_acquire) == 0; };
    int64_t spin_us = timeout_ms < 0
                          ? WAIT_SPIN_US
                          : std::min<int64_t>(WAIT_SPIN_US, std::max<int64_t>(TIMED_SPIN_US, timeout_ms * 1000ll));
    if (!main_wait(clear, timeout_ms, spin_us)) {
        call.end(ERROR_SEM_TIMEOUT, args);
        return;
    }
    call.end(NO_ERROR, args);
}
