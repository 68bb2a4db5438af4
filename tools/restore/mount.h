// veldar-restore mount and umount: a set served as a read-only file system
// through FUSE, its index in memory, its data read from the disks on demand.
#ifndef VELDAR_TOOLS_RESTORE_MOUNT_H
#define VELDAR_TOOLS_RESTORE_MOUNT_H

#include <string>

#include "disk_sources.h"

struct MountOptions {
    std::string mountpoint;   // the empty folder the set appears in
    bool foreground = false;  // -f: stay in the foreground, messages on standard error
    std::string options;      // -o: comma-separated mount options
};

// Checks the mount point and the options before the set is read: "" when
// they will do, else why not (a usage error).
std::string check_mount_request(const MountOptions& options);

// Reads the set's index from source and serves it at options.mountpoint
// until it is unmounted or the program is told to stop. Returns the exit
// status.
int mount_set(CopyingSource& source, const MountOptions& options);

// Unmounts a set mounted at mountpoint. Returns the exit status.
int unmount_set(const std::string& mountpoint);

#endif
