// The set reader: the disks of an archive set in, its directories, file
// parts and damage out, in the order the set was written.
//
// Nothing a disk says is trusted: every offset, length, count and link is
// checked against the sizes of the disk's two files before it is used. The
// chain of DirectoryRecords is followed by a loop, never by recursion, and a
// link must point past the records before it, so a chain that loops or
// points backwards ends with a report instead of running for ever.
//
// The reader never opens a file itself. A DiskSource hands it one disk at a
// time (host folders, a drive of the machine, or bytes in memory), and a
// SetVisitor hears what the walk finds. A control file is read forward
// through a window of CONTROL_WINDOW bytes that moves with the walk (no
// record is longer than 65,535 bytes, and every link points forward), and
// data is read only by the visitor, in pieces, through the source, so memory
// stays flat however big the set.
#ifndef VELDAR_TOOLS_RESTORE_SET_READER_H
#define VELDAR_TOOLS_RESTORE_SET_READER_H

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_format.h"

// One disk as a source hands it over.
struct DiskImage {
    uint64_t control_size;     // bytes in the control file
    uint64_t data_size;        // bytes in the data file
    std::string control_name;  // how reports name the control file ("d2/CONTROL.002", "A:\CONTROL.002")
    std::string data_name;     // how reports name the data file
    std::string why;           // when the disk cannot be had: why ("" says only that it is missing)
};

// What asking a source for a disk gave.
enum class DiskOutcome {
    READY,    // the disk is current; its image is filled in
    MISSING,  // the disk cannot be had; the source has said why; later disks may follow
    STOP,     // no disk can be had any more (end of input, or the source is out of disks)
};

// Where the disks come from. One disk is current at a time; reads address
// the current disk's files.
class DiskSource {
public:
    virtual ~DiskSource() = default;
    // Makes disk number current (1 for the first). continuing names the file
    // the previous disk left continued ("DIR\NAME", "" for none), so a source
    // that checks inserted diskettes can tell a disk of another set
    // (disk_belongs below).
    virtual DiskOutcome open_disk(unsigned number, const std::string& continuing, DiskImage* image) = 0;
    // Reads length bytes at offset of the current disk's control file. False
    // after a failed or short read (the source reports nothing itself).
    virtual bool read_control(uint64_t offset, uint8_t* buffer, uint32_t length) = 0;
    // Reads length bytes at offset of the current disk's data file. False
    // after a failed or short read (the source reports nothing itself).
    virtual bool read_data(uint64_t offset, uint8_t* buffer, uint32_t length) = 0;
    // Numbers of the disks the source holds above number (host folders given
    // beyond the disk that ends the set); empty for sources that cannot tell.
    virtual std::vector<unsigned> disks_above(unsigned number) {
        (void)number;
        return {};
    }
};

// A stored extended-attribute list: where it lies and its bytes (the
// platform's list format, its u32 total length first).
struct EaList {
    unsigned disk;               // disk that holds it; 0 for none
    uint64_t offset;             // data-file offset
    std::vector<uint8_t> bytes;  // the whole list; empty for none
};

// One DirectoryRecord the walk reached.
struct DirectoryFound {
    unsigned disk;           // disk number
    uint32_t record_offset;  // control-file offset of the record
    std::string path;        // path from the source root, '\' separated; "" for the root
    uint16_t file_count;     // FileRecords counted under it
    EaList ea;               // the directory's list, if any
    unsigned run;            // the run of the set that wrote it, from 1 (see walk_set)
};

// One counted FileRecord: a part of a file.
struct PartFound {
    unsigned disk;           // disk number
    uint32_t record_offset;  // control-file offset of the record
    std::string dir;         // its directory's path
    std::string name;        // the bare file name
    uint8_t part_flag;       // PART_LAST, PART_CONTINUED or PART_CUT_OFF
    uint32_t file_size;      // size of the whole file
    uint16_t part_number;    // 1 for the part that starts the file
    uint32_t data_offset;    // data-file offset of the part's bytes
    uint32_t part_length;    // the part's bytes
    uint16_t attributes;     // attribute bits
    uint16_t write_time;     // packed time
    uint16_t write_date;     // packed date
    EaList ea;               // the file's list, when this part holds it
    unsigned run;            // the run of the set that wrote it, from 1 (see walk_set)
};

// How a file ended up once the walk is past its last part.
enum class FileState {
    WHOLE,       // every byte is in the set
    CUT_OFF,     // a full fixed disk cut it off; the rest is in no part of the set
    INCOMPLETE,  // a later part is missing: a disk is missing or foreign, or the run stopped inside it
    DAMAGED,     // its parts contradict each other or the disk
};

// One thing wrong with the set, as the user hears it.
struct SetProblem {
    unsigned disk;     // disk number concerned; 0 for the set as a whole
    std::string file;  // file concerned ("" for none)
    int64_t offset;    // byte offset in that file; -1 for none
    std::string text;  // what is wrong
};

// Hears the walk. Data of a part can be read through the source while
// part() runs (its disk is current then).
class SetVisitor {
public:
    virtual ~SetVisitor() = default;
    virtual void disk(unsigned number, const DiskImage& image) {
        (void)number;
        (void)image;
    }
    virtual void directory(const DirectoryFound& dir) = 0;
    virtual void part(const PartFound& part) = 0;
    // The file whose parts were just delivered is done with; last is its
    // last part the walk delivered.
    virtual void file_done(const PartFound& last, FileState state, const std::string& why) = 0;
    virtual void problem(const SetProblem& problem) = 0;
    // True when the walk should stop at once (Ctrl+C).
    virtual bool stop_requested() { return false; }
};

// What the walk learned about the set as a whole.
struct WalkSummary {
    unsigned disks_read;  // disks read
    unsigned last_disk;   // number of the disk marked last; 0 when none was
    unsigned problems;    // problems reported
    bool stopped;         // the visitor asked to stop
};

// Bytes of a control file the walk holds at a time: one read of a host
// file, and more than the longest record.
constexpr uint32_t CONTROL_WINDOW = 64u << 10;

// Walks the set from disk 1 until the disk marked last (or the source has no
// more), telling visitor everything in order.
//
// The data file of each disk must hold exactly what its records claim, in
// the order they were written: each directory's list, each part's list and
// bytes directly after the previous record's, no gap, no overlap, nothing
// after the last (a record a run left uncounted may have written any part
// of its bytes). A part that stands elsewhere is damage, reported at its
// record, and its file is not delivered.
//
// The runs of a set appended to are told apart by their directories: one
// run writes each directory once and in the walk's order (depth first,
// names compared without regard to case), so a directory that was already
// written in the current run, or that sorts before the one before it,
// begins the next run. Each disk's first record, which repeats the
// directory the previous disk ended in, begins none. window is the bytes of control
// file held at a time (a record longer than it is held whole all the same);
// what the walk reports does not depend on it.
WalkSummary walk_set(DiskSource& source, SetVisitor& visitor, uint32_t window = CONTROL_WINDOW);

// The versions of the files of a set: a set appended to holds a path once
// for every run that copied it. Numbered in set order, 1 the oldest.
struct FileVersion {
    unsigned number;        // which version this file is of its path, 1 the oldest
    unsigned count;         // how many versions its path has in the set
    unsigned newest_whole;  // the newest version that is whole; 0 when none is
};

// Every file of a set with its version, found by one walk of the control
// files (no data is read). What it keeps grows with files: a hash and a
// place per file, the paths themselves only for paths seen more than once.
class VersionIndex {
public:
    // Walks the set through source; stop, when given, is asked whether to
    // stop (the walk then ends early and the index is incomplete). Returns
    // the walk's summary and counts the files and bytes on the way.
    WalkSummary build(DiskSource& source, SetVisitor* stop = nullptr);
    // The version of the file whose first delivered record is first: its
    // first part as part() hands it, or, for a file file_done hands without
    // a part before it (a record a run left uncounted), that record.
    // Version 1 of 1 for a file the index never saw.
    FileVersion find(const PartFound& first) const;
    uint64_t files = 0;  // files of the set (every state)
    uint64_t bytes = 0;  // bytes of their parts

    struct Entry {
        uint64_t place;       // disk << 32 | offset of the file's first delivered record
        uint64_t hash;        // of its path
        uint32_t order;       // its place among the set's files
        bool whole;           // delivered whole
        FileVersion version;  // what find gives
    };

private:
    std::vector<Entry> entries_;  // by place
};

// Whether the current control file of source, of control_size bytes, is disk
// number of the set being read: its header is this format's and names that
// disk, and when the previous disk left a file continued ("DIR\NAME"), its
// first record continues that file. When not, *why says what the disk is
// instead.
bool disk_belongs(DiskSource& source, uint64_t control_size, unsigned number, const std::string& continuing,
                  std::string* why);

// One attribute of a stored list.
struct EaPair {
    std::string name;   // as the list names it: user attributes without "user.", ACLs by their full names
    std::string value;  // its bytes
};

// Splits a stored list into its attributes (pairs may be null to check
// only). False, with *why, when the list is malformed.
bool parse_ea_list(const std::vector<uint8_t>& list, std::vector<EaPair>* pairs, std::string* why);

// Why the entry dir\name cannot be put under a destination folder without
// leaving it: "" when it can. name may be "" for a directory.
std::string unsafe_entry_reason(const std::string& dir, const std::string& name);

// The DOS-style name of a disk's file: "CONTROL.001", "VELDAR.042".
std::string disk_file_name(const char* word, unsigned number);

// The disk number a file name "CONTROL.nnn" (any case) stands for; 0 when
// it is no such name.
unsigned control_file_number(const std::string& name);

// A source that holds disks as bytes in memory (the tests' and the fuzzer's).
class MemorySource : public DiskSource {
public:
    struct Disk {
        unsigned number;               // disk number
        std::vector<uint8_t> control;  // control file
        std::vector<uint8_t> data;     // data file
    };
    std::vector<Disk> disks;  // in any order
    DiskOutcome open_disk(unsigned number, const std::string& continuing, DiskImage* image) override;
    bool read_control(uint64_t offset, uint8_t* buffer, uint32_t length) override;
    bool read_data(uint64_t offset, uint8_t* buffer, uint32_t length) override;
    std::vector<unsigned> disks_above(unsigned number) override;

private:
    const Disk* current = nullptr;  // the disk open_disk made current
};

#endif
