// Asynchronous writes and RAM semaphores.
//
// One writer thread of the platform carries out the asynchronous writes
// (where the process can run on more than one processor), at most one at a
// time: a write issued while another is still under way waits
// for it first. The writer does the work of sys_write (fitting the write to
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
#include <sys/syscall.h>
#include <unistd.h>

#include "sys/fs/fs.h"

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
static bool started;                      // the writer thread runs
static std::thread::id writer_id;         // the writer thread's id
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
        Job j = job;
        posted.store(0, std::memory_order_relaxed);
        last_count = j.count;
        complete(j);
        busy.store(0, std::memory_order_seq_cst);
        // A wait still spinning sees the semaphore clear by itself; only one
        // that sleeps needs the wake-up call.
        if (main_sleeping.load(std::memory_order_seq_cst) > 0) async_wake_main();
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

void async_write_drain(uint16_t handle) {
    if (started && std::this_thread::get_id() == writer_id) return;
    // job.handle is written only by this thread, and only while no write is
    // outstanding.
    main_wait([&] { return busy.load(std::memory_order_acquire) == 0 || (handle != 0xFFFF && job.handle != handle); },
              -1, WAIT_SPIN_US);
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
    async_write_drain(0xFFFF);
    call_note_drive_write(handle_drive(handle));
    if (!two_at_once()) {
        // With one processor the writer could only run while this thread
        // waits: the write is done here, and completes as the writer's would.
        complete({handle, buffer, allowed, done_code, sem, result, written});
        call.end(NO_ERROR, traced && done_code ? args + " done=" + std::to_string(done_code) : args);
        return;
    }
    start_writer();
    job = {handle, buffer, allowed, done_code, sem, result, written};
    busy.store(1, std::memory_order_relaxed);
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
