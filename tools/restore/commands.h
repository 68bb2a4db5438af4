// The three commands of veldar-restore, each a walk of the set with its
// own visitor. Each returns the exit status.
#ifndef VELDAR_TOOLS_RESTORE_COMMANDS_H
#define VELDAR_TOOLS_RESTORE_COMMANDS_H

#include <atomic>
#include <string>
#include <vector>

#include "disk_sources.h"

// Exit statuses.
enum : int {
    EXIT_WHOLE = 0,        // everything whole (and matching, restored)
    EXIT_DIFFERED = 1,     // something differed, was incomplete or was skipped
    EXIT_DAMAGED = 2,      // the set is damaged, or the command line is wrong
    EXIT_INTERRUPTED = 3,  // Ctrl+C or a signal to stop
};

// Set by the signal handling when the user asks to stop.
extern std::atomic<bool> stop_now;

// Removes a file restore is writing under its temporary name, if any. Safe
// to call from the platform's break handler (it runs on the main thread).
void discard_partial_file();

struct Options {
    bool json = false;              // list: one JSON object per entry
    std::string against;            // verify: the host folder to compare with ("" for none)
    std::string destination;        // restore: the host folder to restore into
    std::vector<std::string> only;  // restore: patterns of what to restore (empty: everything)
    bool overwrite = false;         // restore: replace existing files
};

int list_set(CopyingSource& source, const Options& options);
int verify_set(CopyingSource& source, const Options& options);
int restore_set(CopyingSource& source, const Options& options);

// Whether path ('\' separated) is selected by patterns: a pattern matches
// the path or one of its folders (then the whole subtree), case-insensitively,
// '*' any run of characters within a component and '?' any one character.
// With matched (one flag per pattern), every pattern that selects the path
// is marked in it.
bool path_selected(const std::vector<std::string>& patterns, const std::string& path,
                   std::vector<bool>* matched = nullptr);

#endif
