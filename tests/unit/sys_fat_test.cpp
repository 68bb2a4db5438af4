// The FAT driver against images that the independent FAT tools make, and
// those tools (mtools, fsck.fat) reading what the driver writes.
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/codec/byte_order.h"
#include "sys/fat/fat.h"

namespace {

// Works on image files in a temporary folder, with fat::Volume and fat::format on one side and
// command-line tools on the other. The fixture holds one open descriptor, one Volume and the
// reason text of the last mount; format_image makes an image, mount opens it and loads the Volume,
// and run starts a tool on the same file. Because mounting again reads the image afresh, tests use
// it to check what really reached the file. The later tests damage an image byte by byte or cut
// off its writes, and check that the driver refuses the one and survives the other.
const fat::Stamp WHEN = {uint16_t((2024 - 1980) << 9 | 5 << 5 | 17), uint16_t(13 << 11 | 45 << 5 | 10)};

// Folds a to z and maps the other bytes to themselves, so 'a' (97) becomes 65 and a byte above
// 0x7F stays as it is.
std::array<uint8_t, 256> ascii_upper() {
    std::array<uint8_t, 256> t;
    for (int i = 0; i < 256; i++) t[size_t(i)] = uint8_t(i >= 'a' && i <= 'z' ? i - 32 : i);
    return t;
}
const std::array<uint8_t, 256> UPPER = ascii_upper();

// A label as mlabel -s shows it: blank-padded to 11 characters.
std::string padded(std::string label) {
    // Longer text would be cut at 11, so the tests keep their labels within that length.
    label.resize(11, ' ');
    return label;
}

// Shared by the tests: vol_ works through fd_, so the descriptor has to stay open for as long as
// the volume is used. mount closes the previous one and TearDown the last.
class FatTest : public testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
        char tmpl[] = "/tmp/veldar-fat-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // Passed on to the tools through the environment; it makes mtools skip most of its checks
        // of the disk's layout.
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
        // The form with an error code does not throw, so a failed clean-up does not turn into a
        // test failure.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

    // Runs a shell command in the scratch directory; its standard output, and
    // its exit status in *status.
    std::string run(const std::string& command, int* status = nullptr) const {
        // A failed cd stops the command from running elsewhere. Error text is joined to the
        // output, so a tool's complaint shows up in the comparison that fails.
        std::string full = "cd '" + dir_ + "' && " + command + " 2>&1";
        FILE* p = popen(full.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int s = pclose(p);
        // A shell ended by a signal has no exit status and is reported as -1.
        if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
        return out;
    }
    // fsck.fat -n's verdict: true when it has nothing to fix.
    bool fsck_clean(const std::string& image, std::string* report = nullptr) const {
        int status;
        std::string out = run("fsck.fat -n " + image, &status);
        if (report) *report = out;
        // The exit status alone is not relied on: a wrong free cluster summary in the report also
        // counts as a failure.
        return status == 0 && out.find("Free cluster summary wrong") == std::string::npos;
    }

    // Opens the image and mounts it in vol_, replacing the volume mounted before. The result is
    // the driver's verdict, and why_ gets the reason text. The size is taken from the file, so the
    // driver can see when a boot sector claims more sectors than there are.
    fat::MountState mount(const std::string& image, bool writable = true) {
        if (fd_ >= 0) close(fd_);
        fd_ = open(path(image).c_str(), writable ? O_RDWR : O_RDONLY);
        EXPECT_GE(fd_, 0) << image;
        struct stat st;
        fstat(fd_, &st);
        return vol_.mount(fd_, uint64_t(st.st_size), writable, UPPER.data(), &why_);
    }
    // Truncating to nothing and then extending gives a file that reads as zeros throughout, with
    // nothing left of an earlier image of that name.
    void blank_image(const std::string& image, uint64_t bytes) const {
        int fd = open(path(image).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(ftruncate(fd, off_t(bytes)), 0);
        close(fd);
    }
    void format_image(const std::string& image, uint16_t kb, const std::string& label) {
        blank_image(image, uint64_t(kb) * 1024);
        int fd = open(path(image).c_str(), O_RDWR);
        // A failed assertion in a helper leaves just the helper. The test goes on, and its own
        // mount check is what stops it.
        ASSERT_EQ(fat::format(fd, uint64_t(kb) * 1024, kb, label, 0x12345678, UPPER.data(), WHEN), fat::OK);
        close(fd);
    }
    // A file that cannot be opened gives an empty string, so a copy that a tool failed to make
    // shows as a difference from the expected bytes, unless those are empty too.
    std::string file_bytes(const std::string& rel) const {
        std::ifstream in(path(rel), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static std::string pattern(size_t n, unsigned seed) {
        std::string s(n, '\0');
        // 512 * 131 is a multiple of 256, so without the last term all sectors would be alike and
        // a swapped one would go unnoticed. With it the value rises by one per 512 bytes: for seed
        // 0, byte 0 is 0 and byte 512 is 1.
        for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + size_t(seed) * 7 + (i >> 9)) & 0xFF);
        return s;
    }
    std::string read_all(const fat::Entry& e) const {
        std::string out(e.size, '\0');
        uint32_t got = 0;
        EXPECT_EQ(vol_.read(e, 0, out.data(), e.size, &got), fat::OK);
        // Cut to what was really read, so a short read shows up as a difference in length.
        out.resize(got);
        return out;
    }

    std::string dir_;
    // -1 means that no image is open; mount and TearDown test for it before they close.
    int fd_ = -1;
    fat::Volume vol_;
    std::string why_;
};

// The cluster count follows from the other figures: sectors less one reserved, two FATs and the
// root, divided by the sectors per cluster. For 1440 KB that is 2880 - 1 - 18 - 14 = 2847; for 360
// KB it is (720 - 1 - 4 - 7) / 2 = 354.
struct SizeRow {
    uint16_t kb;
    uint32_t cluster_bytes, root_entries_std;
    uint8_t media;
    uint32_t fat_sectors, clusters;
};
const SizeRow SIZES[] = {
    {360, 1024, 112, 0xFD, 2, 354},  {720, 1024, 112, 0xF9, 3, 713},   {1200, 512, 224, 0xF9, 7, 2371},
    {1440, 512, 224, 0xF0, 9, 2847}, {2880, 1024, 240, 0xF0, 9, 2863},
};

// Every standard size, as the driver formats it and as both tools make it:
// the layout read back, the free count, and the tools' verdict on ours.
TEST_F(FatTest, StandardSizesFromEveryFormatter) {
    for (const SizeRow& row : SIZES) {
        SCOPED_TRACE(row.kb);
        std::string kb = std::to_string(row.kb);
        // Given in mixed case so that the label check below also shows the folding to capitals.
        format_image("own.img", row.kb, "Disk" + kb);
        ASSERT_EQ(mount("own.img"), fat::MOUNT_FORMATTED) << why_;
        const fat::Layout& l = vol_.layout();
        EXPECT_EQ(l.cluster_bytes(), row.cluster_bytes);
        EXPECT_EQ(l.root_entries, row.root_entries_std);
        EXPECT_EQ(l.media, row.media);
        EXPECT_EQ(l.fat_sectors, row.fat_sectors);
        EXPECT_EQ(l.clusters, row.clusters);
        EXPECT_FALSE(l.fat16);
        // A new disk has every cluster free: the root has its own area and a label takes a root
        // slot, not a cluster.
        EXPECT_EQ(vol_.free_clusters(), row.clusters);
        EXPECT_EQ(vol_.label(), "DISK" + kb);
        std::string report;
        EXPECT_TRUE(fsck_clean("own.img", &report)) << report;
        EXPECT_EQ(run("mlabel -s -i own.img ::"), " Volume label is " + padded("DISK" + kb) + "\n");
        EXPECT_NE(run("minfo -i own.img ::")
                      .find("media descriptor byte: 0x" +
                            [&] {
                                // Room for two hexadecimal digits and the terminator, which is
                                // enough for any media byte.
                                char b[4];
                                snprintf(b, sizeof b, "%x", row.media);
                                return std::string(b);
                            }()),
                  std::string::npos);

        run("mformat -C -f " + kb + " -i mf.img ::");
        ASSERT_EQ(mount("mf.img"), fat::MOUNT_FORMATTED) << why_;
        // For the disks the tools make, the cluster and free counts are compared, not the rest of
        // the layout.
        EXPECT_EQ(vol_.layout().clusters, row.clusters);
        EXPECT_EQ(vol_.free_clusters(), row.clusters);

        // The old image is removed first, because mkfs.fat with -C does not overwrite an existing
        // file.
        run("rm -f mk.img && mkfs.fat -C mk.img " + kb + " >/dev/null");
        ASSERT_EQ(mount("mk.img"), fat::MOUNT_FORMATTED) << why_;
        EXPECT_EQ(vol_.layout().clusters, row.clusters);
        EXPECT_EQ(vol_.free_clusters(), row.clusters);
        EXPECT_EQ(vol_.label(), "");
    }
}

// Files of the sizes where clusters begin and end, written in pieces, one
// patched in place and one with a gap after its end: mtools reads back the
// bytes, sizes, attributes and dates, and fsck.fat has nothing to fix.
TEST_F(FatTest, WrittenFilesReadBackByTheTools) {
    // One size with clusters of 1024 bytes and one with 512, so the sizes below that depend on cb
    // fall on different byte counts.
    for (uint16_t kb : {720, 1440}) {
        SCOPED_TRACE(kb);
        format_image("w.img", kb, "SET");
        ASSERT_EQ(mount("w.img"), fat::MOUNT_FORMATTED) << why_;
        uint32_t cb = vol_.layout().cluster_bytes();
        // Sizes around a cluster's edge: for 1024-byte clusters 0, 1, 1024, 1025 and 3071. A piece
        // must not be 0, or the write loop would not advance; the 65535 splits the 100000 bytes
        // into two writes.
        const struct {
            const char* name;
            size_t size;
            uint32_t piece;
            uint8_t attributes;
        } files[] = {
            {"EMPTY.DAT", 0, 1, fat::ATTR_ARCH},
            {"ONE.DAT", 1, 1, fat::ATTR_ARCH | fat::ATTR_RDONLY},
            {"EDGE.DAT", cb, 100, fat::ATTR_ARCH | fat::ATTR_HIDE},
            {"OVER.DAT", size_t(cb) + 1, 7, fat::ATTR_SYS},
            {"BIG.DAT", 100000, 65535, fat::ATTR_ARCH},
            {"lower.txt", 3 * size_t(cb) - 1, 512, fat::ATTR_ARCH},
        };
        for (const auto& f : files) {
            // Filled by create and updated by each write, which takes it by pointer. The later
            // calls need the same entry, since it carries the size and the first cluster.
            fat::Entry e;
            ASSERT_EQ(vol_.create(0, f.name, fat::ATTR_ARCH, WHEN, &e), fat::OK) << f.name;
            std::string data = pattern(f.size, unsigned(f.size));
            for (size_t at = 0; at < f.size; at += f.piece) {
                uint32_t n = uint32_t(std::min<size_t>(f.piece, f.size - at)), done;
                ASSERT_EQ(vol_.write(&e, at, data.data() + at, n, WHEN, &done), fat::OK);
                ASSERT_EQ(done, n);
            }
            // Set after the data is written, so the read-only bit of ONE.DAT does not get in the
            // way of its own writes.
            ASSERT_EQ(vol_.set_attributes(&e, f.attributes), fat::OK);
        }
        fat::Entry e;
        // Found although it was created as BIG.DAT: names are compared without regard to case.
        ASSERT_EQ(vol_.lookup({"big.dat"}, &e), fat::OK);
        uint32_t done;
        // Well inside the 100000 bytes, so the file must keep its length and the bytes around the
        // patch.
        ASSERT_EQ(vol_.write(&e, 70000, "PATCH", 5, WHEN, &done), fat::OK);
        ASSERT_EQ(vol_.create(0, "GAP.DAT", fat::ATTR_ARCH, WHEN, &e), fat::OK);
        // The file is empty, so bytes 0 to 2999 come into being with this write. They must read as
        // zeros and not as whatever the clusters held before.
        ASSERT_EQ(vol_.write(&e, 3000, "after", 5, WHEN, &done), fat::OK);
        ASSERT_EQ(vol_.sync(), fat::OK);

        std::string report;
        EXPECT_TRUE(fsck_clean("w.img", &report)) << report;
        for (const auto& f : files) {
            std::string expect = pattern(f.size, unsigned(f.size));
            if (std::string(f.name) == "BIG.DAT") memcpy(&expect[70000], "PATCH", 5);
            // The earlier copy is removed so that a failed mcopy cannot pass by leaving the last
            // file's bytes in place.
            run(std::string("rm -f out && mcopy -n -i w.img ::") + f.name + " out");
            EXPECT_EQ(file_bytes("out"), expect) << f.name;
            // mattrib shows the letters of the bits that are set before the name.
            std::string attr = run(std::string("mattrib -i w.img ::") + f.name);
            std::string letters;
            // Takes the part before the path and drops the blanks, leaving the letters in the
            // order A, S, H, R that the expected string is built in. ONE.DAT gives AR and OVER.DAT
            // gives S.
            for (char c : attr.substr(0, attr.find("::")))
                if (c != ' ') letters += c;
            std::string expect_letters =
                std::string(f.attributes & fat::ATTR_ARCH ? "A" : "") + (f.attributes & fat::ATTR_SYS ? "S" : "") +
                (f.attributes & fat::ATTR_HIDE ? "H" : "") + (f.attributes & fat::ATTR_RDONLY ? "R" : "");
            EXPECT_EQ(letters, expect_letters) << f.name << ": " << attr;
        }
        run("rm -f out && mcopy -n -i w.img ::GAP.DAT out");
        EXPECT_EQ(file_bytes("out"), std::string(3000, '\0') + "after");
        // With -a the hidden and system files are listed as well.
        std::string listing = run("mdir -a -i w.img ::");
        // The stamp in WHEN, read back by another program: the date packs year - 1980, month and
        // day, the time packs 13, 45 and 10 units of two seconds.
        EXPECT_NE(listing.find("2024-05-17  13:45"), std::string::npos) << listing;
        // A name created in lower case is listed in capitals.
        EXPECT_NE(listing.find("LOWER    TXT"), std::string::npos) << listing;
        EXPECT_EQ(run("mlabel -s -i w.img ::"), " Volume label is " + padded("SET") + "\n");
    }
}

// What the tools put on a disk the driver reads: subdirectories, long
// names, lower-case 8.3 names (the case byte), and removes long names with
// their entry.
TEST_F(FatTest, ReadsAndEmptiesWhatTheToolsWrote) {
    // Four layouts: the tools' standard 1440 KB ones, one with four sectors per cluster, a single
    // FAT and 512 root entries, and one of 16 MiB, which is large enough for FAT16.
    for (const char* make :
         {"mformat -C -f 1440 -i t.img ::", "mkfs.fat -C t.img 1440 >/dev/null",
          "mkfs.fat -C -s 4 -f 1 -r 512 t.img 1440 >/dev/null", "mkfs.fat -C t.img 16384 >/dev/null"}) {
        SCOPED_TRACE(make);
        run(std::string("rm -f t.img && ") + make);
        std::string big = pattern(40000, 3);
        std::ofstream(path("big.bin"), std::ios::binary) << big;
        std::ofstream(path("lower.txt"), std::ios::binary) << "small";
        std::ofstream(path("A rather long name.text"), std::ios::binary) << "long";
        // Chained with &&, so after the first failure the remaining files are missing and the
        // lookups below report it.
        run("mmd -i t.img ::/Sub && mmd -i t.img ::/Sub/Deeper && mcopy -i t.img big.bin ::/Sub/Deeper/BIG.BIN && "
            "mcopy -i t.img lower.txt ::lower.txt && mcopy -i t.img 'A rather long name.text' ::/Sub/ && "
            "mlabel -i t.img ::Mixed");
        ASSERT_EQ(mount("t.img"), fat::MOUNT_FORMATTED) << why_;
        EXPECT_EQ(vol_.label(), "MIXED");
        EXPECT_EQ(vol_.layout().fat16, std::string(make).find("16384") != std::string::npos);
        fat::Entry e;
        ASSERT_EQ(vol_.lookup({"SUB", "deeper", "Big.Bin"}, &e), fat::OK);
        EXPECT_EQ(read_all(e), big);
        ASSERT_EQ(vol_.lookup({"LOWER.TXT"}, &e), fat::OK);
        // The lookup was in capitals, but the entry gives the name back in the lower case it was
        // stored with.
        EXPECT_EQ(e.name, "lower.txt");
        EXPECT_EQ(read_all(e), "small");
        ASSERT_EQ(vol_.lookup({"sub", "a rather long name.text"}, &e), fat::OK);
        EXPECT_EQ(e.long_name, "A rather long name.text");
        // A long name occupies directory slots of its own. The entry keeps them so that remove can
        // free them together with the file.
        EXPECT_FALSE(e.long_slots.empty());
        EXPECT_EQ(read_all(e), "long");
        // A missing last part is NOT_FOUND. A missing part before it, or a file where a directory
        // is needed, is PATH_NOT_FOUND.
        EXPECT_EQ(vol_.lookup({"sub", "nothing"}, &e), fat::NOT_FOUND);
        EXPECT_EQ(vol_.lookup({"nothing", "x"}, &e), fat::PATH_NOT_FOUND);
        EXPECT_EQ(vol_.lookup({"lower.txt", "x"}, &e), fat::PATH_NOT_FOUND);

        // Emptied depth first, as a used diskette is.
        uint32_t total = vol_.layout().clusters;
        std::vector<fat::Entry> todo;
        ASSERT_EQ(vol_.list(0, &todo), fat::OK);
        // Sub and lower.txt. The label also occupies a root slot but is not listed.
        EXPECT_EQ(todo.size(), 2u);
        std::vector<fat::Entry> order;
        // Each directory enters order before anything inside it, so going through order backwards
        // removes the contents before their directory.
        while (!todo.empty()) {
            fat::Entry x = todo.back();
            todo.pop_back();
            order.push_back(x);
            if (x.is_dir()) {
                std::vector<fat::Entry> inner;
                // The list leaves out the entries "." and "..", without which this walk would go
                // round for ever.
                ASSERT_EQ(vol_.list(x.first_cluster, &inner), fat::OK);
                todo.insert(todo.end(), inner.begin(), inner.end());
            }
        }
        // Tests i before lowering it, which lets an unsigned index reach 0 without wrapping.
        for (size_t i = order.size(); i-- > 0;) ASSERT_EQ(vol_.remove(order[i]), fat::OK) << order[i].name;
        // Clusters of the subdirectories must have come back as well as those of the files.
        EXPECT_EQ(vol_.free_clusters(), total);
        // mlabel left the boot sector's label as typed, which fsck.fat
        // reports; labelled again, both say the same and its long name is gone.
        ASSERT_EQ(vol_.set_label("Mixed", WHEN), fat::OK);
        std::string report;
        EXPECT_TRUE(fsck_clean("t.img", &report)) << report;
        std::string listing = run("mdir -a -i t.img ::");
        EXPECT_EQ(listing.find("Sub"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("lower"), std::string::npos) << listing;
        // The driver's own writes on the tool's layout.
        ASSERT_EQ(mount("t.img"), fat::MOUNT_FORMATTED) << why_;
        ASSERT_EQ(vol_.create(0, "NEW.DAT", fat::ATTR_ARCH, WHEN, &e), fat::OK);
        uint32_t done;
        ASSERT_EQ(vol_.write(&e, 0, big.data(), uint32_t(big.size()), WHEN, &done), fat::OK);
        EXPECT_TRUE(fsck_clean("t.img", &report)) << report;
        run("rm -f out && mcopy -n -i t.img ::NEW.DAT out");
        EXPECT_EQ(file_bytes("out"), big);
    }
}

// A subdirectory that outgrows its cluster, and a root that fills up.
TEST_F(FatTest, DirectoriesGrowAndTheRootFills) {
    format_image("d.img", 360, "");
    ASSERT_EQ(mount("d.img"), fat::MOUNT_FORMATTED) << why_;
    fat::Entry sub, e;
    ASSERT_EQ(vol_.create(0, "SUB", fat::ATTR_DIR, WHEN, &sub), fat::OK);
    // Differs from SUB in case alone, and that makes it the same name.
    EXPECT_EQ(vol_.create(0, "sub", 0, WHEN, &e), fat::EXISTS);
    // 1024-byte clusters hold 32 slots, two of them "." and "..".
    for (int i = 0; i < 70; i++)
        ASSERT_EQ(vol_.create(sub.first_cluster, "F" + std::to_string(i), 0, WHEN, &e), fat::OK);
    std::vector<fat::Entry> inner;
    ASSERT_EQ(vol_.list(sub.first_cluster, &inner), fat::OK);
    // 70 files and the two dot entries need 72 slots, so the directory has grown to three
    // clusters, and the dot entries are not listed.
    EXPECT_EQ(inner.size(), 70u);
    // A 360 KB disk has 112 root slots. SUB takes one and these files the other 111; the empty
    // label takes none.
    for (int i = 0; i < 111; i++) ASSERT_EQ(vol_.create(0, "R" + std::to_string(i), 0, WHEN, &e), fat::OK);
    uint32_t free_before = vol_.free_clusters();
    EXPECT_EQ(vol_.create(0, "ONEMORE", 0, WHEN, &e), fat::DIR_FULL);
    EXPECT_EQ(vol_.create(0, "ONEDIR", fat::ATTR_DIR, WHEN, &e), fat::DIR_FULL);
    // A directory needs a cluster as well as a slot. When the slot is missing, no cluster may stay
    // taken.
    EXPECT_EQ(vol_.free_clusters(), free_before);
    std::string report;
    EXPECT_TRUE(fsck_clean("d.img", &report)) << report;
    EXPECT_NE(run("mdir -i d.img ::/SUB").find("F69"), std::string::npos);
    // The root is full at this point, yet the answer is BAD_NAME: the name is judged before a slot
    // is looked for.
    for (const char* bad : {"", ".", "TOOLONGNAME", "A.B.C", "NAME.LONG", "A*", "A B", "X."})
        EXPECT_EQ(vol_.create(0, bad, 0, WHEN, &e), fat::BAD_NAME) << bad;
}

// A full disk takes what fits and says so; freeing gives the room back.
TEST_F(FatTest, FullDiskTakesWhatFits) {
    format_image("f.img", 360, "FULL");
    ASSERT_EQ(mount("f.img"), fat::MOUNT_FORMATTED) << why_;
    fat::Entry a, b;
    std::string data = pattern(200000, 9);
    uint32_t done;
    ASSERT_EQ(vol_.create(0, "A", fat::ATTR_ARCH, WHEN, &a), fat::OK);
    ASSERT_EQ(vol_.write(&a, 0, data.data(), 200000, WHEN, &done), fat::OK);
    ASSERT_EQ(vol_.create(0, "B", fat::ATTR_ARCH, WHEN, &b), fat::OK);
    // Still OK although not everything fits, so done is what tells the caller how much was
    // written.
    ASSERT_EQ(vol_.write(&b, 0, data.data(), 200000, WHEN, &done), fat::OK);
    // 354 - 196 leaves 158 clusters, so 161792 of the 200000 bytes are taken.
    EXPECT_EQ(done, (354u - 196u) * 1024);  // 200000 bytes take 196 clusters
    EXPECT_EQ(vol_.free_clusters(), 0u);
    // Where not even one byte fits, the write fails instead of reporting a short count.
    EXPECT_EQ(vol_.write(&b, b.size, "x", 1, WHEN, &done), fat::DISK_FULL);
    EXPECT_EQ(vol_.create(0, "DIR", fat::ATTR_DIR, WHEN, &b), fat::DISK_FULL);
    std::string report;
    EXPECT_TRUE(fsck_clean("f.img", &report)) << report;
    // Emptying the file frees its whole chain, and the free count shows it without a new mount.
    ASSERT_EQ(vol_.truncate(&a, WHEN), fat::OK);
    EXPECT_EQ(vol_.free_clusters(), 196u);
    EXPECT_TRUE(fsck_clean("f.img", &report)) << report;
}

// Labels set, changed and cleared stay in step between the root entry and
// the boot sector, as fsck.fat checks them.
TEST_F(FatTest, LabelsKeptInStep) {
    run("mformat -C -f 1440 -i l.img ::");
    ASSERT_EQ(mount("l.img"), fat::MOUNT_FORMATTED) << why_;
    // Goes from no label to one, to another, to none and to one again, so the root entry is made,
    // changed, removed and made anew.
    for (const char* label : {"veldar001", "SECOND", "", "Third"}) {
        SCOPED_TRACE(label);
        ASSERT_EQ(vol_.set_label(label, WHEN), fat::OK);
        std::string report;
        EXPECT_TRUE(fsck_clean("l.img", &report)) << report;
        std::string up = label;
        for (char& c : up) c = char(toupper(uint8_t(c)));
        EXPECT_EQ(run("mlabel -s -i l.img ::"),
                  up.empty() ? " Volume has no label\n" : " Volume label is " + padded(up) + "\n");
        // Read from the image again, so the label does not come from the volume's memory.
        ASSERT_EQ(mount("l.img"), fat::MOUNT_FORMATTED) << why_;
        EXPECT_EQ(vol_.label(), up);
    }
}

// Damaged and hostile images: each is refused as blank (no FAT boot sector)
// or damaged, and nothing is written to a damaged one.
TEST_F(FatTest, HostileImagesRefusedUnwritten) {
    // Offsets in the driver's own 1440 KB layout: FAT at 512, root at 9728,
    // cluster 2 at 16896.
    auto fat12 = [](std::string& img, uint32_t cluster, uint32_t value) {
        // Writes the value into both copies of the FAT, nine sectors each, so the damage is in the
        // chain and not in a difference between the copies.
        for (uint32_t copy = 0; copy < 2; copy++) {
            auto* f = reinterpret_cast<uint8_t*>(&img[512 + copy * 9 * 512]);
            // Entries are 12 bits, so two share three bytes. Cluster 2 starts at byte 3 and uses
            // the low 12 bits of the pair; cluster 3 starts at byte 4 and uses the high 12. The
            // mask keeps the neighbour's four bits.
            size_t at = cluster * 3 / 2;
            uint32_t pair = get_le16(f + at);
            pair = cluster & 1 ? (pair & 0xF) | value << 4 : (pair & 0xF000) | value;
            put_le16(f + at, uint16_t(pair));
        }
    };
    auto entry = [](std::string& img, uint32_t slot, const char* name, uint8_t attr, uint16_t cluster, uint32_t size) {
        auto* p = reinterpret_cast<uint8_t*>(&img[9728 + slot * 32]);
        // The name is exactly 11 characters, blank-padded and without a dot, and the terminator is
        // not copied.
        memcpy(p, name, 11);
        p[11] = attr;
        put_le16(p + 26, cluster);
        put_le32(p + 28, size);
    };
    auto sub_entry = [](std::string& img, uint32_t cluster, uint32_t slot, const char* name, uint8_t attr,
                        uint16_t target) {
        // The data area begins with cluster 2, hence the subtraction. The size field is left at
        // the zero it has in the fresh image, as is right for a directory.
        auto* p = reinterpret_cast<uint8_t*>(&img[16896 + (cluster - 2) * 512 + slot * 32]);
        memcpy(p, name, 11);
        p[11] = attr;
        put_le16(p + 26, target);
    };
    format_image("base.img", 1440, "");
    const std::string base = file_bytes("base.img");
    // Each case changes a copy of one good image. BLANK is expected where the boot sector itself
    // makes no sense, DAMAGED where it does but the disk or its chains contradict it.
    const struct {
        const char* what;
        fat::MountState state;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"zero length", fat::MOUNT_BLANK, [](std::string& i) { i.clear(); }},
        {"all zeros", fat::MOUNT_BLANK, [](std::string& i) { i.assign(i.size(), '\0'); }},
        {"no jump", fat::MOUNT_BLANK, [](std::string& i) { i[0] = 0; }},
        {"bytes per sector 500", fat::MOUNT_BLANK, [](std::string& i) { put_le16((uint8_t*)&i[11], 500); }},
        {"sectors per cluster 3", fat::MOUNT_BLANK, [](std::string& i) { i[13] = 3; }},
        {"no reserved sector", fat::MOUNT_BLANK, [](std::string& i) { put_le16((uint8_t*)&i[14], 0); }},
        {"no FAT", fat::MOUNT_BLANK, [](std::string& i) { i[16] = 0; }},
        {"five FATs", fat::MOUNT_BLANK, [](std::string& i) { i[16] = 5; }},
        {"no root", fat::MOUNT_BLANK, [](std::string& i) { put_le16((uint8_t*)&i[17], 0); }},
        {"media 0x12", fat::MOUNT_BLANK, [](std::string& i) { i[21] = 0x12; }},
        {"FAT size 0", fat::MOUNT_BLANK, [](std::string& i) { put_le16((uint8_t*)&i[22], 0); }},
        {"FAT too small", fat::MOUNT_BLANK, [](std::string& i) { put_le16((uint8_t*)&i[22], 1); }},
        {"FATs over the disk", fat::MOUNT_BLANK, [](std::string& i) { put_le16((uint8_t*)&i[22], 4000); }},
        {"truncated", fat::MOUNT_DAMAGED, [](std::string& i) { i.resize(i.size() / 2); }},
        {"total sectors beyond the image", fat::MOUNT_DAMAGED,
         [](std::string& i) { put_le16((uint8_t*)&i[19], 3000); }},
        {"chain leaves the disk", fat::MOUNT_DAMAGED,
         [&](std::string& i) {
             // 600 bytes need two clusters, and the link from the first leads to 0xF00 (3840),
             // beyond the last cluster, 2848.
             entry(i, 0, "A       DAT", 0x20, 2, 600);
             fat12(i, 2, 0xF00);
         }},
        {"chain loops", fat::MOUNT_DAMAGED,
         [&](std::string& i) {
             // Clusters 2 and 3 point at each other, so following the chain without a limit would
             // not end.
             entry(i, 0, "A       DAT", 0x20, 2, 600);
             fat12(i, 2, 3);
             fat12(i, 3, 2);
         }},
        {"cross-linked", fat::MOUNT_DAMAGED,
         [&](std::string& i) {
             // A runs through clusters 2 and 3, and B begins at 3, so cluster 3 belongs to two
             // files.
             entry(i, 0, "A       DAT", 0x20, 2, 600);
             entry(i, 1, "B       DAT", 0x20, 3, 10);
             fat12(i, 2, 3);
             fat12(i, 3, 0xFFF);
         }},
        {"size beyond its chain", fat::MOUNT_DAMAGED,
         [&](std::string& i) {
             // 5000 bytes need ten clusters of 512, and the chain ends after one.
             entry(i, 0, "A       DAT", 0x20, 2, 5000);
             fat12(i, 2, 0xFFF);
         }},
        {"size without a chain", fat::MOUNT_DAMAGED, [&](std::string& i) { entry(i, 0, "A       DAT", 0x20, 0, 1); }},
        {"first cluster off the disk", fat::MOUNT_DAMAGED,
         [&](std::string& i) { entry(i, 0, "A       DAT", 0x20, 4000, 1); }},
        {"directory inside itself", fat::MOUNT_DAMAGED,
         [&](std::string& i) {
             // A proper directory up to its third slot, where SELF leads back to the directory's
             // own cluster. A walk down the tree would not end.
             entry(i, 0, "D          ", 0x10, 2, 0);
             fat12(i, 2, 0xFFF);
             sub_entry(i, 2, 0, ".          ", 0x10, 2);
             sub_entry(i, 2, 1, "..         ", 0x10, 0);
             sub_entry(i, 2, 2, "SELF       ", 0x10, 2);
         }},
        {"directory without a cluster", fat::MOUNT_DAMAGED,
         [&](std::string& i) { entry(i, 0, "D          ", 0x10, 0, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = base;
        c.damage(img);
        std::ofstream(path("h.img"), std::ios::binary | std::ios::trunc) << img;
        EXPECT_EQ(mount("h.img"), c.state) << why_;
        EXPECT_FALSE(why_.empty());
        // The image is opened for writing, so it is the driver that withholds it.
        EXPECT_FALSE(vol_.writable());
        if (c.state == fat::MOUNT_DAMAGED) {
            fat::Entry e;
            uint32_t done;
            EXPECT_EQ(vol_.create(0, "NEW", 0, WHEN, &e), fat::DAMAGED);
            EXPECT_EQ(vol_.set_label("X", WHEN), fat::DAMAGED);
            std::vector<fat::Entry> all;
            // Some kinds of damage may keep the root from being listed. Where it can be, each
            // entry found must refuse changes as well.
            if (vol_.list(0, &all) == fat::OK)
                for (fat::Entry& x : all) {
                    EXPECT_EQ(vol_.write(&x, 0, "x", 1, WHEN, &done), fat::DAMAGED);
                    EXPECT_EQ(vol_.remove(x), fat::DAMAGED);
                    char buf[64];
                    vol_.read(x, 0, buf, sizeof buf, &done);  // bounded, whatever it finds
                }
        }
        // Holds for the blank cases too: neither the mount nor the refused calls may have changed
        // a byte.
        EXPECT_EQ(file_bytes("h.img"), img);
    }
}

// A volume torn after every number of device writes in turn, through a
// sequence that makes, grows, patches and removes files and a directory:
// fsck.fat finds at worst lost clusters, a chain longer than its file or
// FAT copies apart, never a cross-link or a file beyond its chain, and the
// volume mounts as formatted again.
TEST_F(FatTest, TornAfterEveryWriteLeavesNoCrossLinkNorEntryBeyondItsData) {
    format_image("base.img", 360, "TORN");
    const std::string base = file_bytes("base.img");
    const std::string data = pattern(70000, 5);
    // Results of the writes are ignored, because they are meant to fail from some point on. A
    // failed create that later steps build on ends the sequence, since its entry would not be
    // valid.
    auto steps = [&](fat::Volume& v) {
        fat::Entry a, b, sub, c;
        uint32_t done;
        if (v.create(0, "A.DAT", fat::ATTR_ARCH, WHEN, &a) != fat::OK) return;
        for (uint32_t at = 0; at < 60000; at += 20000) v.write(&a, at, data.data() + at, 20000, WHEN, &done);
        v.write(&a, 100, "patch", 5, WHEN, &done);
        if (v.create(0, "SUB", fat::ATTR_DIR, WHEN, &sub) != fat::OK) return;
        // 40 entries, the two dot entries and B.DAT need 43 slots, so the directory has to take a
        // second cluster on the way.
        for (int i = 0; i < 40; i++) v.create(sub.first_cluster, "E" + std::to_string(i), 0, WHEN, &c);
        if (v.create(sub.first_cluster, "B.DAT", fat::ATTR_ARCH, WHEN, &b) != fat::OK) return;
        v.write(&b, 0, data.data(), 30000, WHEN, &done);
        v.remove(a);
        v.truncate(&b, WHEN);
        v.set_label("AFTER", WHEN);
    };
    std::ofstream(path("t.img"), std::ios::binary | std::ios::trunc) << base;
    ASSERT_EQ(mount("t.img"), fat::MOUNT_FORMATTED) << why_;
    // The first run is whole and serves to count the device writes, which sets the limit of the
    // loop below.
    steps(vol_);
    const uint32_t total = vol_.writes_made();
    // Guards against a loop that tests next to nothing because the steps failed early.
    ASSERT_GT(total, 20u);
    // From no write at all up to the full number, so the states before the first write and after
    // the last one are checked too.
    for (uint32_t k = 0; k <= total; k++) {
        SCOPED_TRACE(k);
        // Each turn starts from the undamaged image, so one tear does not build on the last.
        std::ofstream(path("t.img"), std::ios::binary | std::ios::trunc) << base;
        ASSERT_EQ(mount("t.img"), fat::MOUNT_FORMATTED) << why_;
        // Set after the mount, so the count applies to the writes of the steps.
        vol_.fail_writes_after(k);
        steps(vol_);
        std::string report;
        // The verdict is not used, since lost clusters are allowed here; just the report's text is
        // looked at.
        fsck_clean("t.img", &report);
        // The first letter is left out so that it matches with a capital as well as a small c.
        EXPECT_EQ(report.find("ross-link"), std::string::npos) << report;
        // "File size is X bytes, cluster chain length is Y bytes": Y short
        // of X is an entry beyond its data.
        for (size_t at = report.find("File size is "); at != std::string::npos;
             at = report.find("File size is ", at + 1)) {
            unsigned long size = 0, chain = 0;
            const char* line = report.c_str() + at;
            // The message comes in two forms. The one with ">" is tried first; if it does not
            // yield both numbers, the plain form is read instead.
            if (sscanf(line, "File size is %lu bytes, cluster chain length is > %lu", &size, &chain) != 2)
                sscanf(line, "File size is %lu bytes, cluster chain length is %lu", &size, &chain);
            EXPECT_LE(size, chain) << report;
        }
        EXPECT_EQ(mount("t.img"), fat::MOUNT_FORMATTED) << why_;
    }
}

}  // namespace
