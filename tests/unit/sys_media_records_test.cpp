// The media sub-room on its own (linked with nothing above it): every
// record answers each operation the platform asks of every medium without
// looking first, and the host folder's record answers the questions it
// owns.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "case_names.h"
#include "sys/media/media.h"

namespace {

struct RecordCase {
    const char* title;
    const MediumOps* ops;
    bool own_file_io;  // its files come without a host descriptor: read, write, size, commit are its own
    bool keeps_eas;
};

const RecordCase record_cases[] = {
    {"host folders", &folder_ops, false, true},
    {"diskette images", &image_ops, true, false},
};

class MediumRecords : public testing::TestWithParam<RecordCase> {};

TEST_P(MediumRecords, AnswerWhatEveryMediumIsAsked) {
    const RecordCase& c = GetParam();
    const MediumOps& ops = *c.ops;
    // Asked of every medium without a look at whether the record has them.
    EXPECT_TRUE(ops.locate && ops.open && ops.may_open && ops.remove && ops.make_dir && ops.list && ops.dir_refusal &&
                ops.attributes && ops.set_attributes && ops.set_label && ops.allocation && ops.survey && ops.format &&
                ops.identity);
    // A file without a descriptor is read and written through its record alone.
    bool file_io = ops.read && ops.write && ops.size && ops.commit;
    EXPECT_EQ(file_io, c.own_file_io);
    EXPECT_EQ(ops.keeps_eas, c.keeps_eas);
}

INSTANTIATE_TEST_SUITE_P(Table, MediumRecords, testing::ValuesIn(record_cases),
                         [](const testing::TestParamInfo<RecordCase>& i) { return case_name(i.param.title); });

// A scratch folder with a file inside and a link from it to a file outside.
class FolderRecord : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/veldar-media-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(mkdir((dir_ + "/root").c_str(), 0755), 0);
        write_file(dir_ + "/root/inside.txt");
        write_file(dir_ + "/outside.txt");
        ASSERT_EQ(symlink((dir_ + "/outside.txt").c_str(), (dir_ + "/root/out.lnk").c_str()), 0);
        ASSERT_EQ(symlink((dir_ + "/root/inside.txt").c_str(), (dir_ + "/root/in.lnk").c_str()), 0);
        medium_ = Medium();
        medium_.ops = &folder_ops;
        medium_.type = DRIVE_FIXED;
        medium_.state = MEDIUM_HOST;
        medium_.root = dir_ + "/root";
    }
    void TearDown() override {
        for (const char* name : {"/root/out.lnk", "/root/in.lnk", "/root/inside.txt", "/outside.txt"})
            unlink((dir_ + name).c_str());
        rmdir((dir_ + "/root").c_str());
        rmdir(dir_.c_str());
    }
    static void write_file(const std::string& path) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("x", f);
        fclose(f);
    }
    // What locating name in the root would give, as far as may_open reads it.
    Located located(const std::string& name) {
        Located l = Located();
        l.host = medium_.root + "/" + name;
        l.names = {name};
        l.kind = ENTRY_FILE;
        struct stat lst;
        EXPECT_EQ(lstat(l.host.c_str(), &lst), 0);
        l.via_link = S_ISLNK(lst.st_mode);
        EXPECT_EQ(stat(l.host.c_str(), &l.st), 0);
        l.dir_fd = -1;
        return l;
    }
    std::string dir_;
    Medium medium_;
};

TEST_F(FolderRecord, AWriteThroughALinkMayNotLeaveTheDrive) {
    struct Row {
        const char* name;
        bool writing;
        uint16_t expected;
    };
    const Row rows[] = {
        {"inside.txt", true, NO_ERROR},
        {"in.lnk", true, NO_ERROR},              // the target lies inside the drive
        {"out.lnk", false, NO_ERROR},            // read where it lies
        {"out.lnk", true, ERROR_ACCESS_DENIED},  // written: it lies outside
    };
    for (const Row& r : rows) {
        Located l = located(r.name);
        EXPECT_EQ(folder_ops.may_open(medium_, l, r.writing), r.expected)
            << r.name << (r.writing ? " written" : " read");
    }
}

TEST_F(FolderRecord, ADisketteFolderIsKnownByItsRootAFixedDriveByNothing) {
    EXPECT_EQ(folder_ops.identity(medium_), "");
    medium_.type = DRIVE_DISKETTE;
    medium_.state = MEDIUM_FORMATTED;
    EXPECT_EQ(folder_ops.identity(medium_), medium_.root);
}

}  // namespace
