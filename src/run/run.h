// Run sequence and termination: the entry routine, the run loop, the one
// clean-up path, fatal errors and the Ctrl+C / Ctrl+Break handler.
#ifndef VELDAR_RUN_RUN_H
#define VELDAR_RUN_RUN_H

#include <cstdint>

#include "core/ending.h"

// The entry routine: set-up steps in their fixed order, then the run loop.
// Never returns; every run ends in clean_up_and_exit.
[[noreturn]] void run_command(int argc, char** argv);
// 1000 when the platform is the wrong version; any other value is ignored.
uint16_t check_platform_version();
// The run's fatal error and its clean-up, which the entry routine registers
// as the way out (fatal_error and clean_up_and_exit reach them). Neither
// returns.
[[noreturn]] void end_run_fatally(uint16_t number);
[[noreturn]] void clean_up_run();
// The run loop: walk, first disk, every selected entry through the engine.
[[noreturn]] void run_all_files();
// Registers break_handler for Ctrl+C and Ctrl+Break.
void install_break_handler();
// Called by the platform on the main thread for Ctrl+C or Ctrl+Break.
void break_handler();

#endif
