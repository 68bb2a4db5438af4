// The one way out. How a run ends belongs to the run sequence at the top,
// but every room below it ends a run: the run registers its fatal error and
// its clean-up here at its start, as it registers its break handler with
// the platform, and the rooms call these entries, which need nothing above
// core to link. Without a registered run (a room used on its own) the
// process ends at once with the exit code.
#include "core/ending.h"

#include "core/run_state.h"
#include "sys/sys.h"

void register_run_ending(void (*fatal)(uint16_t number), void (*clean_up)()) {
    rs.ending.fatal_error = fatal;
    rs.ending.clean_up_and_exit = clean_up;
}

void set_exit_code(uint16_t code) {
    rs.ending.exit_code = code;
}

// The registered fatal error shows the message before it sets the exit
// code, so a display that fails leaves the code as it stood. Should it
// ever come back, the run still ends here.
void fatal_error(uint16_t number) {
    if (rs.ending.fatal_error != nullptr) rs.ending.fatal_error(number);
    rs.ending.exit_code = EXIT_FATAL;
    clean_up_and_exit();
}

void clean_up_and_exit() {
    if (rs.ending.clean_up_and_exit != nullptr) rs.ending.clean_up_and_exit();
    exit_process();
}

// Turns hard-error pop-ups back on and ends the whole process with
// rs.ending.exit_code.
void exit_process() {
    sys_set_error_popups(1);
    sys_exit(EXIT_PROCESS, rs.ending.exit_code);
}
