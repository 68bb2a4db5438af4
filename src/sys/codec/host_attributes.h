// The attributes a host file reads as, taken off the file itself: its mode,
// its user.DOSATTRIB value, its archive stamp and its name. The platform
// reads its drives' files this way and the restore the files it compares
// with a set, so the two can never disagree about what a file holds.
#ifndef VELDAR_SYS_CODEC_HOST_ATTRIBUTES_H
#define VELDAR_SYS_CODEC_HOST_ATTRIBUTES_H

#include <cstdint>
#include <string>

#include <sys/stat.h>

// A host file whose xattrs are read: by path, links followed, or through an
// open descriptor when path is null.
struct HostFile {
    const char* path;
    int fd;
};

// The read-only, hidden, system and archive bits of f, whose status is st,
// named name ("" for a drive's root, which no name makes hidden). Read-only
// is the owner's missing write bit. The other bits come from user.DOSATTRIB
// in any form the codec reads; without a readable value the file has the
// archive bit (it was never backed up) and a dot-file is hidden. A clear
// archive bit whose stamp no longer matches the file's size and time reads
// as set: some program changed the file after its backup.
uint16_t host_attributes_read(const HostFile& f, const struct stat& st, const std::string& name);

#endif
