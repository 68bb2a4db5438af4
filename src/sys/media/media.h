// Media behind a record of operations. A medium whose look (drive_look)
// set Medium::ops is served by that record: the platform's operations ask
// it to locate, open, read, write, list, remove, label, count and format,
// and never ask what kind of medium it is. A diskette image or a floppy
// device (image_medium.cpp) is the one kind served this way; host folders
// are served by the host calls directly.
#ifndef VELDAR_SYS_MEDIA_MEDIA_H
#define VELDAR_SYS_MEDIA_MEDIA_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sys/host/host.h"

// What the record keeps of the medium that a look saw (its mounted volume).
struct MediumData {
    virtual ~MediumData() = default;
};

// One file opened on a medium behind a record.
struct MediumFile {
    const struct MediumOps* ops;  // the record that opened it
    explicit MediumFile(const MediumOps* o) : ops(o) {}
    virtual ~MediumFile() = default;
};

// One entry of a directory listing, ready to be handed out by a search.
struct MediumEntry {
    FoundEntry found;  // the record a search returns
};

struct MediumOps {
    // Fills *out, which arrives as for a missing entry (names as given,
    // nothing found), for p as path_locate does on a host folder: names as on
    // the medium, parent_found, kind, and a status whose st_dev/st_ino name
    // the entry uniquely among every file the platform opens, st_size its
    // size, st_mode a regular file or a directory with the owner's write bit
    // unless it is read-only, st_mtim a stamp that changes with every write.
    // host stays "" and dir_fd -1.
    void (*locate)(const Medium& m, const EmuPath& p, Located* out);
    // Opens the located file l of p, made anew when it is missing (create),
    // cut to 0 bytes when replace, with attribute for a new or replaced
    // file; writing says the handle may write. access and share are the
    // open's, held against the opens of other processes as a host file's
    // are: 32 when one of them stands in the way, or when replace meets a
    // file another process has open. *id receives the identity (st_dev,
    // st_ino) of the file as locate will give it from now on.
    uint16_t (*open)(const Medium& m, const EmuPath& p, const Located& l, bool create, bool replace, uint16_t attribute,
                     bool writing, uint16_t access, uint16_t share, std::shared_ptr<MediumFile>* out, uint64_t* dev,
                     uint64_t* ino);
    // Reads up to count bytes at pos; *got is how many (short at the end).
    uint16_t (*read)(MediumFile& f, uint64_t pos, void* buffer, uint32_t count, uint32_t* got);
    // Writes count bytes at pos, taking what fits on a full medium (*done
    // says how much, with result 0).
    uint16_t (*write)(MediumFile& f, uint64_t pos, const void* buffer, uint32_t count, uint32_t* done);
    // The file's length now.
    uint64_t (*size)(MediumFile& f);
    // Makes what was written through f, and its directory entry, last.
    uint16_t (*commit)(MediumFile& f);
    // Removes the located file l (never a directory); 32 when another
    // process has it open.
    uint16_t (*remove)(const Medium& m, const Located& l);
    // Makes the directory p, located as l (missing, its parent found).
    uint16_t (*make_dir)(const Medium& m, const EmuPath& p, const Located& l);
    // The entries of the located directory dir whose names match pattern
    // (a single name when single, looked up rather than matched), "." and
    // ".." first below the root, then sorted by name.
    uint16_t (*list)(const Medium& m, const EmuPath& dir, const Located& l, const std::string& pattern, bool single,
                     std::vector<MediumEntry>* out);
    // The ATTR_ bits of the located entry l, and storing R, H, S and A.
    uint16_t (*attributes)(const Medium& m, const Located& l);
    uint16_t (*set_attributes)(const Medium& m, const Located& l, uint16_t attributes);
    // Sets the label ("" clears it).
    uint16_t (*set_label)(const Medium& m, const std::string& label);
    // Fills the allocation record from the medium's own count.
    uint16_t (*allocation)(const Medium& m, FsAllocation* out);
    // What formatting would erase (files and directories), into *survey;
    // 0, or the reason formatting is refused (32 for a file another process
    // has open, named in survey->stopped_at).
    uint16_t (*survey)(const Medium& m, DisketteSurvey* survey);
    // Formats the medium at size_kb with label.
    uint16_t (*format)(const Medium& m, uint16_t size_kb, const std::string& label, DisketteSurvey* survey);
};

// The record of a diskette image or a floppy device.
extern const MediumOps image_ops;

// Looks at what a diskette bay leads to when that is a regular file or a
// block device (status st, canonical host path real): an image medium.
// Fills m's state, ops, data, label, protection and cluster size.
void image_look(const std::string& real, const struct stat& st, Medium* m);
// True when bay names an image file that does not exist yet (its name ends
// in .img or .ima): the formatter makes it.
bool image_wanted(const std::string& bay);
// Makes the absent image file bay names, empty; 0 or a result code.
uint16_t image_create(const std::string& bay);
// Forgets every mounted image (the platform restarts on another machine).
void images_reset();

#endif
