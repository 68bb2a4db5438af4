// Console, keyboard and signals against real host objects: pipes, files,
// sockets and pseudo-terminals put in place of the standard handles for the
// length of a case, and signals sent to the test process itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "sys/machine/machine.h"

namespace {

// Runs the platform's console, key and signal calls inside the test process and checks what they
// leave behind: state.last_result, the filled KeyRecord, the bytes at the far end and the
// terminal's settings. The fixture binds the shared state to a fresh machine, Redirect puts a host
// object over a standard descriptor, and the case drives the other end directly or from a helper
// thread. Signal cases send real signals and count handler runs in shared atomics. Dispositions
// are process-wide, so cases that let handlers run in the test process itself finish with
// signals_install_host_handlers. Where the process must end, a death-test child runs the code.
SysState state;

// A machine without drives, started afresh for each test.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/veldar-console-XXXXXX";
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs without
        // its directory.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to the start call.
        std::ofstream(dir_ / "machine.ini") << "[machine]\n";
        sys_start_with_profile(&state, (dir_ / "machine.ini").c_str(), "veldar");
    }
    void TearDown() override {
        // With an error_code argument remove_all reports file system errors there instead of
        // throwing, so leftovers cannot fail a case.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path dir_;
};

// Puts fd in place of standard handle target until destroyed.
class Redirect {
public:
    // Members are initialised in declaration order before the body runs, so the original is saved
    // before dup2 covers it. dup2 copies fd, so the caller still owns fd and has to close it.
    Redirect(int fd, int target) : target_(target), saved_(dup(target)) { dup2(fd, target); }
    ~Redirect() {
        // Comes first, while target_ still refers to the redirected object; after the dup2 below
        // it is the original handle again.
        console_restore();  // a key read may have left a terminal here in key mode
        dup2(saved_, target_);
        close(saved_);
    }

private:
    int target_;
    // A duplicate owned by this object; it keeps the original open while target_ is covered.
    int saved_;
};

// A pseudo-terminal pair; the slave stands for the user's terminal.
struct Pty {
    // -1 means no descriptor and is skipped by the destructor, which lets a case close the master
    // early to hang up the terminal.
    int master = -1;
    int slave = -1;
    Pty() { openpty(&master, &slave, nullptr, nullptr, nullptr); }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    // Bytes written to the master arrive as keys on the slave and pass through its line handling,
    // so the slave's settings at that moment decide about echo and translation. ASSERT_EQ returns
    // from this function only, which is why it is void; the calling test goes on.
    void type(const char* keys) const { ASSERT_EQ(write(master, keys, strlen(keys)), ssize_t(strlen(keys))); }
};

TEST_F(ConsoleTest, HandleTypes) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    std::string file = (dir_ / "plain").string();
    int file_fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
    int null_fd = open("/dev/null", O_RDWR);
    Pty terminal;
    // host object, handle type
    struct Row {
        const char* name;
        int fd;
        uint16_t type;
    } rows[] = {
        {"regular file", file_fd, HANDLE_TYPE_FILE},      {"pipe", pipe_fds[0], HANDLE_TYPE_PIPE},
        {"socket", sockets[0], HANDLE_TYPE_PIPE},         {"null device", null_fd, HANDLE_TYPE_DEVICE},
        {"terminal", terminal.slave, HANDLE_TYPE_DEVICE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Goes out of scope at the end of each pass, so descriptor 0 is the original again before
        // the next object takes its place.
        Redirect in(row.fd, 0);
        EXPECT_EQ(sys_query_handle_type(STDIN_HANDLE), row.type);
        EXPECT_EQ(state.last_result, NO_ERROR);
    }
    // Redirect worked on copies, so these are still open here. The terminal's two descriptors are
    // left out because Pty closes them.
    for (int fd : {pipe_fds[0], pipe_fds[1], sockets[0], sockets[1], file_fd, null_fd}) close(fd);
}

TEST_F(ConsoleTest, PutMessageWritesEverythingThroughAFullPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The length is passed as a uint16_t, so the text has to stay within 65535 bytes.
    std::string text(60000, 'x');
    // The running alphabet exposes lost, doubled or swapped pieces that equal letters would hide:
    // byte 25 is 'z', byte 26 is 'a' again.
    for (size_t i = 0; i < text.size(); i++) text[i] = char('a' + i % 26);
    std::string received;
    std::thread reader([&] {
        char chunk[1000];
        ssize_t n;
        // Read slowly, so the writer meets a full pipe more than once.
        while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
            received.append(chunk, size_t(n));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    {
        // The inner scope matters: descriptor 2 is a second copy of the write end and must be gone
        // before the reader can see the end of the pipe.
        Redirect err(fds[1], 2);
        sys_put_message(STDERR_HANDLE, text.data(), uint16_t(text.size()));
        EXPECT_EQ(state.last_result, NO_ERROR);
    }
    // Drops the last write end. Only then does the reader's read return 0; with a copy still open,
    // the join below would never return.
    close(fds[1]);
    // The reader appends to received without a lock, so the text may be compared only after the
    // join.
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received, text);
}

TEST_F(ConsoleTest, PutMessageToAClosedPipeFailsWithoutEndingTheProcess) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With no read end left, a write fails with EPIPE and also raises SIGPIPE, whose default
    // action ends the process. The call has to turn that into a result code.
    close(fds[0]);
    {
        Redirect err(fds[1], 2);
        sys_put_message(STDERR_HANDLE, "lost\r\n", 6);
        EXPECT_EQ(state.last_result, ERROR_BROKEN_PIPE);
    }
    close(fds[1]);
}

TEST_F(ConsoleTest, KeysFromAPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "a\r\n", 3), 3);
    // With the write end closed, reads past the three bytes meet the end of input instead of
    // waiting for more.
    close(fds[1]);
    Redirect in(fds[0], 0);
    // character read, whether it carries the final-character bit
    struct Row {
        uint8_t ch;
        bool final;
    } rows[] = {{'a', true}, {'\r', true}, {'\r', true}, {0, false}, {0, false}};
    // Three bytes in, five reads out: the LF comes back as CR, and both reads past the end give 0
    // without the final bit, with NO_ERROR still as the result. The missing bit is thus the only
    // sign of the end.
    for (const Row& row : rows) {
        KeyRecord key;
        sys_key_char_in(&key, KEY_WAIT);
        EXPECT_EQ(state.last_result, NO_ERROR);
        EXPECT_EQ(key.ch, row.ch);
        EXPECT_EQ((key.status & KEY_STATUS_FINAL) != 0, row.final);
    }
    close(fds[0]);
}

TEST_F(ConsoleTest, KeyReadPutsTheTerminalBackAsItWas) {
    Pty terminal;
    struct termios before;
    ASSERT_EQ(tcgetattr(terminal.slave, &before), 0);
    // The typist recognises key mode by ICANON being off, so the terminal has to start with it on.
    ASSERT_TRUE(before.c_lflag & ICANON);
    // Switched on so that the key read has something to clear and something to put back; were they
    // off already, the checks below would prove nothing.
    before.c_iflag |= ICRNL | IXON | IXOFF;
    ASSERT_EQ(tcsetattr(terminal.slave, TCSANOW, &before), 0);
    Redirect in(terminal.slave, 0);
    std::atomic<bool> seen_raw{false};
    std::thread typist([&] {
        // Wait until the read has switched the terminal, then press keys.
        for (int i = 0; i < 500 && !seen_raw; i++) {
            struct termios now;
            // On the master side tcgetattr reports the settings of the pair, so this thread can
            // watch the change made through the slave.
            if (tcgetattr(terminal.master, &now) == 0 && !(now.c_lflag & ICANON)) {
                seen_raw = (now.c_lflag & ISIG) && !(now.c_lflag & ECHO) &&
                           !(now.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF));
                if (seen_raw) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        terminal.type("k");
    });
    KeyRecord key;
    sys_key_char_in(&key, KEY_WAIT);
    typist.join();
    EXPECT_TRUE(seen_raw) << "no echo, no line editing, no translation, signal keys on while a key is awaited";
    EXPECT_EQ(state.last_result, NO_ERROR);
    EXPECT_EQ(key.ch, 'k');
    EXPECT_TRUE(key.status & KEY_STATUS_FINAL);
    // Keys typed between two reads of one reply are not echoed either.
    terminal.type("ey\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The reply ends with Enter. The settings compared at the end of the case must be back after
    // that key, without a call to console_restore here.
    for (char expected : {'e', 'y', '\r'}) {
        sys_key_char_in(&key, KEY_WAIT);
        EXPECT_EQ(key.ch, uint8_t(expected));
    }
    char echoed[16];
    // A blocking read would hang if nothing was echoed, which is the wanted outcome. Without
    // blocking it returns -1, hence the test for at most 0.
    fcntl(terminal.master, F_SETFL, fcntl(terminal.master, F_GETFL) | O_NONBLOCK);
    EXPECT_LE(read(terminal.master, echoed, sizeof echoed), 0) << "keys were echoed";
    struct termios after;
    ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
}

// Types keys once a key read has switched the terminal; returns the thread.
std::thread type_when_switched(const Pty& terminal, const char* keys) {
    return std::thread([&terminal, keys] {
        for (int i = 0; i < 500; i++) {
            struct termios now;
            if (tcgetattr(terminal.master, &now) == 0 && !(now.c_lflag & ICANON)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        terminal.type(keys);
    });
}

TEST_F(ConsoleTest, EnterGivesCarriageReturnAndNoOtherKeyIsTranslated) {
    // Whatever the terminal was set to translate, a key typed while the key
    // read waits reaches it as typed, and only Enter is CR. A key typed
    // before the read switched the terminal was taken in under its own
    // settings, where LF ends a line as Enter does.
    struct {
        const char* typed;
        bool before;  // typed before the read began
        uint8_t ch;
    } cases[] = {
        {"\r", false, '\r'},   {"\n", false, '\n'}, {"\x13", false, 0x13},
        {"\x11", false, 0x11}, {"\r", true, '\r'},  {"\n", true, '\r'},
    };
    // 0x13 and 0x11 are XOFF and XON, which a terminal with IXON set keeps for itself instead of
    // passing on. The two LF rows differ only in timing: typed during the read it arrives as '\n',
    // typed before it as '\r'.
    for (const auto& c : cases) {
        Pty terminal;
        struct termios translating;
        ASSERT_EQ(tcgetattr(terminal.slave, &translating), 0);
        translating.c_iflag |= ICRNL | IXON | IXOFF;
        ASSERT_EQ(tcsetattr(terminal.slave, TCSANOW, &translating), 0);
        Redirect in(terminal.slave, 0);
        // Stays without a thread in the rows typed beforehand; joining it then would throw, hence
        // the joinable test after the read.
        std::thread typist;
        if (c.before) {
            terminal.type(c.typed);
            // The terminal has taken the line in once it can be read.
            struct pollfd taken = {terminal.slave, POLLIN, 0};
            ASSERT_EQ(poll(&taken, 1, 2000), 1);
        } else
            typist = type_when_switched(terminal, c.typed);
        KeyRecord key;
        sys_key_char_in(&key, KEY_WAIT);
        if (typist.joinable()) typist.join();
        EXPECT_EQ(key.ch, c.ch) << int(uint8_t(c.typed[0])) << (c.before ? " typed before" : " typed during");
        EXPECT_TRUE(key.status & KEY_STATUS_FINAL);
        console_restore();
    }
}

TEST_F(ConsoleTest, HungUpTerminalGivesARecordWithoutFinalCharacter) {
    Pty terminal;
    Redirect in(terminal.slave, 0);
    // Closing the only master hangs up the slave, so the waiting read below has to come back
    // although no key will ever arrive.
    close(terminal.master);
    // Keeps the destructor from closing the same number again, which might belong to another file
    // by then.
    terminal.master = -1;
    KeyRecord key;
    sys_key_char_in(&key, KEY_WAIT);
    EXPECT_EQ(state.last_result, NO_ERROR);
    EXPECT_FALSE(key.status & KEY_STATUS_FINAL);
}

TEST_F(ConsoleTest, NoWaitReturnsAtOnceWithoutAKey) {
    Pty terminal;
    Redirect in(terminal.slave, 0);
    KeyRecord key;
    // Having no key is not an error: the result is NO_ERROR, and the caller learns it from the
    // cleared final bit.
    sys_key_char_in(&key, KEY_NO_WAIT);
    EXPECT_EQ(state.last_result, NO_ERROR);
    EXPECT_FALSE(key.status & KEY_STATUS_FINAL);
}

TEST_F(ConsoleTest, TypeAheadIsDiscardedButAnAnswerToThePromptIsNot) {
    Pty terminal;
    Redirect in(terminal.slave, 0);
    // Prompt and keys share one terminal here, which is what lets a message on handle 2 separate
    // type-ahead from answers.
    Redirect err(terminal.slave, 2);
    // Typed while nothing asked: a flush discards it.
    terminal.type("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sys_key_flush();
    EXPECT_EQ(state.last_result, NO_ERROR);
    // Typed before the prompt appears: gone. Typed after it: the answer.
    terminal.type("y");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // This output is the dividing line: 'y' is already in the terminal and 'z' comes later, so the
    // flush below has to drop the first and keep the second.
    sys_put_message(STDERR_HANDLE, "Press Enter\r\n", 13);
    terminal.type("z");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sys_key_flush();
    KeyRecord key;
    sys_key_char_in(&key, KEY_WAIT);
    EXPECT_EQ(key.ch, 'z');
    // A later text that went elsewhere was not seen on the terminal: what is
    // typed after it is type-ahead to the prompt that text made.
    std::string file = (dir_ / "out").string();
    int out_fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    // From here handle 1 leads to a file while handle 2 stays on the terminal, so only "Shown"
    // appears where the keys are typed.
    Redirect out(out_fd, 1);
    sys_put_message(STDERR_HANDLE, "Shown\r\n", 7);
    sys_put_message(STDOUT_HANDLE, "Filed\r\n", 7);
    // The CR makes the input readable for poll even if the terminal is collecting whole lines.
    terminal.type("w\r");
    struct pollfd taken = {terminal.slave, POLLIN, 0};
    ASSERT_EQ(poll(&taken, 1, 5000), 1);
    // Both 'w' and its CR must go; if either survived, the read below would return it instead of
    // 'v'.
    sys_key_flush();
    terminal.type("v");
    sys_key_char_in(&key, KEY_WAIT);
    EXPECT_EQ(key.ch, 'v');
    close(out_fd);
}

TEST_F(ConsoleTest, APreparedPromptAppearsWithTheTerminalInKeyMode) {
    // Keys typed the instant the prompt is on the screen, before any key read
    // has begun, are neither echoed nor translated nor taken for flow
    // control.
    Pty terminal;
    struct termios own;
    ASSERT_EQ(tcgetattr(terminal.slave, &own), 0);
    // With ECHOCTL an echoed control character shows up as a caret and a letter, so an echoed 0x13
    // would be visible in the screen text.
    own.c_lflag |= ICANON | ECHO | ECHOCTL;
    own.c_iflag |= ICRNL | IXON | IXOFF;
    // With ONLCR on, the prompt's "\r\n" would reach the master as "\r\r\n" and the exact
    // comparison below would fail.
    own.c_oflag &= ~tcflag_t(ONLCR);
    ASSERT_EQ(tcsetattr(terminal.slave, TCSANOW, &own), 0);
    Redirect in(terminal.slave, 0);
    Redirect err(terminal.slave, 2);
    sys_key_prepare();
    EXPECT_EQ(state.last_result, NO_ERROR);
    sys_put_message(STDERR_HANDLE, "Press Enter\r\n", 13);
    struct termios shown;
    ASSERT_EQ(tcgetattr(terminal.slave, &shown), 0);
    // Stop here rather than wait for keys the terminal would have taken.
    ASSERT_FALSE(shown.c_lflag & (ICANON | ECHO)) << "the prompt was written with the terminal's own settings";
    // Under the terminal's own settings 0x13 would stop the output and CR would turn into LF.
    // Enter comes last because it ends the reply.
    terminal.type("a\x13\n\r");
    KeyRecord key;
    for (uint8_t expected : {uint8_t('a'), uint8_t(0x13), uint8_t('\n'), uint8_t('\r')}) {
        sys_key_char_in(&key, KEY_WAIT);
        EXPECT_EQ(key.ch, expected);
    }
    char screen[64];
    fcntl(terminal.master, F_SETFL, fcntl(terminal.master, F_GETFL) | O_NONBLOCK);
    ssize_t n = read(terminal.master, screen, sizeof screen);
    // A failed read gives -1, which max turns into an empty string; cast to size_t directly it
    // would become a huge length.
    EXPECT_EQ(std::string(screen, size_t(std::max<ssize_t>(n, 0))), "Press Enter\r\n") << "keys were echoed";
    struct termios after;
    ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, own.c_lflag) << "Enter gives the terminal back";
    // A message that no reply follows is written with the terminal's own
    // settings, even after a prepared prompt that no key read took up.
    sys_key_prepare();
    sys_put_message(STDERR_HANDLE, "asked\r\n", 7);
    // The message before this one counts as the prompt. With no key read in between, the own
    // settings must be back once this one is written.
    sys_put_message(STDERR_HANDLE, "told\r\n", 6);
    ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, own.c_lflag);
}

TEST_F(ConsoleTest, PeekLeavesTheKeyForTheNextRead) {
    Pty terminal;
    Redirect in(terminal.slave, 0);
    KeyRecord key;
    EXPECT_EQ(sys_key_peek(&key), 0);
    terminal.type("q");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Seen without Enter, so the peek must get at single keys and not just complete lines.
    EXPECT_EQ(sys_key_peek(&key), 1);
    EXPECT_EQ(key.ch, 'q');
    // A second peek with the same answer shows that the first took nothing away.
    EXPECT_EQ(sys_key_peek(&key), 1);
    sys_key_char_in(&key, KEY_WAIT);
    EXPECT_EQ(key.ch, 'q');
    // Shows that the read used up the peeked key: the next one must give 'r', not 'q' once more.
    terminal.type("r");
    sys_key_char_in(&key, KEY_WAIT);
    EXPECT_EQ(key.ch, 'r');
}

TEST_F(ConsoleTest, PeekAtAPipeReadsNothing) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Redirect in(fds[0], 0);
    KeyRecord key;
    EXPECT_EQ(sys_key_peek(&key), 0);
    ASSERT_EQ(write(fds[1], "p", 1), 1);
    EXPECT_EQ(sys_key_peek(&key), 1);
    sys_key_char_in(&key, KEY_WAIT);
    EXPECT_EQ(key.ch, 'p');
    // The pipe is as empty as at the first peek, but with its last writer gone the answer changes
    // from 0 to 1, because a read would now return at once.
    close(fds[1]);
    EXPECT_EQ(sys_key_peek(&key), 1) << "an ended input never keeps anyone waiting";
    close(fds[0]);
}

// ---------------------------------------------------------------------------
// Signals.

std::atomic<int> handler_calls{0};
// Reached as a plain call from within a platform call and not from the host's signal context. Each
// case sets the counter to 0 before it sends anything.
void counting_handler() {
    handler_calls++;
}

// A handler that raises the other signal and makes platform calls while it
// runs: neither may run it again before it returns.
std::atomic<int> nested_depth{0};
// A value of 2 or more would mean that a handler was entered again before it had returned.
std::atomic<int> max_depth{0};
void nesting_handler() {
    int depth = ++nested_depth;
    if (depth > max_depth) max_depth = depth;
    handler_calls++;
    // Only the first run raises a signal. Without this test the run caused by SIGQUIT would raise
    // another, and so on without end.
    if (handler_calls == 1) {
        kill(getpid(), SIGQUIT);
        sys_get_machine_mode();
        sys_sleep(20);
    }
    --nested_depth;
}

TEST_F(ConsoleTest, SignalsReachTheHandlerAtTheNextPlatformCall) {
    // host signal, emulated signal it stands for
    struct Row {
        const char* name;
        int host;
        uint16_t emulated;
    } rows[] = {{"SIGINT is Ctrl+C", SIGINT, SIG_CTRL_C},
                {"SIGQUIT is Ctrl+Break", SIGQUIT, SIG_CTRL_BREAK},
                {"SIGTERM is Ctrl+Break", SIGTERM, SIG_CTRL_BREAK},
                {"SIGHUP is Ctrl+Break", SIGHUP, SIG_CTRL_BREAK}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        signals_install_host_handlers();
        // The signal not under test is ignored, so a host signal mapped to the wrong one leaves
        // the count at 0 and the row fails.
        uint16_t other = row.emulated == SIG_CTRL_C ? SIG_CTRL_BREAK : SIG_CTRL_C;
        sys_set_break_handler(row.emulated, SIG_ACTION_HANDLER, counting_handler);
        ASSERT_EQ(state.last_result, NO_ERROR);
        sys_set_break_handler(other, SIG_ACTION_IGNORE, nullptr);
        handler_calls = 0;
        // With no other thread to take the signal, the host handler has run by the time kill
        // returns, so the 0 below really shows that delivery is put off.
        kill(getpid(), row.host);
        EXPECT_EQ(handler_calls, 0) << "the host handler only records";
        sys_get_machine_mode();
        EXPECT_EQ(handler_calls, 1);
        // A second call shows that delivery used the signal up.
        sys_get_machine_mode();
        EXPECT_EQ(handler_calls, 1);
    }
    signals_install_host_handlers();
}

TEST_F(ConsoleTest, IgnoredSignalsAreDropped) {
    sys_set_break_handler(SIG_CTRL_C, SIG_ACTION_IGNORE, nullptr);
    sys_set_break_handler(SIG_CTRL_BREAK, SIG_ACTION_HANDLER, counting_handler);
    handler_calls = 0;
    kill(getpid(), SIGINT);
    sys_get_machine_mode();
    EXPECT_EQ(handler_calls, 0);
    // The counterpart to the dropped signal: it shows that delivery works, so the 0 above comes
    // from the ignore setting.
    kill(getpid(), SIGQUIT);
    sys_get_machine_mode();
    EXPECT_EQ(handler_calls, 1);
    signals_install_host_handlers();
}

// A handler that, like the command's, ignores both signals before it goes
// on: a press that came in meanwhile must not call it again.
void ignoring_handler() {
    handler_calls++;
    // Both are sent while this handler is still set for them, so they are held back. Changing the
    // action to ignore has to drop what is already waiting, not just later presses.
    kill(getpid(), SIGINT);
    kill(getpid(), SIGQUIT);
    sys_set_break_handler(SIG_CTRL_C, SIG_ACTION_IGNORE, nullptr);
    sys_set_break_handler(SIG_CTRL_BREAK, SIG_ACTION_IGNORE, nullptr);
    sys_get_machine_mode();
}

TEST_F(ConsoleTest, PressesHeldBackAndThenIgnoredAreForgotten) {
    sys_set_break_handler(SIG_CTRL_C, SIG_ACTION_HANDLER, ignoring_handler);
    sys_set_break_handler(SIG_CTRL_BREAK, SIG_ACTION_HANDLER, ignoring_handler);
    handler_calls = 0;
    kill(getpid(), SIGQUIT);
    sys_get_machine_mode();
    // The first call runs the handler; this one would deliver whatever was left over from inside
    // it.
    sys_get_machine_mode();
    EXPECT_EQ(handler_calls, 1);
    signals_install_host_handlers();
}

TEST_F(ConsoleTest, FurtherSignalsWaitUntilTheHandlerReturns) {
    sys_set_break_handler(SIG_CTRL_C, SIG_ACTION_HANDLER, nesting_handler);
    sys_set_break_handler(SIG_CTRL_BREAK, SIG_ACTION_HANDLER, nesting_handler);
    handler_calls = 0;
    max_depth = 0;
    kill(getpid(), SIGINT);
    // One call delivers both: SIGINT runs the handler at depth 1, the SIGQUIT raised there is
    // held, the depth falls to 0, and then the second run starts, again at depth 1.
    sys_get_machine_mode();
    EXPECT_EQ(max_depth, 1);
    EXPECT_EQ(handler_calls, 2) << "the Ctrl+Break raised inside is delivered after the handler returned";
    signals_install_host_handlers();
}

TEST_F(ConsoleTest, SleepDeliversSignalsAndStillSleepsItsTime) {
    sys_set_break_handler(SIG_CTRL_BREAK, SIG_ACTION_HANDLER, counting_handler);
    handler_calls = 0;
    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), SIGQUIT);
    });
    auto start = std::chrono::steady_clock::now();
    // The signal arrives about 50 ms in. A sleep cut short by it would measure about 50 ms instead
    // of at least 300.
    sys_sleep(300);
    auto slept = std::chrono::steady_clock::now() - start;
    sender.join();
    EXPECT_EQ(handler_calls, 1) << "delivered inside the sleep";
    EXPECT_GE(slept, std::chrono::milliseconds(300));
    signals_install_host_handlers();
}

TEST_F(ConsoleTest, RaisedSignalBehavesAsAPressedOne) {
    sys_set_break_handler(SIG_CTRL_BREAK, SIG_ACTION_HANDLER, counting_handler);
    handler_calls = 0;
    signals_raise(SIG_CTRL_BREAK);
    // The count is read after a platform call because that is where a pressed signal is delivered
    // too.
    sys_get_machine_mode();
    EXPECT_EQ(handler_calls, 1);
    signals_install_host_handlers();
}

TEST_F(ConsoleTest, BadSignalOrActionIsRefused) {
    // signal, action, handler
    struct Row {
        uint16_t signal;
        uint16_t action;
        SysBreakHandler handler;
    } rows[] = {{2, SIG_ACTION_HANDLER, counting_handler},
                {SIG_CTRL_C, 7, counting_handler},
                {SIG_CTRL_C, SIG_ACTION_HANDLER, nullptr}};
    // Each row spoils one argument and keeps the others valid. The null handler is wrong because
    // the action asks for one; with SIG_ACTION_IGNORE other cases pass null.
    for (const Row& row : rows) {
        sys_set_break_handler(row.signal, row.action, row.handler);
        EXPECT_EQ(state.last_result, ERROR_INVALID_PARAMETER);
    }
}

using ConsoleDeathTest = ConsoleTest;

TEST_F(ConsoleDeathTest, WithoutAHandlerASignalEndsTheProcessAtOnce) {
    // In this style the child is a new start of the test program that runs this test again up to
    // the checked statement, SetUp included, instead of a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // how the signal comes, the host signal the process dies of
    EXPECT_EXIT(
        {
            signals_install_host_handlers();
            kill(getpid(), SIGINT);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            _exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
    // No pause is needed before _exit here: signals_raise itself must not return when no handler
    // is set.
    EXPECT_EXIT(
        {
            signals_install_host_handlers();
            signals_raise(SIG_CTRL_BREAK);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGQUIT), "");
    // SIGTERM also stands for Ctrl+Break, yet the process must die of SIGTERM itself and not of
    // SIGQUIT. No platform call follows the signal, so the end cannot depend on one.
    EXPECT_EXIT(
        {
            signals_install_host_handlers();
            kill(getpid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            _exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(ConsoleDeathTest, DyingBySignalPutsTheTerminalBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Pty terminal;
    struct termios before;
    ASSERT_EQ(tcgetattr(terminal.slave, &before), 0);
    EXPECT_EXIT(
        {
            signals_install_host_handlers();
            dup2(terminal.slave, 0);
            std::thread killer([] {
                // Gives the main thread time to get into the key read, so that the signal meets it
                // waiting.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                kill(getpid(), SIGINT);
            });
            killer.detach();
            KeyRecord key;
            sys_key_char_in(&key, KEY_WAIT);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
    struct termios after;
    ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST_F(ConsoleDeathTest, ExitEndsWithItsCodeAndPutsTheTerminalBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Pty terminal;
    struct termios before;
    ASSERT_EQ(tcgetattr(terminal.slave, &before), 0);
    // No key is typed, so the handler has to run while the read is waiting and end the process
    // from there. Coming back from the read would reach _exit(0) and give the wrong code.
    EXPECT_EXIT(
        {
            dup2(terminal.slave, 0);
            sys_set_break_handler(SIG_CTRL_C, SIG_ACTION_HANDLER, [] { sys_exit(EXIT_PROCESS, 3); });
            std::thread killer([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                kill(getpid(), SIGINT);
            });
            killer.detach();
            KeyRecord key;
            sys_key_char_in(&key, KEY_WAIT);
            _exit(0);
        },
        ::testing::ExitedWithCode(3), "");
    struct termios after;
    ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
}

}  // namespace
