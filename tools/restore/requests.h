// What veldar-restore says when it asks for a diskette: one text, built in
// one place, so that a front end which answers the request on the user's
// behalf knows it by the very words the command writes.
#ifndef VELDAR_TOOLS_RESTORE_REQUESTS_H
#define VELDAR_TOOLS_RESTORE_REQUESTS_H

#include <string>

// The request for diskette number (its decimal text) in drive letter, with
// its line end, as written to standard error.
std::string diskette_request_text(const std::string& number, char letter);

#endif
