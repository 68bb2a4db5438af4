// Capture of extended-attribute lists.
#ifndef VELDAR_ARCHIVE_EAS_H
#define VELDAR_ARCHIVE_EAS_H

#include <cstdint>

enum EaBuffer { EA_DIR_BUFFER = 0, EA_FILE_BUFFER = 1 };

// Queries all extended attributes of path (a bare name in the current
// directory or a full path) into the selected buffer; the result is in
// last_result (8 without a buffer), and the caller decides what a failure
// means: the buffer then holds no list.
void query_eas(const char* path, EaBuffer which);
// The u32 size field at the head of the selected buffer's list; 0 without a buffer.
uint32_t ea_list_size(EaBuffer which);
// Sets that size field (0 once a caller has decided nothing is stored);
// without a buffer nothing happens.
void set_ea_list_size(EaBuffer which, uint32_t size);

#endif
