// Capture of extended-attribute lists.
#ifndef VELDAR_ARCHIVE_EAS_H
#define VELDAR_ARCHIVE_EAS_H

enum EaBuffer { EA_DIR_BUFFER = 0, EA_FILE_BUFFER = 1 };

// Queries all extended attributes of path into the selected buffer.
void query_eas(const char* path, EaBuffer which);

#endif
