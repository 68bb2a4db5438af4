// Where the disks of a set are read from: host folders, or a drive of the
// machine (a fixed drive's \VELDAR, or diskettes asked for one by one).
#ifndef VELDAR_TOOLS_RESTORE_DISK_SOURCES_H
#define VELDAR_TOOLS_RESTORE_DISK_SOURCES_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "set_reader.h"

// A source that can also copy a piece of the current data file straight
// into a host file, which spares the bytes a trip through a buffer.
class CopyingSource : public DiskSource {
public:
    // Copies length bytes at offset of the current data file to the host
    // file descriptor fd at its position. 1 done, 0 not possible here (use
    // read_data), -1 the data could not be read, -2 the write failed.
    virtual int copy_data(uint64_t offset, uint64_t length, int fd) {
        (void)offset;
        (void)length;
        (void)fd;
        return 0;
    }
    // What tells the user where the set is, for progress lines.
    virtual std::string describe() const = 0;
    // Whether the set can be walked twice without asking for diskettes
    // again (host folders, a fixed drive).
    virtual bool rewalkable() const { return true; }
    // The host folders that hold disks of the set, as given.
    virtual std::vector<std::string> set_folders() const { return {}; }
    // Called before a prompt for a diskette, so a progress line is cleared first.
    std::function<void()> before_prompt;
    // Whether open_disk may ask the user for a disk. A source that serves
    // reads long after its walk turns it off: a disk that is not at hand is
    // then MISSING at once, never a prompt that waits for an answer.
    virtual void ask_for_disks(bool ask) { (void)ask; }
    // True for a source whose disks come and go (diskettes in a bay).
    virtual bool removable_disks() const { return false; }
    // Whether the current disk's files are still the ones open_disk opened:
    // not when their folder was moved away or the diskette taken out.
    virtual bool disk_in_place() { return true; }
};

// The disks found in host folders: each folder holds CONTROL.nnn and
// VELDAR.nnn side by side (one disk or several), or is a drive root whose
// VELDAR folder does. An argument that names a control file itself stands
// for that disk. On failure returns null with *why (bad usage: no such
// folder, no control file, a disk number given twice).
std::unique_ptr<CopyingSource> open_host_folders(const std::vector<std::string>& folders, std::string* why);

// The set on drive letter of the machine profile (the platform must be
// started). A fixed drive is read from \VELDAR; a diskette drive asks for
// each diskette by number on standard error and reads one line of standard
// input as the answer. program_path (argv[0]) locates the programs
// directory for the platform. On failure returns null with *why.
std::unique_ptr<CopyingSource> open_drive(char letter, const char* program_path, std::string* why);

// True for an argument that names a drive ("A:", "d:").
bool is_drive_argument(const std::string& text);

#endif
