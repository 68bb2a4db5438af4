// The fault plan and the trace, lent to every call's frame (host/calls.cpp)
// through the platform's hooks.
//
// Each call leaves one trace line:
//
//     SEQ OP ARGS RESULT
//
// SEQ counts platform calls from 1, OP is the operation's name without its
// sys_ prefix, ARGS are its main arguments (paths in their emulated form,
// then numbers; control bytes written as \xHH so a line stays a line) and
// RESULT its result code. A call made from inside a signal handler that runs
// at the start of another call is numbered after it and traced before it.
//
// The frame asks the plan only for a call of the main thread in the
// program the user started.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "sys/machine/machine.h"

static std::vector<FaultRule> rules;  // the plan's fail= and short= lines with their counters
static int trace_fd = -1;             // the trace file, or -1

int faults_reset() {
    calls_reset();
    rules = machine_profile().faults;
    for (FaultRule& r : rules) r.seen = 0;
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

static bool plan_has(const char* op) {
    for (const FaultRule& r : rules)
        if (r.op == op) return true;
    return false;
}

static uint16_t plan_fault(const char* op, const std::string& emulated_path) {
    if (rules.empty()) return 0;
    int32_t code = match_rules(false, op, emulated_path);
    return code < 0 ? 0 : uint16_t(code);
}

static uint32_t plan_allowed(const char* op, const std::string& emulated_path, uint32_t count) {
    if (rules.empty()) return count;
    int32_t bytes = match_rules(true, op, emulated_path);
    return bytes < 0 || uint32_t(bytes) >= count ? count : uint32_t(bytes);
}

static bool trace_on() {
    return trace_fd >= 0;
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

static void trace_call(uint32_t seq, const char* op, const std::string& args, uint16_t result) {
    if (trace_fd < 0) return;
    std::string line = std::to_string(seq) + " " + op;
    // Control bytes in a name are shown as the listing shows them, so a
    // trace line stays one line.
    if (!args.empty()) line += " " + name_shown(args);
    line += " " + std::to_string(result) + "\n";
    trace_write(line);
}

void faults_lend(PlatformHooks* hooks) {
    hooks->planned = plan_has;
    hooks->fault = plan_fault;
    hooks->allowed = plan_allowed;
    hooks->tracing = trace_on;
    hooks->trace = trace_call;
}
