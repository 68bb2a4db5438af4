// Call bookkeeping: every platform operation opens a CallFrame and ends it
// once, so each call has a sequence number, can be made to fail by the
// fault plan of the profile, and leaves one trace line. The numbering,
// break= and eject= are kept here; the plan's lines and the trace file are
// the machine's (machine/faults.cpp), reached through the hooks it installs
// at start, so that no sub-room needs the machine to make a call.
//
// The plan and the trace belong to the program the user started: a program
// that veldar starts (the formatter) runs without them, and so does the
// writer thread, whose write was decided on when it was issued.
#include <atomic>
#include <exception>

#include "sys/host/host.h"

// What the sub-rooms above lent. Read on the main thread only, but for the
// two hooks the host signal handler calls, which are in place before it is.
static PlatformHooks hooks;
static uint32_t seq;                                // number of the last call begun
static bool break_fired;                            // break=N has been delivered
static uint32_t eject_writes;                       // calls so far that wrote to the eject= drive
static std::atomic<bool> ejected[DRIVE_COUNT + 1];  // by drive number: the medium is gone for the rest of the run

void platform_hooks_install(const PlatformHooks& h) {
    hooks = h;
}

const PlatformHooks& platform_hooks() {
    return hooks;
}

void calls_reset() {
    seq = 0;
    break_fired = false;
    eject_writes = 0;
    for (auto& e : ejected) e = false;
}

// True when the plan and the trace apply to this call.
static bool plan_applies() {
    return sys_on_main_thread() && !sys_is_child();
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
    if (hooks.before_call) hooks.before_call(op);
}

CallFrame::~CallFrame() {
    // A call that an exception carries away (a harness's exit hook) ends
    // without a result, as a process that ended inside it would.
    if (!ended_ && std::uncaught_exceptions() <= unwinding_) end(NO_ERROR);
}

bool CallFrame::traced() const {
    return sys_on_main_thread() && hooks.tracing && hooks.tracing();
}

bool CallFrame::planned_as(const char* op) const {
    return plan_applies() && hooks.planned && hooks.planned(op);
}

uint16_t CallFrame::fault_as(const char* op, const std::string& emulated_path) const {
    return plan_applies() && hooks.fault ? hooks.fault(op, emulated_path) : 0;
}

uint32_t CallFrame::allowed(const std::string& emulated_path, uint32_t count) const {
    return plan_applies() && hooks.allowed ? hooks.allowed(op_, emulated_path, count) : count;
}

uint16_t CallFrame::end(uint16_t result, const std::string& args) {
    if (ended_) return result;
    ended_ = true;
    if (!sys_on_main_thread()) return result;
    if (SysState* s = sys_state()) s->last_result = result;
    if (hooks.trace) hooks.trace(seq_, op_, args, result);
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
