// Call bookkeeping: numbering, the fault plan and the trace.
//
// Every platform operation opens a CallFrame and ends it once, so each call
// has a sequence number, can be made to fail by the fault plan of the
// profile, and leaves one trace line:
//
//     SEQ OP ARGS RESULT
//
// SEQ counts platform calls from 1, OP is the operation's name without its
// sys_ prefix, ARGS are its main arguments (paths in their emulated form,
// then numbers; control bytes written as \xHH so a line stays a line) and
// RESULT its result code. A call made from inside a signal handler that runs
// at the start of another call is numbered after it and traced before it.
//
// The plan and the trace belong to the program the user started: a program
// that veldar starts (the formatter) runs without them, and so does the
// writer thread, whose write was decided on when it was issued.
#include <atomic>
#include <exception>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "sys/sys_internal.h"

static uint32_t seq;                                // number of the last call begun
static std::vector<FaultRule> rules;                // the plan's fail= and short= lines with their counters
static bool break_fired;                            // break=N has been delivered
static uint32_t eject_writes;                       // calls so far that wrote to the eject= drive
static std::atomic<bool> ejected[DRIVE_COUNT + 1];  // by drive number: the medium is gone for the rest of the run
static int trace_fd = -1;                           // the trace file, or -1

// True when the plan and the trace apply to this call.
static bool plan_applies() {
    return sys_on_main_thread() && !sys_is_child();
}

int faults_reset() {
    seq = 0;
    rules = machine_profile().faults;
    for (FaultRule& r : rules) r.seen = 0;
    break_fired = false;
    eject_writes = 0;
    for (auto& e : ejected) e = false;
    if (trace_fd >= 0) close(trace_fd);
    trace_fd = -1;
    const std::string& file = machine_profile().trace_file;
    if (sys_is_child() || file.empty()) return 0;
    do trace_fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    while (trace_fd < 0 && errno == EINTR);
    return trace_fd < 0 ? errno : 0;
}

bool fault_path_match(const std::string& pattern, const std::string& path) {
    // Glob with '*' only, by backtracking to the last star: linear in
    // practice and never worse than quadratic.
    size_t p = 0, s = 0, star = std::string::npos, mark = 0;
    while (s < path.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = s;
        } else if (p < pattern.size() && cp_upper(uint8_t(pattern[p])) == cp_upper(uint8_t(path[s]))) {
            p++;
            s++;
        } else if (star != std::string::npos) {
            p = star + 1;
            s = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') p++;
    return p == pattern.size();
}

CallFrame::CallFrame(const char* op) : op_(op), seq_(0), ended_(false), unwinding_(std::uncaught_exceptions()) {
    if (!sys_on_main_thread()) return;
    seq_ = ++seq;
    const MachineProfile& m = machine_profile();
    if (!sys_is_child() && !break_fired && m.break_at == seq_) {
        break_fired = true;
        signals_raise(SIG_CTRL_BREAK);
    }
    signals_deliver_pending();
    files_settle_held(op);
}

CallFrame::~CallFrame() {
    // A call that an exception carries away (a harness's exit hook) ends
    // without a result, as a process that ended inside it would.
    if (!ended_ && std::uncaught_exceptions() <= unwinding_) end(NO_ERROR);
}

// Counts this call against every rule of kind is_short that matches it;
// the first rule whose range takes the call decides. -1 when none does.
static int32_t match_rules(bool is_short, const char* op, const std::string& path) {
    int32_t hit = -1;
    for (FaultRule& r : rules) {
        if (r.is_short != is_short || r.op != op || !fault_path_match(r.path, path)) continue;
        r.seen++;
        if (hit < 0 && r.seen >= r.first && r.seen <= r.last) hit = r.value;
    }
    return hit;
}

bool CallFrame::traced() const {
    return trace_fd >= 0 && sys_on_main_thread();
}

bool CallFrame::planned_as(const char* op) const {
    if (rules.empty() || !plan_applies()) return false;
    for (const FaultRule& r : rules)
        if (r.op == op) return true;
    return false;
}

uint16_t CallFrame::fault_as(const char* op, const std::string& emulated_path) const {
    if (rules.empty() || !plan_applies()) return 0;
    int32_t code = match_rules(false, op, emulated_path);
    return code < 0 ? 0 : uint16_t(code);
}

uint32_t CallFrame::allowed(const std::string& emulated_path, uint32_t count) const {
    if (rules.empty() || !plan_applies()) return count;
    int32_t bytes = match_rules(true, op_, emulated_path);
    return bytes < 0 || uint32_t(bytes) >= count ? count : uint32_t(bytes);
}

// Writes all of a trace line; a trace that cannot be written is given up
// rather than allowed to disturb the program it watches.
static void trace_write(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(trace_fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(trace_fd);
            trace_fd = -1;
            return;
        }
        done += size_t(n);
    }
}

uint16_t CallFrame::end(uint16_t result, const std::string& args) {
    if (ended_) return result;
    ended_ = true;
    if (!sys_on_main_thread()) return result;
    if (SysState* s = sys_state()) s->last_result = result;
    if (trace_fd < 0) return result;
    std::string line = std::to_string(seq_) + " " + op_;
    // Control bytes in a name are shown as the listing shows them, so a
    // trace line stays one line.
    if (!args.empty()) line += " " + name_shown(args);
    line += " " + std::to_string(result) + "\n";
    trace_write(line);
    return result;
}

void sys_set_last_result(uint16_t result) {
    if (!sys_on_main_thread()) return;
    if (SysState* s = sys_state()) s->last_result = result;
}

void call_note_drive_write(uint16_t drive) {
    if (!plan_applies() || drive < 1 || drive > DRIVE_COUNT) return;
    const MachineProfile& m = machine_profile();
    if (!m.eject_drive || drive != uint16_t(m.eject_drive - 'A' + 1)) return;
    if (++eject_writes == m.eject_after) ejected[drive] = true;
}

bool drive_ejected(uint16_t drive) {
    return drive >= 1 && drive <= DRIVE_COUNT && ejected[drive];
}
