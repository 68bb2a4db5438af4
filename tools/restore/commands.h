// The three commands of veldar-restore, each a walk of the set with its
// own visitor. Each returns the exit status.
#ifndef VELDAR_TOOLS_RESTORE_COMMANDS_H
#define VELDAR_TOOLS_RESTORE_COMMANDS_H

#include <atomic>
#include <cstdio>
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

// The path in the set of the file restore is writing; "" for none.
std::string partial_file_path();

struct Options {
    bool json = false;              // list: one JSON object per entry
    std::string against;            // verify: the host folder to compare with ("" for none)
    std::string destination;        // restore: the host folder to restore into
    std::vector<std::string> only;  // restore: patterns of what to restore (empty: everything)
    bool overwrite = false;         // restore: replace existing files
    unsigned version = 0;       // restore: the version of each file to restore (1 the oldest); 0 the newest whole one
    bool all_versions = false;  // restore: every version, the older ones beside the newest as NAME.~N~
};

// Writes text to stream (standard output or error), checking the write: a
// failed one ends the run, with a message on the other stream.
void put_text(FILE* stream, const std::string& text);

// Flushes both streams; true when a write to either has failed.
bool output_has_failed();

int list_set(CopyingSource& source, const Options& options);
int verify_set(CopyingSource& source, const Options& options);
int restore_set(CopyingSource& source, const Options& options);

// Whether path ('\' separated) is selected by patterns: a pattern matches
// the path or one of its folders (then the whole subtree), case-insensitively,
// '*' any run of characters within a component and '?' any one character.
bool path_selected(const std::vector<std::string>& patterns, const std::string& path);

#endif
