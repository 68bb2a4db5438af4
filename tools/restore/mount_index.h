// The index a mounted set answers from: every folder and file of the set
// as a host tree, built once by a walk of the set, held compactly in a few
// flat arrays (names, parts and extended-attribute lists in pools), and
// never changed afterwards, so any number of readers may use it at once.
//
// What the tree shows: the newest whole copy of each path; every whole
// copy also under the folder of its run, below VERSIONS_NAME (when the set
// holds more than one run); and, at the root, PROBLEMS_NAME, a text of
// every file left out (cut off, incomplete, damaged, refused) and every
// damage the walk met. Names are shown as host names: control bytes as
// \xHH, so a name never forges a line of a listing. A set's name cannot
// hold a backslash (such a record is refused), so the escaped form never
// meets a real name.
#ifndef VELDAR_TOOLS_RESTORE_MOUNT_INDEX_H
#define VELDAR_TOOLS_RESTORE_MOUNT_INDEX_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "set_reader.h"

// Names the index adds at the root.
constexpr const char* VERSIONS_NAME = ".versions";
constexpr const char* PROBLEMS_NAME = ".problems";

enum : uint8_t {
    NODE_DIR = 1,       // a folder
    NODE_FILE = 2,      // one whole copy of a file
    NODE_PROBLEMS = 3,  // the text of what the set could not show
};

// MountNode::parent of a node no folder shows.
constexpr uint32_t NO_PARENT = 0xFFFFFFFFu;

// One folder or file of the tree.
struct MountNode {
    uint32_t parent;       // the folder it is shown in (the main tree's, when it is in both); the root's own is 0
    uint32_t name_at;      // offset of the shown name in MountIndex::names
    uint32_t first;        // folders: first child in children; files: first part in parts
    uint32_t count;        // folders: children; files: parts
    uint32_t size;         // bytes of the file (0 for a folder)
    uint32_t ea_at;        // offset of the stored list in MountIndex::eas
    uint16_t ea_length;    // bytes of that list; 0 for none
    uint16_t name_length;  // bytes of the shown name
    uint16_t attributes;   // attribute bits of the record (0x10 added for folders)
    uint16_t write_date;   // packed date
    uint16_t write_time;   // packed time
    uint16_t run;          // run that wrote this copy, from 1 (0 for the index's own entries)
    uint8_t kind;          // NODE_DIR, NODE_FILE or NODE_PROBLEMS
};

// One part of a file: where its bytes lie.
struct MountPart {
    uint32_t data_offset;  // offset in the disk's data file
    uint32_t length;       // bytes of the file in this part
    uint8_t disk;          // disk number
};

// What a disk looked like when the index was built, so that a disk put
// back later can be told to be the same one.
struct MountDisk {
    uint64_t control_size;  // bytes of its control file
    uint64_t data_size;     // bytes of its data file
    uint64_t fingerprint;   // hash of the whole control file
    bool seen;              // the walk read this disk
};

struct MountIndex {
    std::vector<MountNode> nodes;    // node 0 is the root folder
    std::vector<uint32_t> children;  // each folder's children, sorted by shown name
    std::vector<MountPart> parts;    // each file's parts, in file order
    std::string names;               // the shown names, one after another
    std::string eas;                 // the stored lists, one after another
    std::string problems;            // the text of PROBLEMS_NAME; empty when the set is whole
    std::vector<MountDisk> disks;    // by disk number (index 0 unused)
    unsigned runs = 0;               // runs recognised in the set
    unsigned files_shown = 0;        // files in the main tree
    unsigned copies = 0;             // whole copies of files in all runs
    unsigned files_left_out = 0;     // files in no tree (not whole or refused)
    unsigned disks_read = 0;         // disks the walk could read
    bool stopped = false;            // the walk was stopped by the user
    time_t built_at = 0;             // when the walk ended: the folders' time
    // The shown name of node.
    std::string name_of(uint32_t node) const { return names.substr(nodes[node].name_at, nodes[node].name_length); }
    // The child of folder called name, or -1.
    int64_t find_child(uint32_t folder, const char* name, size_t length) const;
    // The node a host path ("/", "/SRC/DOCS") names, or -1.
    int64_t find_path(const char* path) const;
    // The host path of node below the mount ("/SRC/DOCS").
    std::string path_of(uint32_t node) const;
};

// Walks the whole set of source into *index. stop() says when the user
// asked to stop (the walk then ends and index->stopped is set).
void build_mount_index(DiskSource& source, MountIndex* index, bool (*stop)());

// The hash of the current control file of source, of size bytes, in
// *fingerprint; false when it cannot be read.
bool control_fingerprint(DiskSource& source, uint64_t size, uint64_t* fingerprint);

#endif
