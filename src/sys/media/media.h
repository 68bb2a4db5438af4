// The media sub-room of the platform: the drives and what each holds now,
// emulated paths located on a medium, and the record of operations every
// medium is served by. A look at a drive (drive_look) sets Medium::ops: the
// host folder's record (folder_medium.cpp: a fixed or network drive, a
// folder diskette, a FAT mount point) or a diskette image's or floppy
// device's (image_medium.cpp). The platform's operations above ask the
// record to locate, open, remove, make directories, list, read and set
// attributes, and never ask what kind of medium it is. Included by the
// platform's sub-rooms above it only.
#ifndef VELDAR_SYS_MEDIA_MEDIA_H
#define VELDAR_SYS_MEDIA_MEDIA_H

#include <cstdint>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "sys/names/names.h"

// ---------------------------------------------------------------------------
// Drives and media (drives.cpp). A Medium describes what one drive holds at
// the moment it is looked at: a diskette bay is looked at afresh by every
// operation, and a handle keeps the Medium it was opened on.

enum MediumState {
    MEDIUM_NONE = 0,   // no diskette, or it was ejected: 21
    MEDIUM_BLANK,      // a diskette that cannot be read (not formatted): 26
    MEDIUM_FORMATTED,  // a formatted diskette
    MEDIUM_HOST,       // a fixed or network drive's directory
};

// Clusters in use on one medium whose free space the platform counts itself
// (diskettes, fixed drives with a capacity). Guarded by usage_mutex().
struct MediumUsage {
    uint64_t clusters;        // clusters the medium's files occupy
    uint64_t total_clusters;  // clusters the medium has
    uint32_t cluster_bytes;   // bytes per cluster
};

struct Medium {
    uint16_t drive;          // 1 = A
    DriveType type;          // DRIVE_NONE when the drive does not exist
    MediumState state;       // what is in the drive now
    std::string root;        // host directory of the medium's root (see drive_look); "" without a medium
    bool volume_file;        // the root holds a volume file (readable or not)
    bool not_directory;      // the bay points at something that is no directory
    bool never_diskette;     // the bay points at a host folder that is never a diskette (26, never formatted)
    bool write_protected;    // creating, writing, deleting and labelling fail with 19
    bool read_only;          // a fixed drive with read_only = yes: every write fails with 19
    uint16_t size_kb;        // diskette geometry; 0 where the host's free space applies
    std::string label;       // volume label ("" for none)
    uint32_t cluster_bytes;  // allocation unit of sizes and free space
    // What the look saw, so that the rest of the same call need not look
    // again (0 where it saw nothing): the root directory's identity, and the
    // volume file's identity, length and modification time.
    uint64_t root_dev, root_ino;
    uint64_t volume_dev, volume_ino, volume_size;
    int64_t volume_mtime_ns;
    // The record of operations that serves the medium (folder_ops unless
    // the look found an image), and what the record keeps of it.
    const struct MediumOps* ops;
    std::shared_ptr<struct MediumData> data;
};

// Restores default drive, current directories and caches as the profile says.
void drives_reset();
// Drive number for a query's drive argument (0 = default); 0 if it does not exist.
uint16_t drive_resolve(uint16_t drive);
// The default drive (1 = A), and setting it (to a drive that exists).
uint16_t drive_default();
void drive_set_default(uint16_t drive);
// Current directory of a drive: components below its root, as on disk.
const std::vector<std::string>& drive_current(uint16_t drive);
void drive_set_current(uint16_t drive, const std::vector<std::string>& parts);
// Looks at what drive holds now and fills *m (m->type DRIVE_NONE for a drive
// that does not exist). Never fails: the state says what is usable. With
// through_bay, m->root of a diskette is the bay's own path rather than the
// medium's canonical one: for a call that reads only the medium's volume
// file, free space and count, never a path below its root.
void drive_look(uint16_t drive, Medium* m, bool through_bay = false);
// Before an operation of this process on the diskette m that changes it
// (take) or opens a file there that denies writing: 32 when another process
// holds m, a diskette it has written and not yet seen taken out; else 0.
// With take, m is held from then on, until a look at its drive shows
// another medium or none, or the process ends. 0 at once on every other
// drive, and for a medium this process holds.
uint16_t medium_claim(const Medium& m, bool take);
// The result an operation gets from the medium alone: 21 none, 26 blank,
// 19 when writing to a write-protected diskette or a read-only drive, else 0.
uint16_t medium_refusal(const Medium& m, bool writing);
// Fills the allocation record of m; 0 or the refusal (record zero-filled).
uint16_t medium_allocation(const Medium& m, FsAllocation* out);
// Counted usage of m, counted now when it has not been counted yet (null
// where the host's free space applies).
std::shared_ptr<MediumUsage> medium_usage(const Medium& m);
// The one lock of every MediumUsage.
std::mutex& usage_mutex();
// Bytes of a write of count bytes at pos that fit on u, for a file now size
// bytes long. Caller holds usage_mutex().
uint32_t usage_room(const MediumUsage& u, uint64_t size, uint64_t pos, uint32_t count);
// A file on u went from old_size to new_size bytes. Caller holds usage_mutex().
void usage_resize(MediumUsage& u, uint64_t old_size, uint64_t new_size);
// Clusters a file of size bytes occupies with clusters of cluster_bytes.
uint64_t clusters_of(uint64_t size, uint32_t cluster_bytes);
// True when the diskette whose root is root says write_protected = yes now.
bool volume_now_write_protected(const std::string& root);
// Name of the volume file in a diskette's root.
extern const char VOLUME_FILE_NAME[];
// Writes the volume file of root; 0 or a result code.
uint16_t volume_write(const std::string& root, const std::string& label, uint16_t size_kb, bool write_protected);
// Checks a volume label's text: 0, or 123 for a character a label cannot hold.
uint16_t volume_label_check(const std::string& label);
// Counted diskette geometry of a size in KB: false for a size that has none.
bool diskette_geometry(uint16_t size_kb, uint32_t* sectors_per_cluster, uint32_t* clusters);
// Identities (st_dev, st_ino) of the host directories that other drives'
// roots and bays stand for now; a listing of drive leaves them out.
void drive_foreign_roots(uint16_t drive, std::vector<std::pair<uint64_t, uint64_t>>* ids);
struct Located;
// Removes the file or symbolic link that l locates on m, relative to its
// directory opened component by component without following links, and
// only when it lies on the file system of that directory (and, on a
// diskette, of its root; else 17), and not read_only (else 5). 0 or a
// result code.
uint16_t medium_remove_file(const Medium& m, const Located& l, bool read_only);
// "A:" and so on for a drive number, as the trace shows it.
std::string drive_text(uint16_t drive);
// True when host names the mount point of a pseudo file system (proc, sysfs, ...).
bool host_is_pseudo_mount(const std::string& host);

// ---------------------------------------------------------------------------
// Paths (paths.cpp): emulated paths, case-insensitive lookup, canonical names.

struct EmuPath {
    uint16_t drive;                  // 1 = A
    std::vector<std::string> parts;  // components below the root, "." and ".." applied
};

// Parses an emulated path (drive or default drive, either separator, relative
// to the drive's current directory). 0, 87 (null), 15 (no such drive) or 206
// (longer than 259 characters).
uint16_t path_parse(const char* path, EmuPath* out);
// "X:\A\B" for p.
std::string path_emulated(const EmuPath& p);
// "X:\A\B" for a drive and its components.
std::string path_emulated(uint16_t drive, const std::vector<std::string>& parts);
// The path that the fault plan and the trace of call see for path, which
// path_parse gave parse_code and p: "" when neither wants it (no text is
// built), the text as given when it did not parse, else p's emulated form.
std::string path_for_call(const CallFrame& call, const char* path, uint16_t parse_code, const EmuPath& p);

enum EntryKind {
    ENTRY_MISSING = 0,  // nothing usable of that name
    ENTRY_FILE,         // a regular file, or a symbolic link to one
    ENTRY_DIR,          // a directory (never a symbolic link)
    ENTRY_SPECIAL,      // a FIFO, socket or device: never opened
};

struct Located {
    std::string host;                // host path of the object, or where it would be made
    std::vector<std::string> names;  // components as on disk as far as found, then as given
    bool parent_found;               // every component but the last is a directory that exists
    EntryKind kind;                  // what the last component is
    bool via_link;                   // the last component is a symbolic link to a regular file
    struct stat st;                  // the object's status (of the link's target for via_link)
    // The directory that holds the object, open, when the lookup reached the
    // object through it (-1 otherwise), and the object's name in it (as on
    // disk, or as given when missing). Valid until the next path_locate.
    int dir_fd;
    std::string leaf;
    // The pair an *at call reaches the object by: the open directory and the
    // name in it, or AT_FDCWD and the full host path.
    int at_dir() const { return dir_fd >= 0 ? dir_fd : AT_FDCWD; }
    const char* at_name() const { return dir_fd >= 0 ? leaf.c_str() : host.c_str(); }
};

// Looks p up on medium m: exact name first, then a case-insensitive scan by
// the code page's case map. Symbolic links to directories are never
// followed; the volume file of a diskette's root does not exist for it.
void path_locate(const Medium& m, const EmuPath& p, Located* out);
// The first steps of an operation on a path: looks at the medium of p's drive
// afresh and, unless that refuses the operation (no diskette, a blank one, a
// write-protected one when writing), locates p on it. 0, or the refusal.
uint16_t path_look(const EmuPath& p, bool writing, Medium* m, Located* out);
// 3 when a directory on the way is missing, 2 when only the last component is.
uint16_t located_missing_code(const Located& l);
// True for names that the volume file is known by in a diskette's root.
bool is_volume_file_name(const std::string& name);

// A file's size and modification time as they were when it was opened.
struct OpenStamp {
    uint64_t size;
    struct timespec mtime;
};

// ---------------------------------------------------------------------------
// Host folders (folder_medium.cpp): the attributes of host files.

// R|H|S|A|D of the host object host (status st, name as on disk).
uint16_t attributes_read(const std::string& host, const struct stat& st, const std::string& name);
// Stores R, H, S and A of attributes on host; 0, 5 or 50 (no xattrs: H, S, A
// not stored). A cleared archive bit is stamped with the file as it is now.
uint16_t attributes_write(const std::string& host, uint16_t attributes, const std::string& name);
// Gives a file the platform just made (or replaced) its attribute: archive
// always, H and S as asked, R last. 0 or 50 as attributes_write.
uint16_t attributes_for_new_file(const std::string& host, uint16_t attribute, const std::string& name);
// Reads the attribute word out of a user.DOSATTRIB value (text with or
// without NUL, or a binary form of version 1 to 5); false when unreadable.
bool dosattrib_parse(const uint8_t* data, size_t size, uint32_t* attributes);

// ---------------------------------------------------------------------------
// The record of operations.

// What the record keeps of the medium that a look saw (its mounted volume).
struct MediumData {
    virtual ~MediumData() = default;
};

// One file opened on a medium. A file kept in a host file comes with its
// host descriptor, which the opener then owns and reads, writes and commits
// itself (the writer thread, the held tail and write-back work on
// descriptors; a block costs no call through the record); any other is
// read and written through its record.
struct MediumFile {
    const struct MediumOps* ops;  // the record that opened it
    int fd = -1;                  // the host descriptor, or -1 for a file the record alone reaches
    struct stat st = {};          // with fd: the host file's status right after the open
    // With fd: the counted usage of the medium the file is on, or null.
    std::shared_ptr<struct MediumUsage> usage;
    explicit MediumFile(const MediumOps* o) : ops(o) {}
    virtual ~MediumFile() = default;
};

// The entries of one listing, handed out one at a time in the listing's
// order; each is looked at as it is handed out where the medium says so.
struct MediumListing {
    virtual ~MediumListing() = default;
    // Fills *e with the next entry; false at the end.
    virtual bool next(FoundEntry* e) = 0;
};

// Why a listing leaves an entry out.
enum Exclusion {
    LISTED,        // not left out
    SILENT,        // the platform's own, another drive's, a pseudo file system's
    DIR_LINK,      // a symbolic link to a directory
    DANGLING,      // a symbolic link to nothing
    SPECIAL_LINK,  // a symbolic link to a FIFO, socket or device
    FIFO,
    SOCKET,
    DEVICE,
};

// What a listing leaves out that the searches above it report once each
// (fs/find.cpp): an entry a set cannot hold (why), and a name that would
// read as another path. dir_host is the directory listed, dir_emu its
// emulated path.
struct ListingReports {
    void (*pass_over)(const std::string& dir_host, const std::string& dir_emu, const std::string& name, Exclusion why);
    void (*withhold)(const std::string& dir_host, const std::string& dir_emu, const std::string& name);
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
    // What an open of the existing file l for writing (or not) meets on the
    // medium before the file's own protection and its sharing are asked: 5
    // for a link whose target lies outside the drive and is to be written,
    // or a file too long for the platform; else 0.
    uint16_t (*may_open)(const Medium& m, const Located& l, bool writing);
    // The four below serve files that came without a host descriptor (null
    // where every file comes with one).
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
    // The listing of the located directory dir for a search of mask: the
    // entries whose names match pattern (a single name when single, looked
    // up rather than matched), "." and ".." first below the root, then
    // sorted by name; what it leaves out goes to reports. 5 when the
    // directory cannot be read.
    uint16_t (*list)(const Medium& m, const EmuPath& dir, const Located& l, const std::string& pattern, bool single,
                     uint16_t mask, const ListingReports& reports, std::unique_ptr<MediumListing>* out);
    // What entering the located directory l meets (a change of directory,
    // a search in it): 5 when its names cannot be listed or reached, else 0.
    uint16_t (*dir_refusal)(const Medium& m, const Located& l);
    // The ATTR_ bits of the located entry l, and storing R, H, S and A.
    uint16_t (*attributes)(const Medium& m, const Located& l);
    // opened is the file as it was when it was opened for reading (still
    // open, or closed lately; null when it was not), which a cleared archive
    // bit is stamped with.
    uint16_t (*set_attributes)(const Medium& m, const Located& l, uint16_t attributes, const OpenStamp* opened);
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
    // The identity of the medium a file is opened on, for telling whether a
    // later call on the same path meets the same medium: a diskette
    // folder's root; "" where the drive's medium cannot change.
    std::string (*identity)(const Medium& m);
    // Whether the medium's entries keep extended attributes (a FAT entry
    // keeps none: its list is empty).
    bool keeps_eas;
};

// The record of media kept in host folders: fixed and network drives,
// folder diskettes, FAT file systems mounted at a bay.
extern const MediumOps folder_ops;
// A host folder's listing (folder_listing.cpp), the list of folder_ops.
uint16_t folder_list(const Medium& m, const EmuPath& dir, const Located& l, const std::string& pattern, bool single,
                     uint16_t mask, const ListingReports& reports, std::unique_ptr<MediumListing>* out);
// Forgets the attributes of directories kept for the listings that follow.
void folder_listings_reset();
// Locates p on a host folder medium m (path_locate's work for folder_ops).
void folder_locate(const Medium& m, const EmuPath& p, Located* out);
// Fills the allocation record of a host folder medium from the host's free
// space and the medium's count (medium_allocation's work for folder_ops).
uint16_t folder_allocation(const Medium& m, FsAllocation* out);
// The survey and the formatting of a folder diskette (the work of
// sys_survey_diskette and sys_format_diskette for folder_ops): what
// formatting would erase, and erasing it and writing a new volume file.
uint16_t folder_survey(const Medium& m, DisketteSurvey* survey);
uint16_t folder_format(const Medium& m, uint16_t size_kb, const std::string& label, DisketteSurvey* survey);
// True when p names what a diskette's root keeps its volume file as: no
// file or directory of that name can be made there.
bool medium_name_reserved(const Medium& m, const EmuPath& p);
// True when a listing of the directory dir leaves out the diskette's volume
// file (dir is a diskette's root).
bool medium_hides_volume_in(const Medium& m, const EmuPath& dir);
// What an open of drive as a whole meets: 65 for a network drive, 21
// without a medium, else 0.
uint16_t drive_whole_open_refusal(const Medium& m);
// True when drive's medium can be taken out (a diskette bay).
bool drive_removable(uint16_t drive);
// True when what is read of m's directories may serve a later call while
// their identity and times say nothing changed: not on a diskette, since
// another diskette put in may show a directory of the same identity and
// times (a FAT medium's root has neither of its own).
bool medium_reads_last(const Medium& m);
// True when m holds a medium whose names can be looked at (formatted, or a
// host drive's directory).
bool medium_readable(const Medium& m);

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
