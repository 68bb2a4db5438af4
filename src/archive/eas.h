// Capture of extended-attribute lists.
#ifndef VELDAR_ARCHIVE_EAS_H
#define VELDAR_ARCHIVE_EAS_H

#include <cstdint>

enum EaBuffer { EA_DIR_BUFFER = 0, EA_FILE_BUFFER = 1 };

// Queries all extended attributes of path into the selected buffer.
void query_eas(const char* path, EaBuffer which);
// The u32 size field at the head of the selected buffer's list.
uint32_t ea_list_size(EaBuffer which);
// Sets that size field (0 once a caller has decided nothing is stored).
void set_ea_list_size(EaBuffer which, uint32_t size);

#endif
