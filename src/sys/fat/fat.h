// The FAT driver: a FAT12 or FAT16 file system on a block or byte device
// (a diskette image file, a floppy drive, a loop device), read and written
// through positional I/O on one host descriptor and nothing else. It knows
// no drives, handles or result codes of the platform; the platform's image
// medium (image_medium.cpp) is its only caller. Nothing is mounted on the
// host.
//
// Order of writes, so that a run torn anywhere leaves at worst lost
// clusters or a chain longer than its file: a file's new data goes into free
// clusters first, then the FAT entries that chain them (first copy, then the
// second, sector by sector), then the link from the file's old last cluster,
// and only then the directory entry with the new size. A deletion marks the
// directory slots first and frees the chain afterwards.
//
// Every value read from the device is outside input: the boot sector is
// checked field by field before anything else is read, every cluster number
// is range-checked before it is used, every walk of a chain or a directory
// tree is bounded by the number of clusters, and mounting checks the whole
// tree (no chain that loops, leaves the disk or is shared, no directory that
// holds itself, no file larger than its chain). A volume found damaged is
// never written to.
#ifndef VELDAR_SYS_FAT_FAT_H
#define VELDAR_SYS_FAT_FAT_H

#include <cstdint>
#include <string>
#include <vector>

namespace fat {

// What an operation of the driver comes to.
enum Error : uint8_t {
    OK = 0,
    NOT_FOUND,       // the last component of a path does not exist
    PATH_NOT_FOUND,  // a directory on the way does not exist
    EXISTS,          // a name to be made is taken
    DISK_FULL,       // no free cluster
    DIR_FULL,        // the root directory has no free slot
    IO,              // the device refused a read or a write
    DAMAGED,         // the volume is damaged or read-only: nothing is written
    BAD_NAME,        // a name that no 8.3 entry can hold
    IS_DIR,          // a file operation on a directory
    NOT_DIR,         // a directory operation on a file
};

// Directory-entry attribute bits as they stand on the disk.
enum : uint8_t {
    ATTR_RDONLY = 0x01,
    ATTR_HIDE = 0x02,
    ATTR_SYS = 0x04,
    ATTR_LABEL = 0x08,
    ATTR_DIR = 0x10,
    ATTR_ARCH = 0x20,
    ATTR_LONG_NAME = 0x0F,  // all four low bits: a long-name slot
};

// A packed date and time as the directory entry stores them.
struct Stamp {
    uint16_t date;  // (year-1980)<<9 | month<<5 | day
    uint16_t time;  // hours<<11 | minutes<<5 | seconds/2
};

// What a boot sector says, checked.
struct Layout {
    uint32_t bytes_per_sector;     // 512, 1024, 2048 or 4096
    uint32_t sectors_per_cluster;  // a power of two up to 128
    uint32_t reserved_sectors;     // sectors before the first FAT (the boot sector among them)
    uint32_t fat_count;            // copies of the FAT (1 or 2)
    uint32_t fat_sectors;          // sectors of one copy
    uint32_t root_entries;         // slots of the root directory
    uint32_t total_sectors;        // sectors of the file system
    uint8_t media;                 // media descriptor (0xF0 or 0xF8-0xFF)
    uint32_t root_sector;          // first sector of the root directory
    uint32_t root_sectors;         // sectors it takes
    uint32_t data_sector;          // first sector of cluster 2
    uint32_t clusters;             // data clusters (numbered 2 .. clusters + 1)
    bool fat16;                    // 16-bit FAT entries (else 12-bit)
    bool extended;                 // the boot sector has the extended fields (label at 43)
    uint32_t cluster_bytes() const { return bytes_per_sector * sectors_per_cluster; }
};

// Reads the boot sector at the start of boot (at least 512 bytes) into *out.
// False, with the first field that is impossible named in *why, when it is
// no FAT12/FAT16 boot sector: no jump instruction, a field out of range, a
// layout whose FAT cannot hold its clusters, or a FAT32-sized volume. The
// 0x55AA signature is not required (disks of the oldest systems lack it);
// every field it would vouch for is checked instead.
bool parse_boot_sector(const uint8_t* boot, size_t size, Layout* out, std::string* why);

// One directory entry as found on the volume.
struct Entry {
    std::string name;                  // the 8.3 name shown, its case byte honoured ("lower.txt")
    uint8_t raw_name[11];              // the name as stored (blank-padded, upper case)
    uint8_t attributes;                // ATTR_ bits
    Stamp created, written;            // creation and last-write time
    uint16_t access_date;              // last-access date
    uint32_t first_cluster;            // 0 for an empty file
    uint32_t size;                     // bytes (0 for a directory)
    uint32_t dir_cluster;              // first cluster of the directory that holds it; 0 the root
    uint64_t offset;                   // byte offset of its short slot on the device
    std::vector<uint64_t> long_slots;  // byte offsets of the long-name slots that belong to it
    std::string long_name;             // the long name, characters above 0x7F as '?' ("" none)
    bool is_dir() const { return attributes & ATTR_DIR; }
};

// How a device looked when it was mounted.
enum MountState {
    MOUNT_FORMATTED,  // a FAT12/FAT16 file system, checked
    MOUNT_BLANK,      // no FAT boot sector (zero length, or anything else)
    MOUNT_DAMAGED,    // a FAT boot sector over structures that do not hold together
};

class Volume {
public:
    // Mounts the device open as fd, of device_bytes bytes, and checks it all:
    // the boot sector, the FAT against the disk's clusters, and every chain
    // of the tree. writable says the descriptor and the medium allow writing.
    // upper is the country's case map (256 bytes), used for matching names
    // and for making new ones. MOUNT_BLANK and MOUNT_DAMAGED say why in *why;
    // after MOUNT_DAMAGED the volume can be read as far as its structures
    // allow, and every write fails with DAMAGED.
    MountState mount(int fd, uint64_t device_bytes, bool writable, const uint8_t* upper, std::string* why);

    const Layout& layout() const { return layout_; }
    bool damaged() const { return damaged_; }
    bool writable() const { return writable_ && !damaged_; }
    // Free clusters, counted from the FAT at the mount and kept by every write.
    uint32_t free_clusters() const { return free_; }
    // The label: the root's volume-label entry, blanks trimmed ("" none).
    const std::string& label() const { return label_; }

    // Looks up the components of a path below the root, each matched
    // case-insensitively against the short name or the long name. An empty
    // path is the root itself (a directory entry with dir_cluster 0 and
    // first_cluster 0). NOT_FOUND when only the last component is missing,
    // PATH_NOT_FOUND when a directory on the way is.
    Error lookup(const std::vector<std::string>& path, Entry* out) const;
    // The entries of the directory whose first cluster is dir (0 the root):
    // files and directories, "." and ".." and the label left out, in disk
    // order.
    Error list(uint32_t dir, std::vector<Entry>* out) const;

    // Reads up to count bytes of the file e at pos into buffer; *got is what
    // was read (short at the end of the file).
    Error read(const Entry& e, uint64_t pos, void* buffer, uint32_t count, uint32_t* got) const;
    // Writes count bytes at pos into the file e (zeros fill a gap after its
    // end), taking what fits when the disk fills (*written says how much;
    // DISK_FULL only when nothing fit). Data first, then the FAT entries,
    // then the directory entry with the new size and written as its write
    // time. e is updated.
    Error write(Entry* e, uint64_t pos, const void* buffer, uint32_t count, Stamp written, uint32_t* done);
    // Cuts the file e to 0 bytes: the directory entry first, then the chain
    // is freed.
    Error truncate(Entry* e, Stamp written);
    // Makes a file (or, with ATTR_DIR in attributes, a directory with its "."
    // and ".." entries) named name in the directory dir (0 the root). A new
    // directory's cluster is written and chained before its entry is.
    Error create(uint32_t dir, const std::string& name, uint8_t attributes, Stamp now, Entry* out);
    // Removes the file or the empty directory e: its slots (long-name slots
    // included) first, then its chain.
    Error remove(const Entry& e);
    // Stores the read-only, hidden, system and archive bits of attributes in
    // e's entry; the directory bit stays as it is.
    Error set_attributes(Entry* e, uint8_t attributes);
    // Sets the label (blank-padded, upper-cased by the case map; "" clears
    // it): the root's volume-label entry first, then the boot sector's label
    // field, so that both always say the same.
    Error set_label(const std::string& label, Stamp now);
    // True when dir (0 the root) holds no entry but "." and "..".
    bool dir_empty(uint32_t dir) const;
    // Makes every write so far last (fdatasync).
    Error sync() const;

    // Tears the volume as a pulled diskette or a lost power would: after n
    // more writes to the device every write fails. For tests of the order
    // of writes; a mount starts with no limit.
    void fail_writes_after(uint32_t n) { writes_left_ = n; }
    // Writes made to the device since the mount.
    uint32_t writes_made() const { return writes_made_; }

    // The short name (11 bytes, blank-padded) that name stands for: upper-cased
    // by the case map, or BAD_NAME when it cannot be an 8.3 name.
    Error short_name(const std::string& name, uint8_t out[11]) const;

private:
    // One directory's slots, read whole: slot i lies at offsets[i].
    struct Slots {
        std::vector<uint8_t> bytes;     // 32 bytes per slot
        std::vector<uint64_t> offsets;  // device offset of each slot
    };

    bool read_at(uint64_t offset, void* buffer, size_t count) const;
    bool write_at(uint64_t offset, const void* buffer, size_t count) const;
    uint64_t cluster_offset(uint32_t cluster) const;
    bool cluster_valid(uint32_t cluster) const { return cluster >= 2 && cluster < layout_.clusters + 2; }
    uint32_t fat_get(uint32_t cluster) const;
    void fat_put(uint32_t cluster, uint32_t value);
    bool is_end(uint32_t value) const;
    uint32_t end_mark() const { return layout_.fat16 ? 0xFFFF : 0xFFF; }
    Error flush_fat();
    Error chain(uint32_t first, std::vector<uint32_t>* out) const;
    Error read_slots(uint32_t dir, Slots* out) const;
    Error parse_slots(uint32_t dir, const Slots& s, std::vector<Entry>* out, bool with_label) const;
    bool match(const Entry& e, const std::string& name) const;
    Error write_entry(const Entry& e) const;
    Error free_slot(uint32_t dir, uint64_t* offset);
    Error allocate(uint32_t count, std::vector<uint32_t>* out) const;
    Error extend_chain(Entry* e, const std::vector<uint32_t>& have, const std::vector<uint32_t>& fresh);
    MountState check_tree(std::string* why);

    int fd_ = -1;                     // the device's descriptor (the caller's)
    uint64_t device_bytes_ = 0;       // its length
    bool writable_ = false;           // writes may go to it
    bool damaged_ = false;            // a check failed: read only
    Layout layout_ = {};              // the checked boot sector
    uint8_t upper_[256] = {};         // the country's case map
    std::vector<uint8_t> fat_;        // the first FAT copy, as on the disk
    uint32_t dirty_lo_ = UINT32_MAX;  // byte range of fat_ changed since the last flush
    uint32_t dirty_hi_ = 0;
    uint32_t free_ = 0;                          // free clusters
    uint32_t next_free_ = 2;                     // where the search for a free cluster starts
    std::string label_;                          // the root's label entry, trimmed
    mutable uint32_t writes_left_ = UINT32_MAX;  // writes the device still takes
    mutable uint32_t writes_made_ = 0;           // writes made since the mount
};

// Reads (writes) count bytes at offset of the descriptor fd, looping over
// short transfers and EINTR; false on any failure or at the end of the file.
bool read_all(int fd, uint64_t offset, void* buffer, size_t count);
bool write_all(int fd, uint64_t offset, const void* buffer, size_t count);

// The standard geometry of a diskette of size_kb KB (360, 720, 1200, 1440,
// 2880); false for any other size.
struct Geometry {
    uint16_t size_kb;             // nominal size
    uint8_t sectors_per_cluster;  // 512-byte sectors per cluster
    uint16_t root_entries;        // root directory slots
    uint8_t media;                // media descriptor
    uint16_t fat_sectors;         // sectors of one FAT copy
    uint16_t sectors_per_track;   // for the BPB
    uint16_t heads;               // for the BPB
    uint32_t clusters;            // data clusters that result
};
bool standard_geometry(uint16_t size_kb, Geometry* out);

// Writes a fresh file system of the standard geometry of size_kb onto the
// device open as fd, of device_bytes bytes (at least the size): a boot
// sector with its BPB and signature, two empty FATs, an empty root holding
// the label (upper-cased by upper; "" none) and the serial number given.
// The data area is left as it was. OK, BAD_NAME for a size without a
// geometry, DISK_FULL for a device too small, IO.
Error format(int fd, uint64_t device_bytes, uint16_t size_kb, const std::string& label, uint32_t serial,
             const uint8_t* upper, Stamp now);

}  // namespace fat

#endif
