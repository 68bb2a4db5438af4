// The one state record of the command and its reset. It lives at the bottom
// of the rooms above the platform, so that every room can be linked, and
// tested, without the run sequence above it.
#include "core/run_state.h"

#include <new>

RunState rs;

// Sets every field of rs to its start value: zero, except where a field's
// declaration gives another.
void reset_run_state() {
    rs.~RunState();
    new (&rs) RunState{};
}
