// Diskette images (and floppy devices) named on the command line: the disks
// of a set on them read through the platform's FAT driver, never written.
#ifndef VELDAR_TOOLS_RESTORE_IMAGE_FILES_H
#define VELDAR_TOOLS_RESTORE_IMAGE_FILES_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "sys/fat/fat.h"

class ImageFiles {
public:
    ~ImageFiles();
    // Opens the image or device at path read-only and mounts it. False with
    // *why when it holds no FAT file system (or cannot be read); a damaged
    // one is read as far as it holds together, with *warning saying so.
    bool open(const std::string& path, std::string* why, std::string* warning);
    // The disks of a set in its root: CONTROL.nnn by number, with the
    // VELDAR.nnn beside it (found: false when that is missing).
    struct Disk {
        fat::Entry control;  // its control file
        fat::Entry data;     // its data file
        bool has_data;       // the data file is there
    };
    const std::map<unsigned, Disk>& disks() const { return disks_; }
    // Reads length bytes at offset of the file e; false after a failed or short read.
    bool read(const fat::Entry& e, uint64_t offset, uint8_t* buffer, uint32_t length) const;
    const std::string& path() const { return path_; }
    // Whether the path given still names the image open here.
    bool still_named() const;

private:
    int fd_ = -1;                     // the image, open for reading
    std::string path_;                // as given
    fat::Volume vol_;                 // the volume mounted on it
    std::map<unsigned, Disk> disks_;  // by disk number
};

#endif
