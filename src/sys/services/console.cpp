// Console output, handle types and the keyboard.
//
// The keyboard is handle 0. When it is a terminal, key-by-key reads put it
// in non-canonical mode without echo until the reply is complete; the
// signal keys stay on, so Ctrl+C and Ctrl+\ still reach the signal
// machinery. A prompt whose reply is read key by key switches the terminal
// before its text is written (sys_key_prepare), since a person may type the
// moment it appears. The terminal's own settings come back on every way
// out: at Enter, at the end of input, before any other output is written,
// before a break handler runs, at process exit and when a signal ends the
// process.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "sys/services/services.h"

// How long a key peek waits for a key before it answers that none is there:
// callers peek in a loop, and an answer at once would spin the processor.
static constexpr int PEEK_WAIT_MS = 20;
// Scan code of the Enter key.
static constexpr uint8_t SCAN_ENTER = 0x1C;

static struct termios saved_termios;      // the terminal's settings before a key read changed them
static std::atomic<int> changed_tty{-1};  // descriptor whose settings are changed now, -1 none
static bool restore_registered;           // console_restore is registered to run at exit
static bool have_pushback;                // a key taken by a peek waits for the next key read
static uint8_t pushback_char;             // that key's character
static bool prompt_flushed;               // the last text went to the terminal and flushed type-ahead; no key since
static int cooked_pending;                // bytes the terminal took in before key mode, under its own settings
static bool prompt_keeps_key_mode;        // key mode was taken for the prompt the next sys_put_message writes

// Milliseconds on the monotonic clock.
static int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Milliseconds since the first key record was made: the record's time stamp.
static uint32_t key_time_ms() {
    static int64_t start = monotonic_ms();
    return uint32_t(monotonic_ms() - start);
}

// Puts the terminal back as it was before a key read changed it. Safe to
// call twice, from a signal handler and at exit: it only swaps an atomic
// and calls tcsetattr.
void console_restore() {
    int fd = changed_tty.exchange(-1);
    if (fd >= 0) tcsetattr(fd, TCSANOW, &saved_termios);
}

// Switches terminal fd to non-canonical input without echo, one byte at a
// time, keeping the signal keys. No other key is the terminal's to
// interpret: input translation (CR to LF and back, dropped CRs) and flow
// control (Ctrl+S, Ctrl+Q) are off too, so every key reaches the reply as
// typed and only Enter ends it. True when fd is a terminal (changed now or
// already); false for anything else, which is read as it is.
static bool enter_key_mode(int fd) {
    if (changed_tty.load() == fd) return true;
    struct termios current;
    if (tcgetattr(fd, &current) != 0) return false;
    if (!restore_registered) {
        atexit(console_restore);  // for ways out through exit()
        restore_registered = true;
    }
    saved_termios = current;
    changed_tty.store(fd);
    struct termios keys = current;
    keys.c_lflag &= ~tcflag_t(ICANON | ECHO);
    keys.c_lflag |= ISIG;
    keys.c_iflag &= ~tcflag_t(ICRNL | INLCR | IGNCR | IXON | IXOFF);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &keys);
    // Keys typed before the switch (Enter pressed as a prompt appeared) were
    // taken in under the terminal's own settings, which may have made CR of
    // Enter an LF: for them an LF still means Enter.
    int waiting = 0;
    cooked_pending = ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : 0;
    return true;
}

// The descriptor of the keyboard, handle 0, or -1.
static int keyboard_fd() {
    return handle_fd(STDIN_HANDLE);
}

// Fills key for character ch received as a final character.
static void describe_key(KeyRecord* key, uint8_t ch) {
    *key = KeyRecord{};
    key->ch = ch;
    key->scan = ch == '\r' ? SCAN_ENTER : 0;
    key->status = KEY_STATUS_FINAL;
    key->time = key_time_ms();
}

// Reads one byte from the keyboard fd (in key mode when it is a terminal).
// wait_ms -1 waits without limit. Returns 1 with *ch, 0 for end of input or
// a hung-up terminal, -2 when nothing came in time, or -1 with a result
// code in *code. A terminal in key mode gives CR for Enter by itself; from
// a pipe or a file a line ends in LF, which stands for Enter there, and so
// it does for keys a terminal took in before it was switched.
static int read_key_byte(int fd, int wait_ms, uint8_t* ch, uint16_t* code) {
    bool tty = enter_key_mode(fd);
    for (;;) {
        if (!wait_fd_or_signal(fd, POLLIN, wait_ms)) return -2;
        // A handler that ran during the wait put the terminal back; take it
        // again before the byte is read.
        if (tty) enter_key_mode(fd);
        // The read does not block: what the wait saw may be gone by now (a
        // Ctrl+C typed after it flushes the terminal's input), and then it is
        // the wait, which sees the signal, that must block, not the read.
        int flags = fcntl(fd, F_GETFL);
        bool unblocked = flags >= 0 && !(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
        uint8_t byte;
        ssize_t n = read(fd, &byte, 1);
        int read_errno = errno;
        if (unblocked) fcntl(fd, F_SETFL, flags);
        errno = read_errno;
        if (n == 1) {
            bool cooked = !tty || cooked_pending > 0;
            if (tty && cooked_pending > 0) cooked_pending--;
            *ch = cooked && byte == '\n' ? '\r' : byte;
            return 1;
        }
        if (n == 0) return 0;
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == EIO) return 0;  // the terminal hung up
        *code = errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_READ_FAULT;
        return -1;
    }
}

// Handle type: a terminal or other character device 1, a pipe or socket 2,
// anything else (a file) 0.
uint16_t sys_query_handle_type(uint16_t handle) {
    CallFrame call("query_handle_type");
    std::string args = std::to_string(handle);
    if (uint16_t code = call.fault("")) {
        call.end(code, args);
        return 0;
    }
    // A file inside a diskette image is a file like any other.
    if (handle_on_record(handle)) {
        call.end(NO_ERROR, args + " " + std::to_string(HANDLE_TYPE_FILE));
        return HANDLE_TYPE_FILE;
    }
    int fd = handle_fd(handle);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        call.end(ERROR_INVALID_HANDLE, args);
        return 0;
    }
    uint16_t type = HANDLE_TYPE_FILE;
    if (S_ISCHR(st.st_mode)) type = HANDLE_TYPE_DEVICE;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) type = HANDLE_TYPE_PIPE;
    call.end(NO_ERROR, args + " " + std::to_string(type));
    return type;
}

// Writes length bytes of text to handle in full. When the text goes to a
// terminal and the keyboard is one too, type-ahead is discarded first: the
// user now sees the text, and whatever is typed from here on answers it
// (see sys_key_flush). A terminal that sys_key_prepare switched for this
// text stays in key mode; any other text is written with the terminal's own
// settings.
void sys_put_message(uint16_t handle, const char* text, uint16_t length) {
    CallFrame call("put_message");
    std::string args = std::to_string(handle) + " " + std::to_string(length);
    bool keep_key_mode = prompt_keeps_key_mode;
    prompt_keeps_key_mode = false;
    prompt_flushed = false;
    if (uint16_t code = call.fault("")) {
        call.end(code, args);
        return;
    }
    int fd = handle_fd(handle);
    if (fd < 0) {
        call.end(ERROR_INVALID_HANDLE, args);
        return;
    }
    if (!keep_key_mode) console_restore();
    int keyboard = keyboard_fd();
    prompt_flushed = keyboard >= 0 && isatty(fd) && isatty(keyboard);
    if (prompt_flushed) {
        tcflush(keyboard, TCIFLUSH);
        have_pushback = false;
        cooked_pending = 0;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, text + done, length - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            wait_fd_or_signal(fd, POLLOUT, -1);
            continue;
        }
        uint16_t code = ERROR_WRITE_FAULT;
        if (n < 0 && errno == EBADF) code = ERROR_INVALID_HANDLE;
        if (n < 0 && errno == ENOSPC) code = ERROR_DISK_FULL;
        if (n < 0 && errno == EPIPE) code = ERROR_BROKEN_PIPE;
        call.end(code, args);
        return;
    }
    call.end(NO_ERROR, args);
}

// Reads one key from handle 0 into key. KEY_WAIT waits for it; KEY_NO_WAIT
// returns at once with a record without KEY_STATUS_FINAL when no key is
// there. Enter gives CR. End of input, or a terminal that hangs up, gives a
// record without KEY_STATUS_FINAL and result 0.
void sys_key_char_in(KeyRecord* key, uint16_t wait) {
    CallFrame call("key_char_in");
    std::string args = std::to_string(wait);
    *key = KeyRecord{};
    key->time = key_time_ms();
    if (uint16_t code = call.fault("")) {
        call.end(code, args);
        return;
    }
    prompt_flushed = false;
    if (have_pushback) {
        have_pushback = false;
        describe_key(key, pushback_char);
        call.end(NO_ERROR, args);
        return;
    }
    int fd = keyboard_fd();
    if (fd < 0) {
        call.end(ERROR_INVALID_HANDLE, args);
        return;
    }
    uint8_t ch = 0;
    uint16_t code = NO_ERROR;
    int got = read_key_byte(fd, wait == KEY_NO_WAIT ? 0 : -1, &ch, &code);
    if (got == 1) describe_key(key, ch);
    // Within a reply the terminal stays in key mode, so that keys typed
    // between two reads are neither echoed nor held for a line; Enter, the
    // end of input and every failure give it back.
    if (got != 1 || key->ch == '\r') console_restore();
    call.end(code, args + " " + std::to_string(key->ch) + " " + std::to_string(key->status));
}

// Switches a terminal on handle 0 to key mode ahead of the prompt written
// next; the flush at that prompt or the reply's own flush then discards what
// was typed before it, and every key typed after it reaches the reply as
// typed, unseen. Redirected input is left as it is.
void sys_key_prepare() {
    CallFrame call("key_prepare");
    if (uint16_t code = call.fault("")) {
        call.end(code, "");
        return;
    }
    int fd = keyboard_fd();
    if (fd >= 0 && enter_key_mode(fd)) prompt_keeps_key_mode = true;
    call.end(NO_ERROR, "");
}

// Discards type-ahead: a key a peek took and whatever the terminal holds.
// When the last text written appeared on the terminal, and so flushed as it
// appeared, and no key has been taken since, what came after it is an
// answer to it, not type-ahead, and stays, however long the flush was in
// coming.
void sys_key_flush() {
    CallFrame call("key_flush");
    if (uint16_t code = call.fault("")) {
        call.end(code, "");
        return;
    }
    have_pushback = false;
    bool just_prompted = prompt_flushed;
    prompt_flushed = false;
    int fd = keyboard_fd();
    if (fd >= 0 && !just_prompted) {
        tcflush(fd, TCIFLUSH);
        cooked_pending = 0;
    }
    call.end(NO_ERROR, "");
}

// Non-zero when a key is waiting; the key is described in key and left for
// the next key read. From a terminal the key is taken into the pushback;
// from a pipe or file the data stays where it is (an end of input counts as
// waiting, so that nobody waits for a key that cannot come).
uint16_t sys_key_peek(KeyRecord* key) {
    CallFrame call("key_peek");
    *key = KeyRecord{};
    if (uint16_t code = call.fault("")) {
        call.end(code, "");
        return 0;
    }
    prompt_flushed = false;
    if (have_pushback) {
        describe_key(key, pushback_char);
        call.end(NO_ERROR, "1");
        return 1;
    }
    int fd = keyboard_fd();
    if (fd < 0) {
        call.end(ERROR_INVALID_HANDLE, "");
        return 0;
    }
    uint16_t waiting = 0;
    uint16_t code = NO_ERROR;
    struct termios probe;
    if (tcgetattr(fd, &probe) == 0) {
        uint8_t ch = 0;
        int got = read_key_byte(fd, PEEK_WAIT_MS, &ch, &code);
        console_restore();
        if (got == 1) {
            have_pushback = true;
            pushback_char = ch;
            describe_key(key, pushback_char);
            waiting = 1;
        } else if (got == 0) {
            waiting = 1;  // hung up: the record carries no final character
        }
    } else if (wait_fd_or_signal(fd, POLLIN, PEEK_WAIT_MS)) {
        key->status = KEY_STATUS_FINAL;
        key->time = key_time_ms();
        waiting = 1;
    }
    call.end(code, std::to_string(waiting));
    return waiting;
}
