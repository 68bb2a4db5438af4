// How a name is shown to a person: control bytes (below 0x20, and 0x7F) as
// \xHH, so a name can neither break a line of a report nor send the
// terminal a command. One rule for the console's reports, the trace, and
// whatever shows a set's names on the host.
#ifndef VELDAR_SYS_NAME_SHOWN_H
#define VELDAR_SYS_NAME_SHOWN_H

#include <string>

// The name with its control bytes shown as \xHH.
std::string name_shown(const std::string& name);

#endif
