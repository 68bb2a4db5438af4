// The child under a pseudo-terminal of its own, and the changer playing its
// operator: output copied out as it comes, the user's keys passed in, and
// the diskette prompts answered.
#ifndef VELDAR_TOOLS_CHANGER_SESSION_H
#define VELDAR_TOOLS_CHANGER_SESSION_H

#include <string>
#include <vector>

#include "media.h"

struct SessionOptions {
    std::string bay;                // host path of the bay
    char bay_letter;                // its drive letter
    Stack stack;                    // the media and where they are
    std::string hook;               // shell command run before each insertion, "" for none
    std::string program;            // host path of the program to run
    std::vector<std::string> args;  // its arguments, argv[0] first
};

// Runs the program and plays its operator until it ends. Returns the
// changer's exit status: the child's own, 128 + signal when a signal ended
// it, or 2 when it could not be started (said on standard error).
int run_session(const SessionOptions& options);

#endif
