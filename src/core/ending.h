// How a run ends: the exit codes and the one way out that every room may
// take. The definitions live with the run sequence (src/run/run.cpp), the top
// of the command; the rooms below reach them through these declarations only.
#ifndef VELDAR_CORE_ENDING_H
#define VELDAR_CORE_ENDING_H

#include <cstdint>

// The process exit codes, left in rs.run.exit_code.
enum : uint16_t {
    EXIT_NORMAL = 0,          // every selected file was backed up
    EXIT_NO_FILES = 1,        // nothing passed the selection rules
    EXIT_NOT_ALL_COPIED = 2,  // a file was not copied in full, or the walk left out a directory or a name
    EXIT_INTERRUPTED = 3,     // Ctrl+C or Ctrl+Break
    EXIT_FATAL = 4,           // a fatal error after its message
    EXIT_NO_FORMATTER = 6,    // the formatter could not be started
};

// Shows message number, sets exit code 4 and ends the run through
// clean_up_and_exit. Never returns. A display that fails ends the run too,
// with the exit code as it stood (4 when it was 0).
[[noreturn]] void fatal_error(uint16_t number);
// The only clean-up path: finishes the target disk unless a target write
// was under way or failed or the medium is gone, closes what is open, puts
// the default drive and the source directory back, frees the buffers and
// ends the process with rs.run.exit_code. Never returns; entered again from
// inside itself it goes on after the step it was in.
[[noreturn]] void clean_up_and_exit();
// Switches hard-error pop-ups on and ends the process with rs.run.exit_code.
[[noreturn]] void exit_process();

#endif
