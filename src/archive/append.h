// Appending to an existing set.
#ifndef VELDAR_ARCHIVE_APPEND_H
#define VELDAR_ARCHIVE_APPEND_H

void check_last_disk();
void link_appended_records();

#endif
