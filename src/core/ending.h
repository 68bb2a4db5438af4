// How a run ends: the exit codes and the one way out that every room may
// take. The run sequence (src/run/run.cpp), the top of the command, registers
// its fatal error and its clean-up at its start; the rooms below reach them
// through these entries only, which core defines.
#ifndef VELDAR_CORE_ENDING_H
#define VELDAR_CORE_ENDING_H

#include <cstdint>

// The process exit codes, left in rs.ending.exit_code.
enum : uint16_t {
    EXIT_NORMAL = 0,          // every selected file was backed up
    EXIT_NO_FILES = 1,        // nothing passed the selection rules
    EXIT_NOT_ALL_COPIED = 2,  // a file was not copied in full, or the walk left out a directory or a name
    EXIT_INTERRUPTED = 3,     // Ctrl+C or Ctrl+Break
    EXIT_FATAL = 4,           // a fatal error after its message
    EXIT_NO_FORMATTER = 6,    // the formatter could not be started
};

// Registers the run's own fatal error and clean-up, which the two entries
// below then call; neither may return. reset_run_state forgets them.
void register_run_ending(void (*fatal)(uint16_t number), void (*clean_up)());
// Sets the exit code the process will end with.
void set_exit_code(uint16_t code);
// Shows message number, sets exit code 4 and ends the run through
// clean_up_and_exit. Never returns. A display that fails ends the run too,
// with the exit code as it stood (4 when it was 0). With no run registered
// nothing is shown and the process ends with exit code 4.
[[noreturn]] void fatal_error(uint16_t number);
// The only clean-up path: finishes the target disk unless a target write
// was under way or failed or the medium is gone, closes what is open, puts
// the default drive and the source directory back, frees the buffers and
// ends the process with rs.ending.exit_code. Never returns; entered again
// from inside itself it goes on after the step it was in. With no run
// registered the process ends at once.
[[noreturn]] void clean_up_and_exit();
// Switches hard-error pop-ups on and ends the process with rs.ending.exit_code.
[[noreturn]] void exit_process();

#endif
