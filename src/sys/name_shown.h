// How a name from outside is shown on the console, in the log, in the trace
// and by veldar-restore: control bytes (below 0x20, and 0x7F) as \xHH, every
// other byte as it is, so a name cannot move the cursor, recolour the
// terminal or split a line. A listed name never holds '\', so the \xHH form
// cannot be mistaken for a name.
#ifndef VELDAR_SYS_NAME_SHOWN_H
#define VELDAR_SYS_NAME_SHOWN_H

#include <string>

std::string name_shown(const std::string& name);

#endif
