// Asynchronous writes and RAM semaphores.
//
// One writer thread of the platform carries out the asynchronous writes, at
// most one at a time: a write issued while another is still under way waits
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
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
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

// Never destroyed: the writer thread waits on them for the life of the
// process, and destroying a condition variable that has a waiter blocks the
// exit of a program that returns from main.
static std::mutex& lock = *new std::mutex;                               // guards job, posted, busy
static std::condition_variable& changed = *new std::condition_variable;  // posted or busy changed
static Job job;                                                          // the outstanding write
static bool posted;                                                      // job waits for the writer
static bool busy;                      // a write is outstanding (posted or being written)
static bool started;                   // the writer thread runs
static std::thread::id writer_id;      // the writer thread's id
static int wake_fd = -1;               // eventfd the writer pokes after a completion that a sleeping wait needs
static std::atomic<bool> posted_flag;  // posted, readable without the lock
static std::atomic<int> sleepers;      // semaphore waits that sleep on wake_fd (or are about to)
// How long either side looks before it sleeps. A sleeping thread costs a
// wake-up of tens of microseconds, more than the write of a small file: the
// writer outlasts the gap between the files of a walk, a semaphore wait the
// write of a whole block.
static const int WRITER_SPIN_US = 500;  // the writer, between writes
static const int WAIT_SPIN_US = 500;    // a semaphore wait without a time-out, before it polls
static const int TIMED_SPIN_US = 100;   // a wait with a time-out: at least this, beyond it only within the time-out

// The writer thread: one write at a time, for the life of the process.
static void writer_loop() {
    for (;;) {
        // The next write of a copy usually follows within a fraction of a
        // millisecond: look for it a little while before going to sleep.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(WRITER_SPIN_US);
        while (!posted_flag.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [] { return posted; });
        posted_flag.store(false, std::memory_order_relaxed);
        Job j = job;
        posted = false;
        g.unlock();
        uint32_t n = 0;
        uint16_t code = j.done_code ? j.done_code : handle_write(j.handle, j.buffer, j.count, &n);
        *j.result = code;
        *j.written = uint16_t(n);
        j.sem->value.store(0, std::memory_order_seq_cst);
        g.lock();
        busy = false;
        changed.notify_all();
        g.unlock();
        // A wait still looking at the semaphore sees it clear by itself; only
        // one that sleeps needs the poke. The waiter counts itself before it
        // looks at the semaphore a last time, the writer clears the semaphore
        // before it looks at the count (both in one total order), so one of
        // the two always sees the other.
        if (sleepers.load(std::memory_order_seq_cst) > 0) {
            uint64_t one = 1;
            ssize_t r = write(wake_fd, &one, sizeof one);
            (void)r;  // a full counter already wakes the waiter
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

// The eventfd semaphore waits poll on.
static int wake_descriptor() {
    if (wake_fd < 0) wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return wake_fd;
}

void async_write_drain(uint16_t handle) {
    if (started && std::this_thread::get_id() == writer_id) return;
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [&] { return !busy || (handle != 0xFFFF && job.handle != handle); });
}

void sys_write_async(uint16_t handle, SysSem* sem, uint16_t* result, const void* buffer, uint16_t count,
                     uint16_t* written) {
    call_begin("write_async");
    std::string path = handle_path(handle);
    std::string args = std::to_string(handle) + (path.empty() ? "" : " " + path) + " " + std::to_string(count);
    // Every call counts against each kind of line, issued or not.
    uint16_t code = call_fault("write_async", path);
    uint16_t done_code = call_fault("write_done", path);
    uint32_t allowed = call_short("write_async", path, count);
    if (!code && (!sem || !result || !written || (!buffer && count))) code = ERROR_INVALID_PARAMETER;
    if (!code) code = handle_write_refusal(handle);
    if (!code && wake_descriptor() < 0) code = ERROR_NOT_ENOUGH_MEMORY;
    if (code) {
        // No write was issued, so no completion will clear the semaphore the
        // caller set: clear it here, or every later wait on it would hang.
        if (sem) sem->value.store(0, std::memory_order_release);
        call_end(code, args);
        return;
    }
    async_write_drain(0xFFFF);
    call_note_drive_write(handle_drive(handle));
    start_writer();
    {
        std::lock_guard<std::mutex> g(lock);
        job = {handle, buffer, allowed, done_code, sem, result, written};
        posted = true;
        posted_flag.store(true, std::memory_order_release);
        busy = true;
    }
    changed.notify_all();
    call_end(NO_ERROR, args + (done_code ? " done=" + std::to_string(done_code) : ""));
}

void sys_sem_set(SysSem* sem) {
    call_begin("sem_set");
    if (uint16_t f = call_fault("sem_set", "")) {
        call_end(f, "");
        return;
    }
    if (!sem) {
        call_end(ERROR_INVALID_PARAMETER, "");
        return;
    }
    sem->value.store(1, std::memory_order_release);
    call_end(NO_ERROR, "");
}

void sys_sem_clear(SysSem* sem) {
    call_begin("sem_clear");
    if (uint16_t f = call_fault("sem_clear", "")) {
        call_end(f, "");
        return;
    }
    if (!sem) {
        call_end(ERROR_INVALID_PARAMETER, "");
        return;
    }
    sem->value.store(0, std::memory_order_release);
    call_end(NO_ERROR, "");
}

void sys_sem_wait(SysSem* sem, int32_t timeout_ms) {
    call_begin("sem_wait");
    std::string args = std::to_string(timeout_ms);
    if (uint16_t f = call_fault("sem_wait", "")) {
        call_end(f, args);
        return;
    }
    if (!sem) {
        call_end(ERROR_INVALID_PARAMETER, args);
        return;
    }
    int fd = wake_descriptor();
    int64_t spin_us = timeout_ms < 0
                          ? WAIT_SPIN_US
                          : std::min<int64_t>(WAIT_SPIN_US, std::max<int64_t>(TIMED_SPIN_US, timeout_ms * 1000ll));
    auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us);
    while (sem->value.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < spin_until)
        std::this_thread::yield();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    while (sem->value.load(std::memory_order_acquire) != 0) {
        int slice = 200;  // also notices a semaphore that a signal handler cleared
        if (timeout_ms >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                call_end(121, args);  // the semaphore time-out
                return;
            }
            slice = int(std::min<int64_t>(slice, left.count()));
        }
        if (fd >= 0) {
            sleepers.fetch_add(1, std::memory_order_seq_cst);
            bool ready = sem->value.load(std::memory_order_seq_cst) == 0 || wait_fd_or_signal(fd, POLLIN, slice);
            sleepers.fetch_sub(1, std::memory_order_seq_cst);
            if (ready) {
                uint64_t n;
                ssize_t r = read(fd, &n, sizeof n);
                (void)r;  // nonblocking: nothing to read when the semaphore was seen clear first
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            signals_deliver_pending();
        }
    }
    call_end(NO_ERROR, args);
}
