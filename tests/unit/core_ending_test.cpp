// The way out, as core offers it to every room: with nothing registered a
// fatal error or the clean-up ends the process at once with its exit code,
// a registered run's own fatal error and clean-up are entered instead, and a
// fresh state record forgets them. This executable links core and the
// platform only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "core/ending.h"
#include "core/run_state.h"
#include "sys_test_machine.h"

namespace {

// A registered run's fatal error: says which message it was given, then
// ends the way the run's would, through the clean-up.
void recording_fatal(uint16_t number) {
    std::fprintf(stderr, "fatal %u with exit code %u\n", unsigned(number), unsigned(rs.ending.exit_code));
    set_exit_code(EXIT_FATAL);
    clean_up_and_exit();
}

// A registered run's clean-up: says so and ends with the exit code.
void recording_clean_up() {
    std::fprintf(stderr, "clean-up with exit code %u\n", unsigned(rs.ending.exit_code));
    std::fflush(stderr);
    _exit(rs.ending.exit_code);
}

enum Way { FATAL, CLEAN_UP };

struct EndingCase {
    const char* title;      // what the row shows
    bool registered;        // a run registered its way out
    bool reset_after;       // the state record was reset after the registration
    Way way;                // fatal_error(1036) or clean_up_and_exit()
    uint16_t exit_code;     // exit code before the way out
    int ends_with;          // the process's exit code
    const char* stderr_re;  // what standard error holds
};

const EndingCase ending_cases[] = {
    {"fatal error, nothing registered", false, false, FATAL, EXIT_NORMAL, 4, "^$"},
    {"clean-up, nothing registered", false, false, CLEAN_UP, EXIT_NOT_ALL_COPIED, 2, "^$"},
    {"clean-up keeps an interrupted run's code", false, false, CLEAN_UP, EXIT_INTERRUPTED, 3, "^$"},
    {"fatal error of a registered run", true, false, FATAL, EXIT_NORMAL, 4,
     "^fatal 1036 with exit code 0\nclean-up with exit code 4\n$"},
    {"clean-up of a registered run", true, false, CLEAN_UP, EXIT_NO_FILES, 1, "^clean-up with exit code 1\n$"},
    {"a reset forgets the registered run", true, true, FATAL, EXIT_NORMAL, 4, "^$"},
};

TEST(Ending, WayOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScratchMachine machine;
    machine.dir("c");
    for (const EndingCase& c : ending_cases) {
        reset_run_state();
        machine.start("[drive C]\ntype = fixed\npath = c\n", &rs);
        if (c.registered) register_run_ending(recording_fatal, recording_clean_up);
        if (c.reset_after) reset_run_state();
        set_exit_code(c.exit_code);
        if (c.way == FATAL)
            EXPECT_EXIT(fatal_error(1036), ::testing::ExitedWithCode(c.ends_with), c.stderr_re) << c.title;
        else
            EXPECT_EXIT(clean_up_and_exit(), ::testing::ExitedWithCode(c.ends_with), c.stderr_re) << c.title;
    }
}

}  // namespace
