// The child under a pseudo-terminal of its own, and the changer as its
// operator.
//
// The child's standard input and standard error are the terminal, so its
// console behaves as with a person at the keyboard: its prompts go there,
// the keys typed ahead are thrown away before each prompt, and Ctrl+C and
// Ctrl+Break typed there become its signals. Its standard output is a pipe,
// so the listing stays apart from the prompts; both are copied out byte for
// byte. The changer answers a prompt only after it has seen the whole of
// it, so its Enter always comes after the flush that the prompt's display
// made, and it answers each request once: a prompt that comes again for the
// same disk means the medium did not serve, and that is for the user.
#include "session.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "prompts.h"

extern char** environ;

namespace {

// What the end of the console output is kept for: enough for any prompt
// and what precedes it on its disk change.
constexpr size_t TAIL_KEEP = 8192;
// After the child has ended, how long output that a program it left behind
// keeps open may still come before the changer stops waiting for it.
constexpr int DRAIN_MS = 2000;

// A prompt the changer is answering: what was asked and the medium for it.
struct Change {
    Prompt prompt;       // the request
    unsigned disk;       // the medium's number (the last one in the stack for /A)
    std::string medium;  // its host path
};

// The state of one session.
struct Session {
    const SessionOptions* options;
    int master = -1;            // the terminal's controlling side
    int output = -1;            // the child's standard output, read end
    int signals = -1;           // signal descriptor
    pid_t child = -1;           // the program
    bool child_running = true;  // not yet reaped
    int child_status = 0;       // its wait status once ended
    pid_t hook = 0;             // the hook running now, 0 none
    bool changing = false;      // a prompt is being answered (hook running)
    Change change;              // that prompt
    bool answering = true;      // false once a hook failed
    Prompt last_handled{};      // the request answered last
    std::string tail;           // console output since the last prompt decided
    std::string to_child;       // bytes waiting to be typed into the terminal
    std::string held;           // the user's keys held back during a change
    bool keyboard = false;      // the changer's standard input is a terminal
    std::string lines;          // redirected input not yet handed to a prompt
    bool input_open = true;     // the changer's standard input has not ended
    bool unanswered = false;    // the output ends in a prompt left to the user
    bool end_given = false;     // the end of input has been typed for it
    struct termios keys = {};   // the terminal's settings (its special characters)
};

bool user_terminal_changed = false;  // the changer's own terminal is in raw mode
struct termios user_terminal;        // its settings before

void restore_user_terminal() {
    if (user_terminal_changed) tcsetattr(STDIN_FILENO, TCSAFLUSH, &user_terminal);
    user_terminal_changed = false;
}

// Writes all of text to fd; false when it cannot (the reader has gone).
bool write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n > 0) {
            text += n;
            length -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        return false;
    }
    return true;
}

void say(const std::string& line) {
    std::string text = "veldar-changer: " + line + "\n";
    write_all(STDERR_FILENO, text.data(), text.size());
}

std::string status_text(int status) {
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "ended with exit status " + std::to_string(WEXITSTATUS(status));
}

// Sends signal to the child's process group (the formatter it runs is in
// it, as at a terminal) and to the hook's.
void pass_signal(Session& s, int signal) {
    if (s.child_running && kill(-s.child, signal) != 0) kill(s.child, signal);
    if (s.hook > 0) kill(-s.hook, signal);
}

// The end of input, typed as a terminal user types it: at the start of a
// line the end-of-file key makes the read return nothing. Typed twice, so
// that a line the user left unfinished is handed over first.
void give_end_of_input(Session& s) {
    if (s.end_given) return;
    s.to_child.append(2, char(s.keys.c_cc[VEOF]));
    s.end_given = true;
}

// A prompt left to the user, when the user is redirected input: the next
// line answers it, as it would have answered the program reading that input
// itself (a terminal would throw away lines typed ahead of the prompt). At
// the end of the input, what is left and then the end itself.
void hand_a_line(Session& s) {
    size_t end = s.lines.find('\n');
    if (end == std::string::npos) {
        if (!s.input_open) {
            s.to_child += s.lines;
            s.lines.clear();
            give_end_of_input(s);
        }
        return;
    }
    std::string line = s.lines.substr(0, end);
    s.lines.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    s.to_child += line + '\r';
    s.unanswered = false;
}

// Enter, then whatever the user typed while the changer worked.
void answer(Session& s) {
    s.to_child += '\r';
    s.to_child += s.held;
    s.held.clear();
    s.changing = false;
}

// Puts the change's medium in the bay (made blank first when a backup asks
// for one that is not there yet) and answers. A medium that cannot be had
// leaves the drive empty: the program then meets no diskette and does what
// it does about that.
void finish_change(Session& s) {
    const SessionOptions& o = *s.options;
    const Change& c = s.change;
    std::string why;
    bool ready = true;
    if (!medium_present(c.medium)) {
        if (c.prompt.kind == PROMPT_NEXT_TARGET) {
            ready = make_blank_medium(o.stack, c.disk, &why);
            if (!ready) why = "cannot make a blank medium: " + why;
        } else {
            ready = false;
            why = c.medium + " is not in the media folder";
        }
    }
    if (ready) ready = insert_medium(o.bay, c.medium, &why);
    if (!ready) {
        std::string eject_why;
        eject_medium(o.bay, &eject_why);
        say(why + "; drive " + std::string(1, o.bay_letter) + ": is left empty");
    }
    answer(s);
}

// Runs the hook for the change, with what it is about in its environment.
// The values travel in the environment only, never in the command's text.
bool start_hook(Session& s) {
    const SessionOptions& o = *s.options;
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        for (const char* name : {"VELDAR_DISK=", "VELDAR_BAY=", "VELDAR_MEDIUM=", "VELDAR_REMOVED="})
            if (entry.compare(0, strlen(name), name) == 0) entry.clear();
        if (!entry.empty()) env.push_back(entry);
    }
    env.push_back("VELDAR_DISK=" + std::to_string(s.change.disk));
    env.push_back("VELDAR_BAY=" + o.bay);
    env.push_back("VELDAR_MEDIUM=" + s.change.medium);
    env.push_back("VELDAR_REMOVED=" + bay_medium(o.bay));
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {"sh", "-c", o.hook.c_str(), nullptr};

    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        // Its output is the changer's word, beside the child's prompts,
        // never in the child's listing.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execve("/bin/sh", const_cast<char**>(argv), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);
    s.hook = pid;
    return true;
}

// The hook has ended: the change goes on, or the run is cancelled as an
// operator cancels it, with Ctrl+Break, so the program leaves its set as
// its own endings do.
void hook_ended(Session& s, int status) {
    s.hook = 0;
    if (!s.child_running) {
        s.changing = false;
        return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        finish_change(s);
        return;
    }
    say("the hook " + status_text(status) + " before diskette " + std::to_string(s.change.disk) +
        ": no more prompts are answered, and the run is cancelled with Ctrl+Break");
    s.answering = false;
    s.changing = false;
    s.to_child += s.held;
    s.held.clear();
    pass_signal(s, SIGQUIT);
}

// Begins answering a request of the bay's: the hook first, when there is one.
void start_change(Session& s, const Prompt& p) {
    const SessionOptions& o = *s.options;
    s.last_handled = p;
    unsigned disk = p.kind == PROMPT_LAST_TARGET ? last_medium(o.stack) : p.disk;
    if (disk == 0) {
        std::string why;
        eject_medium(o.bay, &why);
        say("the media folder holds no medium for the last diskette of the set; drive " + std::string(1, o.bay_letter) +
            ": is left empty");
        s.to_child += '\r';
        return;
    }
    s.changing = true;
    s.change = {p, disk, medium_path(o.stack, disk)};
    if (o.hook.empty()) {
        finish_change(s);
        return;
    }
    if (!start_hook(s)) {
        say("the hook cannot be started: " + std::string(strerror(errno)));
        hook_ended(s, 1 << 8);
    }
}

// Looks at the end of the console output for a prompt and decides on it.
void decide(Session& s) {
    if (s.changing) return;
    Prompt p = prompt_at_end(s.tail);
    if (p.kind == PROMPT_NONE) return;
    s.tail.clear();
    bool ours = p.kind != PROMPT_OTHER;
    bool again = ours && p.kind == s.last_handled.kind && p.disk == s.last_handled.disk;
    if (ours && s.answering && !again) {
        start_change(s, p);
        return;
    }
    if (ours && s.answering && again)
        say("diskette " + std::to_string(p.disk) + " is asked for again: the answer is yours");
    s.unanswered = true;
    if (!s.keyboard)
        hand_a_line(s);
    else if (!s.input_open)
        give_end_of_input(s);
}

// Copies console output out and looks for a prompt in it; false when the
// changer's standard error can no longer take it.
bool on_console(Session& s, const char* data, size_t n) {
    if (!write_all(STDERR_FILENO, data, n)) return false;
    s.tail.append(data, n);
    if (s.tail.size() > 2 * TAIL_KEEP) s.tail.erase(0, s.tail.size() - TAIL_KEEP);
    s.unanswered = false;
    s.end_given = false;
    decide(s);
    return true;
}

void on_keys(Session& s, const char* data, size_t n) {
    if (!s.keyboard) {
        s.lines.append(data, n);
        if (s.unanswered) hand_a_line(s);
        return;
    }
    if (!s.changing) {
        s.to_child.append(data, n);
        return;
    }
    // A key typed while a diskette is changed would answer the prompt
    // before the new diskette is in; it waits. The signal keys do not.
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == s.keys.c_cc[VINTR] || c == s.keys.c_cc[VQUIT])
            s.to_child += char(c);
        else
            s.held += char(c);
    }
}

void reap(Session& s) {
    int status;
    if (s.child_running && waitpid(s.child, &status, WNOHANG) == s.child) {
        s.child_running = false;
        s.child_status = status;
    }
    if (s.hook > 0 && waitpid(s.hook, &status, WNOHANG) == s.hook) hook_ended(s, status);
}

void on_signal(Session& s) {
    struct signalfd_siginfo info;
    while (read(s.signals, &info, sizeof info) == ssize_t(sizeof info)) {
        int sig = int(info.ssi_signo);
        if (sig == SIGCHLD) {
            reap(s);
        } else if (sig == SIGWINCH) {
            struct winsize ws;
            if (s.master >= 0 && ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0) ioctl(s.master, TIOCSWINSZ, &ws);
        } else {
            pass_signal(s, sig);
        }
    }
}

// The terminal the child gets: the user's settings when the changer runs at
// one, output passed on untranslated, Enter read as a line end, the signal
// keys on. Echo only when a person types: what the changer answers, and
// input from a file, would otherwise show up among the child's messages.
void set_child_terminal(Session& s, int slave, bool user_at_terminal) {
    struct termios t;
    if (!(user_at_terminal && tcgetattr(STDIN_FILENO, &t) == 0)) tcgetattr(slave, &t);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_iflag |= ICRNL;
    t.c_iflag &= ~tcflag_t(INLCR | IGNCR);
    t.c_lflag |= ICANON | ISIG;
    // Nobody could resume a child suspended in a session of its own.
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
    if (user_at_terminal)
        t.c_lflag |= ECHO;
    else
        t.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL);
    tcsetattr(slave, TCSANOW, &t);
    s.keys = t;
    struct winsize ws;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (ioctl(fd, TIOCGWINSZ, &ws) == 0) {
            ioctl(slave, TIOCSWINSZ, &ws);
            break;
        }
}

// Raw input from the user's terminal: every key, the signal keys included,
// goes to the child's terminal, which gives them their meaning.
void take_user_terminal() {
    if (tcgetattr(STDIN_FILENO, &user_terminal) != 0) return;
    struct termios raw = user_terminal;
    raw.c_iflag &= ~tcflag_t(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
    raw.c_lflag &= ~tcflag_t(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
        user_terminal_changed = true;
        atexit(restore_user_terminal);
    }
}

// Starts the child on the terminal's other side; false with *why.
bool start_child(Session& s, const sigset_t& old_mask, std::string* why) {
    const SessionOptions& o = *s.options;
    bool user_at_terminal = isatty(STDIN_FILENO);
    s.keyboard = user_at_terminal;
    s.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s.master < 0 || grantpt(s.master) != 0 || unlockpt(s.master) != 0) {
        *why = std::string("no pseudo-terminal: ") + strerror(errno);
        return false;
    }
    const char* name = ptsname(s.master);
    int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    int out[2], failed[2];
    if (slave < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(failed, O_CLOEXEC) != 0) {
        *why = std::string("no pseudo-terminal: ") + strerror(errno);
        return false;
    }
    set_child_terminal(s, slave, user_at_terminal);

    std::vector<char*> argv;
    std::vector<std::string> args = o.args;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    s.child = fork();
    if (s.child < 0) {
        *why = std::string("cannot start ") + o.program + ": " + strerror(errno);
        return false;
    }
    if (s.child == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        signal(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        execv(o.program.c_str(), argv.data());
        int e = errno;
        ssize_t ignored = write(failed[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    close(slave);
    close(out[1]);
    close(failed[1]);
    int e = 0;
    ssize_t n;
    do {
        n = read(failed[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    close(failed[0]);
    if (n == ssize_t(sizeof e)) {
        waitpid(s.child, nullptr, 0);
        *why = "cannot run " + o.program + ": " + strerror(e);
        return false;
    }
    s.output = out[0];
    fcntl(s.master, F_SETFL, fcntl(s.master, F_GETFL) | O_NONBLOCK);
    if (user_at_terminal) take_user_terminal();
    return true;
}

int exit_status(int status) {
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace

int run_session(const SessionOptions& options) {
    Session s;
    s.options = &options;
    signal(SIGPIPE, SIG_IGN);
    sigset_t handled, old_mask;
    sigemptyset(&handled);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGWINCH}) sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, &old_mask);
    s.signals = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
    std::string why;
    if (s.signals < 0 || !start_child(s, old_mask, &why)) {
        if (why.empty()) why = std::string("no signal descriptor: ") + strerror(errno);
        say(why);
        return 2;
    }

    bool console_open = true;
    int idle_after_end = 0;
    char buffer[65536];
    while (true) {
        if (!s.child_running && s.hook == 0 && ((!console_open && s.output < 0) || idle_after_end >= DRAIN_MS)) break;
        struct pollfd fds[4];
        int count = 0;
        fds[count++] = {s.signals, POLLIN, 0};
        int console_at = -1, output_at = -1, input_at = -1;
        if (console_open) {
            console_at = count;
            fds[count++] = {s.master, short(POLLIN | (s.to_child.empty() ? 0 : POLLOUT)), 0};
        }
        if (s.output >= 0) {
            output_at = count;
            fds[count++] = {s.output, POLLIN, 0};
        }
        if (s.input_open) {
            input_at = count;
            fds[count++] = {STDIN_FILENO, POLLIN, 0};
        }
        const int wait = s.child_running || s.hook ? -1 : 100;
        int ready = poll(fds, nfds_t(count), wait);
        if (ready < 0 && errno != EINTR) break;
        if (ready == 0) {
            idle_after_end += wait;
            continue;
        }
        if (ready < 0) continue;
        // The child's output comes first: a prompt is seen before any key
        // that arrived with it is passed on.
        if (output_at >= 0 && fds[output_at].revents) {
            ssize_t n = read(s.output, buffer, sizeof buffer);
            if (n > 0 && !write_all(STDOUT_FILENO, buffer, size_t(n))) n = 0;
            // Closed when the changer's own output has gone, so that the
            // child's next write fails as it would have without the changer.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                close(s.output);
                s.output = -1;
            }
        }
        if (console_at >= 0 && (fds[console_at].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(s.master, buffer, sizeof buffer);
            if (n > 0 && !on_console(s, buffer, size_t(n))) {
                // Nobody reads the console any more: the terminal is hung up,
                // so the child's next message fails as it would have without
                // the changer, instead of its prompts and errors being lost
                // under an exit status that says all went well.
                close(s.master);
                s.master = -1;
                console_open = false;
            } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                console_open = false;
            }
        }
        if (fds[0].revents) on_signal(s);
        if (input_at >= 0 && fds[input_at].revents) {
            ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) {
                on_keys(s, buffer, size_t(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                s.input_open = false;
                if (s.unanswered && !s.keyboard)
                    hand_a_line(s);
                else if (s.unanswered)
                    give_end_of_input(s);
            }
        }
        if (console_open && !s.to_child.empty()) {
            ssize_t n = write(s.master, s.to_child.data(), s.to_child.size());
            if (n > 0)
                s.to_child.erase(0, size_t(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                s.to_child.clear();
        }
        idle_after_end = 0;
    }
    restore_user_terminal();
    if (s.child_running) {
        waitpid(s.child, &s.child_status, 0);
    }
    return exit_status(s.child_status);
}
