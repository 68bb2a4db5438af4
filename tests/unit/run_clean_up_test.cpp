// The one clean-up path, as it meets an open disk of a fixed target: the disk
// is finished as the last of the set only when every write to it is known to
// have arrived; a write being issued, or an asynchronous one that failed or
// fell short, leaves both files exactly as they are.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "msg/catalogue.h"
#include "run/run.h"
#include "sys/machine/machine.h"

namespace {

namespace fs = std::filesystem;

struct CleanUpCase {
    const char* title;                    // what the row shows
    bool target_write_pending_or_failed;  // a write to the target was being issued
    uint16_t async_result;                // result the last asynchronous write left
    uint16_t async_count;                 // bytes it wrote
    uint16_t async_asked;                 // bytes it was given
    uint16_t start_exit_code;             // exit code when the clean-up begins
    int exit_code;                        // exit code the process ends with
    const char* stderr_pattern;           // what standard error must contain
    bool finished;                        // the disk was marked last and made read-only
};

const CleanUpCase clean_up_cases[] = {
    {"every write arrived", 0, 0, 512, 512, 0, 0, "^$", true},
    {"interrupted run keeps its code", 0, 0, 512, 512, 3, 3, "^$", true},
    {"last asynchronous write failed", 0, 29, 0, 512, 0, 4, "^Disk write error, program ended.\r\n$", false},
    {"last asynchronous write fell short", 0, 0, 100, 512, 3, 4, "^Disk write error, program ended.\r\n$", false},
    {"a write was being issued", 1, 0, 512, 512, 0, 0, "^$", false},
};

class CleanUp : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        dir_ = fs::temp_directory_path() /
               ("veldar-clean-up-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir_ / "c");
        std::ofstream profile(dir_ / "machine.ini");
        profile << "[drive C]\ntype = fixed\npath = " << (dir_ / "c").string() << "\n"
                << "[drive D]\ntype = fixed\npath = " << (dir_ / "d").string() << "\n";
    }
    void TearDown() override {
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir_))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }

    // A fresh target disk D:\VELDAR with a header-only control file and a
    // data file, both open, and the run state of a run that is copying.
    void open_disk(const CleanUpCase& c) {
        fs::remove_all(dir_ / "d");
        fs::create_directories(dir_ / "d" / "VELDAR");
        std::ofstream(control_path(), std::ios::binary) << std::string(139, '\0');
        std::ofstream(data_path(), std::ios::binary) << std::string(512, 'x');

        reset_run_state();
        sys_start_with_profile(&rs, (dir_ / "machine.ini").c_str(), "veldar");
        register_run_ending(end_run_fatally, clean_up_run);
        bind_message_table();
        rs.opt.target_drive[0] = 'D';
        std::memcpy(rs.run.target_root_pattern, "D:\\*", 5);
        rs.disk.control_handle = sys_open("D:\\VELDAR\\CONTROL.001", OPEN_EXISTING, 0, OPEN_MODE_NEW_DISK_FILE, 0);
        ASSERT_EQ(rs.last_result, 0);
        rs.disk.control_file_open = true;
        rs.disk.control_file_size = 139;
        rs.disk.data_handle = sys_open("D:\\VELDAR\\VELDAR.001", OPEN_EXISTING, 0, OPEN_MODE_NEW_DISK_FILE, 0);
        ASSERT_EQ(rs.last_result, 0);
        rs.disk.data_file_open = true;
        rs.transfer.target_write_pending_or_failed = c.target_write_pending_or_failed;
        rs.transfer.async_write_result = c.async_result;
        rs.transfer.async_write_count = c.async_count;
        rs.transfer.async_write_asked = c.async_asked;
        rs.ending.exit_code = c.start_exit_code;
    }

    fs::path control_path() const { return dir_ / "d" / "VELDAR" / "CONTROL.001"; }
    fs::path data_path() const { return dir_ / "d" / "VELDAR" / "VELDAR.001"; }

    static bool read_only(const fs::path& p) {
        return (fs::status(p).permissions() & fs::perms::owner_write) == fs::perms::none;
    }

    fs::path dir_;
};

TEST_F(CleanUp, TargetFinishedOnlyWhenEveryWriteArrived) {
    for (const CleanUpCase& c : clean_up_cases) {
        open_disk(c);
        EXPECT_EXIT(clean_up_and_exit(), ::testing::ExitedWithCode(c.exit_code), c.stderr_pattern) << c.title;

        std::ifstream control(control_path(), std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(control)), std::istreambuf_iterator<char>());
        ASSERT_EQ(bytes.size(), 139u) << c.title;
        EXPECT_EQ(uint8_t(bytes[138]), c.finished ? 0xFF : 0x00) << c.title;
        EXPECT_EQ(read_only(control_path()), c.finished) << c.title;
        EXPECT_EQ(read_only(data_path()), c.finished) << c.title;
    }
}

}  // namespace
