// Drives and media: what each diskette state allows, free space by geometry
// and capacity, writes that meet a full medium, labels and the formatter.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

#include "sys_test_machine.h"

namespace {

// Drives the sys_ calls of the drive layer against folders and images laid out on the host. A test
// builds a ScratchMachine, puts a folder or an image into the bay that drive A: points at, starts
// a machine from a profile text, and then makes calls whose outcome it reads from
// m.state.last_result. That one field is shared by successive calls, so helpers copy it before
// they close a handle, and a check of it belongs right after the call it judges. Drives are
// numbered from 1, so A: is 1 and C: is 3. Expected free space is worked out in whole clusters of
// the medium's size.
const char* const machine =
    "[drive A]\ntype = diskette\npath = bays/a\n"
    "[drive C]\npath = c\n"
    "[drive N]\ntype = network\npath = c\n";

// The order matters: the values index the want array in DisketteStatesAndOperations, whose loop
// runs from NO_DISKETTE to PROTECTED. A new state needs a column in OperationRow at the same
// place.
enum DisketteState { NO_DISKETTE, BLANK, FORMATTED, PROTECTED };

// Puts a fresh diskette in that state into A:.
void insert(ScratchMachine& m, DisketteState s, const std::string& name) {
    // The bay is emptied first, so NO_DISKETTE can return at once and the other states do not
    // depend on what the previous call left there.
    m.eject("bays/a");
    if (s == NO_DISKETTE) return;
    std::string d = "disks/" + name;
    // A bare folder without a volume file is what counts as BLANK; m.diskette below adds that file
    // for the other two states.
    m.dir(d);
    if (s != BLANK) {
        m.diskette(d, 1440, s == PROTECTED);
        // F.TXT is written on the host side, so it gets onto a protected diskette too. The open,
        // delete and attributes rows need it there.
        m.put(d + "/F.TXT", "f");
    }
    m.insert("bays/a", d);
}

// Opens the drive itself, not a file on it, and gives the result of the open. The code is saved
// before sys_close, which could replace last_result, and a failed open leaves no handle to close.
uint16_t whole_drive(ScratchMachine& m, uint16_t mode) {
    uint16_t h = sys_open("A:", OPEN_EXISTING, 0, mode, 0);
    uint16_t code = m.state.last_result;
    if (!code) sys_close(h);
    return code;
}

// The same pattern as whole_drive for a file path: the answer is that of the open, and the handle
// is closed again so that no row leaves a file open on a diskette about to be swapped.
uint16_t open_close(ScratchMachine& m, const char* path, uint16_t action, uint16_t mode) {
    uint16_t h = sys_open(path, action, ATTR_ARCHIVE, mode, 0);
    uint16_t code = m.state.last_result;
    if (!code) sys_close(h);
    return code;
}

// One operation and the code it must give in each state. run does the call and returns
// last_result; the four codes stand in the order of DisketteState.
struct OperationRow {
    const char* name;
    std::function<uint16_t(ScratchMachine&)> run;
    uint16_t none, blank, formatted, protect;
};

// Runs each operation against each state on a newly made diskette, because rows such as delete and
// create change what they work on.
TEST(Drives, DisketteStatesAndOperations) {
    const OperationRow rows[] = {
        {"select",
         [](ScratchMachine& m) {
             // Selecting the drive does not touch the medium, so it succeeds with an empty bay.
             sys_select_disk(1);
             return m.state.last_result;
         },
         0, 0, 0, 0},
        {"whole-drive read", [](ScratchMachine& m) { return whole_drive(m, OPEN_MODE_PROBE_SOURCE); }, 21, 0, 0, 0},
        {"whole-drive write", [](ScratchMachine& m) { return whole_drive(m, OPEN_MODE_PROBE_TARGET); }, 21, 0, 0, 0},
        {"search",
         [](ScratchMachine& m) {
             FoundEntry e;
             // The code is taken before the search is closed. Unlike the whole-drive opens above,
             // which accept a blank diskette, a search needs a formatted one.
             uint16_t h = sys_find_first("A:\\*", SEARCH_MEDIUM_TEST, &e);
             uint16_t code = m.state.last_result;
             if (!code) sys_find_close(h);
             return code;
         },
         21, 26, 0, 0},
        {"open", [](ScratchMachine& m) { return open_close(m, "A:\\F.TXT", OPEN_EXISTING, OPEN_MODE_SOURCE); }, 21, 26,
         0, 0},
        {"create",
         [](ScratchMachine& m) {
             // Creating is refused on a protected diskette, while the open row above, which asks
             // for an existing file as a source, succeeds there.
             return open_close(m, "A:\\NEW.TXT", OPEN_CREATE_OR_REPLACE, OPEN_MODE_NEW_DISK_FILE);
         },
         21, 26, 0, 19},
        {"delete",
         [](ScratchMachine& m) {
             sys_delete("A:\\F.TXT");
             return m.state.last_result;
         },
         21, 26, 0, 19},
        {"delete a missing file",
         [](ScratchMachine& m) {
             // With the file missing, the formatted diskette gives 2 but the protected one gives
             // 19: write protection is answered ahead of the missing name.
             sys_delete("A:\\NO.TXT");
             return m.state.last_result;
         },
         21, 26, 2, 19},
        {"make directory",
         [](ScratchMachine& m) {
             sys_make_dir("A:\\SUB");
             return m.state.last_result;
         },
         21, 26, 0, 19},
        {"attributes",
         [](ScratchMachine& m) {
             sys_set_file_mode("A:\\F.TXT", 0);
             return m.state.last_result;
         },
         21, 26, 0, 19},
        {"label",
         [](ScratchMachine& m) {
             // The first member is the length, the second the characters without a terminator: six
             // letters, two blanks and three digits make 11.
             VolumeLabelBlock b = {11, {'V', 'E', 'L', 'D', 'A', 'R', ' ', ' ', '0', '0', '1'}};
             sys_set_volume_label(1, &b, sizeof b);
             return m.state.last_result;
         },
         21, 26, 0, 19},
        {"free space",
         [](ScratchMachine& m) {
             FsAllocation a;
             sys_query_fs_info(1, FS_INFO_ALLOCATION, &a, sizeof a);
             return m.state.last_result;
         },
         21, 26, 0, 0},
        {"change directory",
         [](ScratchMachine& m) {
             // Even the root, which needs no lookup of a name, is refused when the bay is empty or
             // the diskette is blank.
             sys_change_dir("A:\\");
             return m.state.last_result;
         },
         21, 26, 0, 0},
        {"current directory",
         [](ScratchMachine& m) {
             // The current directory is answered without the medium, so all four states give 0.
             char buf[280];
             sys_query_current_dir(1, buf, sizeof buf);
             return m.state.last_result;
         },
         0, 0, 0, 0},
        {"canonical name",
         [](ScratchMachine& m) {
             // A full name is built from the text alone: the file x exists on none of these
             // diskettes and the call still succeeds.
             char buf[260];
             sys_query_path_info("A:\\x", PATH_INFO_FULL_NAME, buf, sizeof buf);
             return m.state.last_result;
         },
         0, 0, 0, 0},
    };
    ScratchMachine m;
    m.dir("c");
    m.start(machine);
    // Numbers the diskettes across rows and states, so each insertion gets a folder of its own and
    // no row meets files that an earlier one left.
    int n = 0;
    for (const OperationRow& row : rows) {
        // Lined up with DisketteState so that want[s] is the code for state s.
        const uint16_t want[] = {row.none, row.blank, row.formatted, row.protect};
        for (int s = NO_DISKETTE; s <= PROTECTED; s++) {
            insert(m, DisketteState(s), std::to_string(n++));
            EXPECT_EQ(row.run(m), want[s]) << row.name << " on diskette state " << s;
        }
    }
}

// Free bytes of drive as the copy engine computes them.
uint32_t free_bytes(ScratchMachine& m, uint16_t drive, FsAllocation* a) {
    // The product is taken from the record alone: for an empty 1440 KB diskette 512 * 1 * 2847 =
    // 1457664. The caller keeps the record in a and can check its fields. A failed query fails the
    // test here, but the function still returns.
    sys_query_fs_info(drive, FS_INFO_ALLOCATION, a, sizeof *a);
    EXPECT_EQ(m.state.last_result, 0);
    return a->bytes_per_sector * a->sectors_per_unit * a->available_units;
}

// A file costs whole clusters. 1000 bytes take two clusters of 512 on 1440 KB and one of 1024 on
// 720 KB, so both lose 1024 bytes; one byte more than 1024 on 720 KB costs 2048.
TEST(Drives, FreeSpaceOfEachDisketteSize) {
    struct Case {
        uint16_t kb;
        uint32_t file_bytes;
        uint32_t sectors_per_unit, units, free;
    } cases[] = {
        {360, 0, 2, 354, 362496},           {720, 0, 2, 713, 730112},           {1200, 0, 1, 2371, 1213952},
        {1440, 0, 1, 2847, 1457664},        {2880, 0, 2, 2863, 2931712},        {1440, 1000, 1, 2847, 1457664 - 1024},
        {720, 1000, 2, 713, 730112 - 1024}, {720, 1025, 2, 713, 730112 - 2048}, {1440, 1, 1, 2847, 1457664 - 512},
    };
    ScratchMachine m;
    m.dir("c");
    m.start(machine);
    int n = 0;
    for (const Case& c : cases) {
        std::string d = "disks/s" + std::to_string(n++);
        m.diskette(d, c.kb);
        // The file lies in a subfolder so that the count has to go down the tree. The folder
        // itself costs nothing here: the expected figures subtract the clusters of data alone.
        if (c.file_bytes) m.put(d + "/sub/data", std::string(c.file_bytes, 'x'));
        // The diskette is swapped while the machine runs, so each turn also checks that the
        // previous diskette's figures are not given again.
        m.insert("bays/a", d);
        FsAllocation a;
        EXPECT_EQ(free_bytes(m, 1, &a), c.free) << c.kb << " KB, " << c.file_bytes << " bytes";
        EXPECT_EQ(a.sectors_per_unit, c.sectors_per_unit);
        EXPECT_EQ(a.units, c.units);
        EXPECT_EQ(a.bytes_per_sector, 512);
    }
}

// An image of each standard size, formatted through the platform, answers
// the free-space record a folder diskette of that size answers, before and
// after the same files are written to both, and after one is deleted.
TEST(Drives, ImagesAnswerTheFiguresOfFolderDiskettes) {
    ScratchMachine m;
    m.dir("c");
    m.start(machine);
    for (uint16_t kb : {360, 720, 1200, 1440, 2880}) {
        SCOPED_TRACE(kb);
        std::string folder = "disks/f" + std::to_string(kb), image = "disks/i" + std::to_string(kb) + ".img";
        m.diskette(folder, kb);
        m.insert("bays/a", image);  // not there yet: the formatter makes it
        sys_format_diskette(1, kb, "IMG");
        // Without a formatted image the comparisons below would mean nothing, so the test stops
        // here.
        ASSERT_EQ(m.state.last_result, 0);
        // Puts the disk into the bay itself, so the two calls in one comparison each see their own
        // medium. All four fields are compared, since equal free bytes could hide a different
        // cluster size.
        auto record = [&](const std::string& disk) {
            m.insert("bays/a", disk);
            FsAllocation a;
            free_bytes(m, 1, &a);
            return std::vector<uint32_t>{a.bytes_per_sector, a.sectors_per_unit, a.units, a.available_units};
        };
        EXPECT_EQ(record(image), record(folder));
        // Both disks get the same files. On 512-byte clusters the four sizes take 1, 2, 3 and 137
        // clusters; on 1024-byte ones 1, 1, 2 and 69, which is 73 of the 354 that the smallest
        // disk has.
        for (const std::string& disk : {folder, image}) {
            m.insert("bays/a", disk);
            for (uint32_t size : {1u, 1000u, 1025u, 70000u}) {
                std::string name = "A:\\F" + std::to_string(size) + ".DAT";
                uint16_t h = sys_open(name.c_str(), OPEN_CREATE_OR_REPLACE, ATTR_ARCHIVE, OPEN_MODE_NEW_DISK_FILE, 0);
                ASSERT_EQ(m.state.last_result, 0) << disk;
                std::string data(size, 'v');
                // The count of sys_write is 16 bits wide, so 70000 bytes go out as 65000 and then
                // 5000.
                for (uint32_t at = 0; at < size; at += 65000)
                    sys_write(h, data.data() + at, uint16_t(std::min<uint32_t>(65000, size - at)));
                sys_close(h);
            }
        }
        EXPECT_EQ(record(image), record(folder));
        for (const std::string& disk : {folder, image}) {
            m.insert("bays/a", disk);
            // Deleting the 1025-byte file gives back three clusters of 512 or two of 1024, and
            // image and folder must agree on that as well.
            sys_delete("A:\\F1025.DAT");
            EXPECT_EQ(m.state.last_result, 0) << disk;
        }
        EXPECT_EQ(record(image), record(folder));
    }
}

// 5000000 / 4096 is 1220.7, and the part of a cluster left over is dropped, which gives 1220
// units.
TEST(Drives, CapacityCountsFilesInClustersAndFollowsOwnWrites) {
    ScratchMachine m;
    // Present before the machine starts, so the first query must count files it did not see being
    // written.
    m.put("c/old.dat", std::string(5000, 'o'));  // two clusters
    m.start("[drive C]\npath = c\ncapacity = 5000000\n");
    FsAllocation a;
    EXPECT_EQ(free_bytes(m, 3, &a), (1220u - 2) * 4096);
    EXPECT_EQ(a.sectors_per_unit, 8u);
    EXPECT_EQ(a.units, 1220u);
    uint16_t h = sys_open("C:\\NEW.DAT", OPEN_CREATE_OR_REPLACE, 0, OPEN_MODE_NEW_DISK_FILE, 0);
    // One byte more than a cluster, so the new file costs two and the used count goes from 2 to 4.
    std::string block(4097, 'n');
    EXPECT_EQ(sys_write(h, block.data(), uint16_t(block.size())), 4097);
    sys_close(h);
    EXPECT_EQ(free_bytes(m, 3, &a), (1220u - 4) * 4096);
    sys_delete("C:\\OLD.DAT");
    EXPECT_EQ(free_bytes(m, 3, &a), (1220u - 2) * 4096);
    // Opening to replace and closing without a write leaves a file of length zero, whose two
    // clusters must come back.
    h = sys_open("C:\\NEW.DAT", OPEN_CREATE_OR_REPLACE, 0, OPEN_MODE_NEW_DISK_FILE, 0);
    sys_close(h);
    EXPECT_EQ(free_bytes(m, 3, &a), 1220u * 4096) << "replacing empties the file";
}

TEST(Drives, EveryHandleOfAFileCountsItsLengthOnce) {
    // Handles 0 and 1 are the file on the diskette in A:; handle 2 is the
    // same host file through fixed drive D:, whose writes the diskette's
    // count does not follow: after one, a write on A: takes the file's
    // length from the host.
    struct Step {
        // One write and the count expected right after it, with the handles still open. The steps
        // build on each other: handle positions and the file's length carry over, so their order
        // cannot change.
        int handle;
        int32_t offset;  // -1: at the handle's position
        uint16_t count;
        uint32_t used;  // clusters of 512 bytes the diskette counts afterwards
    } steps[] = {
        {0, -1, 1000, 2},    // 0..1000
        {1, 0, 100, 2},      // inside what handle 0 wrote
        {1, 1000, 600, 4},   // to 1600
        {0, -1, 100, 4},     // 1000..1100, inside what handle 1 wrote
        {2, 1600, 1000, 4},  // to 2600 through D:, not counted
        {1, 2000, 100, 4},   // inside the host's length: nothing more
    };
    ScratchMachine m;
    m.dir("c");
    m.diskette("disks/d", 1440);
    m.insert("bays/a", "disks/d");
    // D: has the folder disks as its root, so D:\D\F.DAT is the same host file as A:\F.DAT.
    m.start(std::string(machine) + "[drive D]\npath = disks\n");
    // The file is open three times at once and written through each handle, so each open must
    // allow both reading and writing to the others.
    const uint16_t shared = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENY_NONE;
    uint16_t h[3];
    // This open creates the file, so it has to come before the two that expect it to exist.
    h[0] = sys_open("A:\\F.DAT", OPEN_CREATE_OR_REPLACE, 0, shared, 0);
    h[1] = sys_open("A:\\F.DAT", OPEN_EXISTING, 0, shared, 0);
    h[2] = sys_open("D:\\D\\F.DAT", OPEN_EXISTING, 0, shared, 0);
    ASSERT_EQ(m.state.last_result, 0);
    std::string bytes(1000, 'x');
    int n = 0;
    for (const Step& s : steps) {
        // A negative offset writes at the handle's own position. Handle 0 stands at 1000 after the
        // first step and still does in the fourth, because the writes through handle 1 do not move
        // it.
        uint16_t wrote = s.offset < 0 ? sys_write(h[s.handle], bytes.data(), s.count)
                                      : sys_write_at(h[s.handle], uint32_t(s.offset), bytes.data(), s.count);
        EXPECT_EQ(wrote, s.count) << "step " << n;
        FsAllocation a;
        free_bytes(m, 1, &a);
        // 1600 bytes need four clusters of 512. Counting the write through D: would make 2600
        // bytes and six clusters, so the last two steps would show it.
        EXPECT_EQ(a.available_units, 2847u - s.used) << "step " << n;
        n++;
    }
    for (uint16_t handle : h) sys_close(handle);
    // The host file has the full length, 1600 + 1000, although the diskette's count stopped at
    // 1600.
    EXPECT_EQ(std::filesystem::file_size(m.host("disks/d/F.DAT")), 2600u);
}

// The drive has no capacity line, so its figures come from the host disk, which may be far larger
// than 32 bits of bytes can express.
TEST(Drives, FixedDriveRecordFitsIn32Bits) {
    ScratchMachine m;
    m.dir("c");
    m.start("[drive C]\npath = c\n");
    FsAllocation a;
    sys_query_fs_info(3, FS_INFO_ALLOCATION, &a, sizeof a);
    EXPECT_EQ(m.state.last_result, 0);
    EXPECT_EQ(a.sectors_per_unit, 8u);
    EXPECT_EQ(a.bytes_per_sector, 512);
    // A unit is 8 * 512 = 4096 bytes. The product is taken in 64 bits because in 32 it would wrap
    // and pass; the check allows at most 1048575 units.
    EXPECT_LE(uint64_t(a.available_units) * 4096, 0xFFFFFFFFull);
    EXPECT_GT(a.available_units, 0u);
}

// A fixed drive's free space is the host's at every query: bytes another
// program writes to the disk between two queries are gone from the second
// answer, and a root that is not there fails the query until it is made.
// The disk is a scratch tmpfs of 4 MiB made and removed here (root only).
TEST(Drives, FixedDriveFreeSpaceFollowsTheHostDisk) {
    ScratchMachine m;
    // The mount point has to exist before mount is called.
    m.dir("disk");
    // The user is tested first, so mount is not tried without root. A mount that fails for another
    // reason skips the test too.
    if (geteuid() != 0 || mount("veldar-scratch", m.host("disk").c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "a scratch tmpfs needs root";
    // Unmounted however the test ends, before the machine is removed; a
    // descriptor still open on it cannot keep it.
    struct Unmount {
        // Declared after m, so its destructor runs before that of m, on a failed assertion as
        // well.
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{m.host("disk")};
    // The root disk/c is absent at this point: the machine starts all the same, and the query is
    // what reports the missing path.
    m.start("[drive C]\npath = disk/c\n");
    FsAllocation a;
    sys_query_fs_info(3, FS_INFO_ALLOCATION, &a, sizeof a);
    EXPECT_EQ(m.state.last_result, ERROR_PATH_NOT_FOUND);
    m.dir("disk/c");
    sys_query_fs_info(3, FS_INFO_ALLOCATION, &a, sizeof a);
    EXPECT_EQ(m.state.last_result, 0);
    // The baseline for the comparisons below. 4 MiB is 1024 units of 4096, and the check leaves a
    // few for what the file system itself uses.
    const uint32_t before = a.available_units;
    EXPECT_GE(before, 1000u);
    // The second round writes the same file again at twice the size, so the losses are 256 and
    // then 512 units against the baseline, not added together.
    for (uint32_t written : {1u << 20, 2u << 20}) {
        m.put("disk/other.bin", std::string(written, 'x'));
        sys_query_fs_info(3, FS_INFO_ALLOCATION, &a, sizeof a);
        EXPECT_EQ(m.state.last_result, 0);
        // An upper limit and not an exact figure, because the host file system may use pages
        // beyond the file's data.
        EXPECT_LE(a.available_units, before - written / 4096) << written;
    }
    unlink(m.host("disk/other.bin").c_str());
    sys_query_fs_info(3, FS_INFO_ALLOCATION, &a, sizeof a);
    EXPECT_EQ(a.available_units, before);
    // A new machine lets go of the old one's drives.
    m.start("[drive D]\npath = d\n");
    // A plain umount fails while something still holds the file system open, so its success shows
    // that the restart released the old drive. The detaching unmount in the destructor ignores its
    // own result, so it does no harm afterwards.
    EXPECT_EQ(umount(m.host("disk").c_str()), 0);
}

// A medium with too little room gives a short count and the code 0, not an error, so a caller has
// to compare the count with what it asked for.
TEST(Drives, AWriteThatMeetsAFullMediumWritesWhatFits) {
    struct Case {
        const char* name;
        const char* profile;
        bool diskette;
        // Bytes until the medium is full: 354 clusters of 1024 make 362496, and a capacity of 8192
        // is two clusters of 4096.
        uint64_t room;
    } cases[] = {
        {"360 KB diskette", machine, true, 362496},
        {"fixed drive with capacity", "[drive C]\npath = c\ncapacity = 8192\n", false, 8192},
    };
    for (const Case& c : cases) {
        ScratchMachine m;
        m.dir("c");
        m.diskette("disks/d", 360);
        m.insert("bays/a", "disks/d");
        m.start(c.profile);
        uint16_t h =
            sys_open(c.diskette ? "A:\\BIG.DAT" : "C:\\BIG.DAT", OPEN_CREATE_OR_REPLACE, 0, OPEN_MODE_NEW_DISK_FILE, 0);
        ASSERT_EQ(m.state.last_result, 0) << c.name;
        std::string block(60000, 'x');
        uint64_t total = 0;
        uint16_t n;
        // Writes until a count falls short. The diskette takes six blocks, 360000 bytes, and then
        // 2496 of the seventh; the fixed drive takes 8192 of the first block and the loop ends at
        // once.
        do {
            n = sys_write(h, block.data(), uint16_t(block.size()));
            EXPECT_EQ(m.state.last_result, 0) << c.name << " after " << total;
            total += n;
        } while (n == block.size());
        EXPECT_EQ(total, c.room) << c.name;
        // With no room left at all, the answer is a count of 0, still with the code 0.
        EXPECT_EQ(sys_write(h, block.data(), 10), 0) << c.name;
        EXPECT_EQ(m.state.last_result, 0) << c.name;
        sys_close(h);
    }
}

TEST(Drives, RemovableAnswerAndNetworkDrives) {
    ScratchMachine m;
    m.dir("c");
    // A folder without a volume file is enough, because opening a drive as a whole also works on a
    // blank diskette.
    m.dir("disks/blank");
    m.insert("bays/a", "disks/blank");
    m.start(machine);
    struct Case {
        const char* drive;
        uint16_t open_code;
        // The sense is inverted: 0 stands for the diskette drive and 1 for the fixed one. The
        // zeros in the rows with an error code are not looked at.
        uint8_t removable;
    } cases[] = {{"A:", 0, 0}, {"C:", 0, 1}, {"N:", ERROR_NETWORK_ACCESS_DENIED, 0}, {"Q:", ERROR_INVALID_DRIVE, 0}};
    for (const Case& c : cases) {
        uint16_t h = sys_open(c.drive, OPEN_EXISTING, 0, OPEN_MODE_PROBE_TARGET, 0);
        EXPECT_EQ(m.state.last_result, c.open_code) << c.drive;
        // A failed open gave no handle, so there is nothing to query or close.
        if (m.state.last_result) continue;
        EXPECT_EQ(sys_query_removable(h), c.removable) << c.drive;
        sys_close(h);
    }
}

TEST(Drives, LabelsLiveInTheVolumeFile) {
    ScratchMachine m;
    m.dir("c");
    m.diskette("disks/d", 720, false, "OLD");
    m.insert("bays/a", "disks/d");
    m.start(machine);
    VolumeLabelBlock b = {11, {'V', 'E', 'L', 'D', 'A', 'R', ' ', ' ', '0', '1', '2'}};
    sys_set_volume_label(1, &b, sizeof b);
    EXPECT_EQ(m.state.last_result, 0);
    // Setting a label rewrites just the label line's value: size and protection stay as the
    // diskette was made, and the two blanks inside the label are kept.
    EXPECT_EQ(m.get("disks/d/.veldar-volume"), "label = VELDAR  012\nsize = 720\nwrite_protected = no\n");
    VolumeLabelBlock back = {};
    sys_query_fs_info(1, FS_INFO_VOLUME_LABEL, &back, sizeof back);
    // The label has no terminator, so the string is built with the length from the record.
    EXPECT_EQ(std::string(back.label, back.length), "VELDAR  012");
    VolumeLabelBlock bad = {3, {'A', ';', 'B'}};
    sys_set_volume_label(1, &bad, sizeof bad);
    EXPECT_EQ(m.state.last_result, ERROR_INVALID_NAME);
    // The block b was accepted for drive 1 above, so the refusal here is due to the drive and not
    // to the label.
    sys_set_volume_label(3, &b, sizeof b);
    EXPECT_EQ(m.state.last_result, ERROR_NOT_SUPPORTED) << "a fixed drive has no label";
}

// The label the diskette in A: has now ("" when the query fails).
std::string label_now(ScratchMachine& m) {
    // An empty label gives an empty string as well, so a caller that must tell the two apart reads
    // last_result after the call, as the next test does at its end.
    VolumeLabelBlock b = {};
    sys_query_fs_info(1, FS_INFO_VOLUME_LABEL, &b, sizeof b);
    return m.state.last_result ? "" : std::string(b.label, b.length);
}

// Swaps what lies behind the bay in several ways while the machine runs, so an answer remembered
// from an earlier call shows up as the wrong label.
TEST(Drives, EveryCallSeesWhatTheBayHoldsNow) {
    ScratchMachine m;
    m.dir("c");
    m.diskette("disks/one", 1440, false, "ONE");
    m.diskette("disks/two", 1440, false, "TWO");
    m.insert("bays/a", "disks/one");
    m.start(machine);
    EXPECT_EQ(label_now(m), "ONE");
    // Asked twice with nothing changed, so that a remembered answer, if there is one, is in place
    // before the swap.
    EXPECT_EQ(label_now(m), "ONE");
    m.insert("bays/a", "disks/two");
    EXPECT_EQ(label_now(m), "TWO") << "the bay points elsewhere";
    // The bay still names disks/two, but another directory now stands there. Comparing the path
    // alone would miss the change.
    std::filesystem::rename(m.host("disks/two"), m.host("disks/gone"));
    m.diskette("disks/two", 1440, false, "THREE");
    EXPECT_EQ(label_now(m), "THREE") << "another directory under the same name";
    std::filesystem::rename(m.host("disks"), m.host("moved"));
    symlink(m.host("moved").c_str(), m.host("disks").c_str());
    EXPECT_EQ(label_now(m), "THREE") << "the same diskette by another way";
    sys_make_dir("A:\\NEW");
    EXPECT_EQ(m.state.last_result, 0);
    // The write has to land in the directory the bay leads to now, under its new host path.
    EXPECT_TRUE(std::filesystem::is_directory(m.host("moved/two/NEW")));
    m.eject("bays/a");
    EXPECT_EQ(label_now(m), "");
    EXPECT_EQ(m.state.last_result, ERROR_NOT_READY);
}

TEST(Drives, FreeSpaceAndLabelAreOfWhatTheBayHoldsNow) {
    ScratchMachine m;
    m.dir("c");
    m.diskette("disks/two", 720, false, "TWO");
    m.start(machine);
    // One change to the bay or the diskette and what both queries must then say. The acts depend
    // on each other, since a later one renames or reuses folders of an earlier one.
    struct Step {
        const char* what;
        std::function<void()> act;
        uint16_t code;
        uint32_t free_units;
        const char* label;
    } steps[] = {
        {"a 720 KB diskette", [&] { m.insert("bays/a", "disks/two"); }, 0, 713, "TWO"},
        {"the same diskette moved, another under its old name, the bay at the moved one",
         [&] {
             // The old name now belongs to a larger diskette with another file, while the bay
             // follows the first one. Figures kept by path would give the wrong 2847 - 6 here
             // instead of 713.
             std::filesystem::rename(m.host("disks/two"), m.host("disks/moved"));
             m.diskette("disks/two", 1440, false, "NEW");
             // 3000 bytes take six clusters of 512 now, and three of 1024 once the same folder is
             // made a 360 KB diskette.
             m.put("disks/two/F.DAT", std::string(3000, 'x'));
             m.insert("bays/a", "disks/moved");
         },
         0, 713, "TWO"},
        {"the bay at the other one", [&] { m.insert("bays/a", "disks/two"); }, 0, 2847 - 6, "NEW"},
        {"formatted anew as 360 KB in the bay", [&] { m.diskette("disks/two", 360, false, "SMALL"); }, 0, 354 - 3,
         "SMALL"},
        {"ejected", [&] { m.eject("bays/a"); }, ERROR_NOT_READY, 0, ""},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(label_now(m), s.label) << s.what;
        // Cleared before the query, so the ejected step, which expects 0 units, does not read a
        // leftover from the step before.
        FsAllocation a = {};
        sys_query_fs_info(1, FS_INFO_ALLOCATION, &a, sizeof a);
        EXPECT_EQ(m.state.last_result, s.code) << s.what;
        EXPECT_EQ(a.available_units, s.free_units) << s.what;
    }
}

TEST(Drives, WhatALabelMayHold) {
    struct Case {
        std::string label;
        uint16_t code;  // what sys_set_volume_label gives
    } cases[] = {
        {"VELDAR  001", NO_ERROR},     {"VELDAR001", NO_ERROR},      {"", NO_ERROR},
        {"NO-1 (A)~!", NO_ERROR},      {"A#B", ERROR_INVALID_NAME},  // '#' would open a comment in the volume file
        {"A #B", ERROR_INVALID_NAME},  {"A;B", ERROR_INVALID_NAME},  {"A.B", ERROR_INVALID_NAME},
        {"A*", ERROR_INVALID_NAME},    {"A\"B", ERROR_INVALID_NAME}, {"A\tB", ERROR_INVALID_NAME},
        {"A\x7F", ERROR_INVALID_NAME},
    };
    ScratchMachine m;
    m.dir("c");
    m.diskette("disks/d", 720, false, "OLD");
    m.insert("bays/a", "disks/d");
    m.start(machine);
    for (const Case& c : cases) {
        // The block holds 11 characters and the copy below has no check of its own, so a label
        // added to the table must not be longer.
        VolumeLabelBlock b = {uint8_t(c.label.size()), {}};
        memcpy(b.label, c.label.data(), c.label.size());
        sys_set_volume_label(1, &b, sizeof b);
        EXPECT_EQ(m.state.last_result, c.code) << c.label;
        bool chars_ok = true;
        // Read as unsigned, so a character above 0x7F would not become negative. The empty label
        // passes because the loop finds nothing to object to.
        for (unsigned char ch : c.label) chars_ok = chars_ok && volume_label_char_ok(ch);
        EXPECT_EQ(chars_ok, c.code == NO_ERROR) << "the formatter's check agrees for " << c.label;
        if (c.code == NO_ERROR) {
            VolumeLabelBlock back = {};
            sys_query_fs_info(1, FS_INFO_VOLUME_LABEL, &back, sizeof back);
            EXPECT_EQ(std::string(back.label, back.length), c.label) << "the label reads back as written";
        }
    }
}

TEST(Drives, Formatting) {
    struct Case {
        const char* name;
        // Prepares the bay before the machine starts. The bay stays empty where the function does
        // nothing.
        std::function<void(ScratchMachine&)> setup;
        uint16_t drive, size_kb;
        uint16_t code;
    } cases[] = {
        {"no diskette", [](ScratchMachine&) {}, 1, 1440, ERROR_NOT_READY},
        {"write-protected",
         [](ScratchMachine& m) {
             m.diskette("disks/d", 1440, true);
             m.insert("bays/a", "disks/d");
         },
         1, 1440, ERROR_WRITE_PROTECT},
        {"blank and empty",
         [](ScratchMachine& m) {
             // An empty folder without a volume file may be formatted; the two cases after it show
             // that one file in it, even a dot-file, is enough for a refusal.
             m.dir("disks/d");
             m.insert("bays/a", "disks/d");
         },
         1, 720, 0},
        {"blank holding a file",
         [](ScratchMachine& m) {
             m.put("disks/d/precious.doc", "keep me");
             m.insert("bays/a", "disks/d");
         },
         1, 1440, ERROR_ACCESS_DENIED},
        {"blank holding a dot-file",
         [](ScratchMachine& m) {
             m.put("disks/d/.git", "keep me");
             m.insert("bays/a", "disks/d");
         },
         1, 1440, ERROR_ACCESS_DENIED},
        {"formatted with files",
         [](ScratchMachine& m) {
             // With a volume file present the contents may be erased, including the nested folders
             // below. The size may change too, here from 1440 to 2880.
             m.diskette("disks/d", 1440, false, "OLD");
             m.put("disks/d/CONTROL.001", "c");
             m.put("disks/d/SUB/deep/x", "x");
             m.insert("bays/a", "disks/d");
         },
         1, 2880, 0},
        {"unknown size",
         [](ScratchMachine& m) {
             m.dir("disks/d");
             m.insert("bays/a", "disks/d");
         },
         1, 1000, ERROR_INVALID_PARAMETER},
        {"fixed drive", [](ScratchMachine&) {}, 3, 1440, ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        ScratchMachine m;
        m.dir("c");
        c.setup(m);
        m.start(machine);
        sys_format_diskette(c.drive, c.size_kb, "VELDAR001");
        EXPECT_EQ(m.state.last_result, c.code) << c.name;
        // A refusal must not leave a volume file behind, or the folder would count as a formatted
        // diskette the next time and its files could be erased.
        if (c.code == ERROR_ACCESS_DENIED) {
            EXPECT_FALSE(m.exists("disks/d/.veldar-volume")) << c.name;
        }
        // The rest concerns the successful cases, which are the 720 and the 2880 one.
        if (c.code) continue;
        EXPECT_EQ(m.get("disks/d/.veldar-volume"),
                  "label = VELDAR001\nsize = " + std::to_string(c.size_kb) + "\nwrite_protected = no\n")
            << c.name;
        FoundEntry e;
        sys_find_first("A:\\*", SEARCH_MEDIUM_TEST, &e);
        EXPECT_EQ(m.state.last_result, ERROR_NO_MORE_FILES) << c.name << ": the diskette is empty";
        FsAllocation a;
        // The full free space of the new size, 713 or 2863 clusters of 1024, which also shows that
        // the old files no longer count.
        EXPECT_EQ(free_bytes(m, 1, &a), c.size_kb == 720 ? 730112u : 2931712u) << c.name;
    }
}

// The host path the platform reports for rel: every link resolved.
std::string real_host(const ScratchMachine& m, const std::string& rel) {
    char buf[PATH_MAX];
    // A path that cannot be resolved gives an empty string, which does not match a real host path
    // in a comparison.
    return realpath(m.host(rel).c_str(), buf) ? buf : "";
}

TEST(Drives, FormattingNeverLeavesTheDiskette) {
    ScratchMachine m;
    m.dir("c");
    m.diskette("disks/d", 1440, false, "OLD");
    m.put("disks/d/F.TXT", "f");
    m.put("disks/d/SUB/deep/x", "x");
    m.put("outside/keep/inner.txt", "outside");
    m.put("outside/file.txt", "outside file");
    // One link leads to a folder and sits in the root, the other leads to a file and sits a level
    // down, so both kinds are met on the way through the tree.
    symlink(m.host("outside/keep").c_str(), m.host("disks/d/DIRLINK").c_str());
    symlink(m.host("outside/file.txt").c_str(), m.host("disks/d/SUB/FILELINK").c_str());
    m.insert("bays/a", "disks/d");
    m.start(machine);

    DisketteSurvey s;
    sys_survey_diskette(1, &s);
    EXPECT_EQ(m.state.last_result, 0);
    EXPECT_EQ(std::string(s.host_path), real_host(m, "disks/d"));
    // A link counts as one file even when it leads to a directory, and inner.txt behind DIRLINK is
    // not counted.
    EXPECT_EQ(s.files, 4u) << "F.TXT, x and the two links";
    // SUB and SUB/deep.
    EXPECT_EQ(s.directories, 2u);

    sys_format_diskette(1, 1440, "NEW", &s);
    EXPECT_EQ(m.state.last_result, 0);
    EXPECT_FALSE(m.exists("disks/d/DIRLINK"));
    EXPECT_FALSE(m.exists("disks/d/SUB"));
    EXPECT_EQ(m.get("outside/keep/inner.txt"), "outside") << "a link is removed, never followed";
    EXPECT_EQ(m.get("outside/file.txt"), "outside file");

    // One that holds more than a diskette of its size could is a folder
    // someone pointed at: it is left as it is.
    m.diskette("disks/full", 360);
    // 400000 bytes are more than the 362496 that a 360 KB diskette has room for.
    m.put("disks/full/big.bin", std::string(400000, 'b'));
    m.insert("bays/a", "disks/full");
    // The survey runs first and must refuse by itself; the format then gets that same record and
    // must refuse too.
    for (bool format : {false, true}) {
        if (format)
            sys_format_diskette(1, 360, "", &s);
        else
            sys_survey_diskette(1, &s);
        EXPECT_EQ(m.state.last_result, ERROR_DISK_FULL) << format;
    }
    EXPECT_EQ(m.get("disks/full/big.bin").size(), 400000u);
}

TEST(Drives, HostFoldersAreNeverDiskettes) {
    struct Case {
        const char* name;
        const char* target;  // what the bay points at
    } cases[] = {
        {"the folder that holds the profile", "."},
        {"the home directory", "home"},
        {"a folder that holds the programs directory", "progs"},
    };
    for (const Case& c : cases) {
        ScratchMachine m;
        // Created inside the scratch machine's tree, so the home case does not depend on the
        // user's real home folder.
        HomeFor home(m.host("home"));
        m.dir("c");
        m.dir("progs/bin");
        m.start(std::string("[machine]\nprograms = progs/bin\n") + machine);
        // Even a volume file does not make such a folder a diskette.
        m.diskette(c.target);
        // The file that must survive. Formatting would erase it, because the line above has just
        // given the folder a volume file.
        m.put(std::string(c.target) + "/precious.doc", "keep me");
        m.insert("bays/a", c.target);

        FoundEntry e;
        sys_find_first("A:\\*", SEARCH_MEDIUM_TEST, &e);
        EXPECT_EQ(m.state.last_result, ERROR_NOT_DOS_DISK) << c.name;
        sys_delete("A:\\precious.doc");
        EXPECT_EQ(m.state.last_result, ERROR_NOT_DOS_DISK) << c.name;
        DisketteSurvey s;
        sys_survey_diskette(1, &s);
        EXPECT_EQ(m.state.last_result, ERROR_NOT_DOS_DISK) << c.name;
        // The survey reports the resolved path even though it refuses the folder.
        EXPECT_EQ(std::string(s.host_path), real_host(m, c.target)) << c.name;
        sys_format_diskette(1, 1440, "VELDAR001");
        EXPECT_EQ(m.state.last_result, ERROR_NOT_DOS_DISK) << c.name;
        EXPECT_EQ(m.get(std::string(c.target) + "/precious.doc"), "keep me") << c.name;
        // Still the text that m.diskette wrote. A format that went ahead would have put VELDAR001
        // in the label line.
        EXPECT_EQ(m.get(std::string(c.target) + "/.veldar-volume"), "label = \nsize = 1440\nwrite_protected = no\n")
            << c.name;
        EXPECT_TRUE(m.exists("machine.ini")) << c.name;
    }
}

}  // namespace

// The bay a front end re-points: the profile's path, the link itself never
// resolved, whatever it leads to now.
TEST(Drives, TheBayOfADisketteDriveIsItsProfilePath) {
    ScratchMachine m("[drive A]\ntype = diskette\npath = bays/a\n[drive C]\npath = c\n");
    m.dir("c");
    m.dir("disks/one");
    m.insert("bays/a", "disks/one");
    char bay[HOST_PATH_SIZE];
    struct Row {
        uint16_t drive;   // drive asked about
        uint16_t size;    // buffer size given
        uint16_t result;  // what the query answers
    };
    const std::string want = m.host("bays/a");
    // The size has to include the terminator: the length plus one fits exactly, and the bare
    // length is one short. Drive 3 is fixed, and drive 2 is not in the profile.
    const Row rows[] = {
        {1, sizeof bay, NO_ERROR},
        {1, uint16_t(want.size() + 1), NO_ERROR},
        {1, uint16_t(want.size()), ERROR_BUFFER_OVERFLOW},
        {3, sizeof bay, ERROR_NOT_SUPPORTED},
        {2, sizeof bay, ERROR_INVALID_DRIVE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.drive) + " " + std::to_string(r.size));
        // Emptied before the call, so a refused query must leave an empty string: neither an
        // earlier path nor a piece of one may be found in it.
        bay[0] = 0;
        sys_query_bay(r.drive, bay, r.size);
        EXPECT_EQ(m.state.last_result, r.result);
        EXPECT_EQ(std::string(bay), r.result == NO_ERROR ? want : "");
    }
    sys_query_bay(1, nullptr, 10);
    EXPECT_EQ(m.state.last_result, ERROR_INVALID_PARAMETER);
}

// The built-in machine's bay folder is made when its bay is first asked
// for, as when the drive is first used; the bay itself never is.
TEST(Drives, TheBuiltInMachinesBayFolderIsMadeWhenAskedFor) {
    ScratchMachine m;
    m.dir("home");
    HomeFor home(m.host("home"));
    // With a null profile the built-in machine is started. Its folders lie under the home
    // directory, which is why home is set up before this call.
    sys_start_with_profile(&m.state, nullptr, "/proc/self/exe");
    // Starting alone creates nothing. This check has to stay before the query, which makes the
    // folder.
    EXPECT_FALSE(m.exists("home/.veldar"));
    char bay[HOST_PATH_SIZE];
    sys_query_bay(2, bay, sizeof bay);
    EXPECT_EQ(m.state.last_result, NO_ERROR);
    EXPECT_EQ(std::string(bay), m.host("home/.veldar/drive_b"));
    EXPECT_TRUE(m.exists("home/.veldar"));
    // The folder around the bay exists but not the bay, so the drive stays without a diskette.
    EXPECT_FALSE(m.exists("home/.veldar/drive_b"));
}
