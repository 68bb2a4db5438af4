// Running programs: where they are looked up, what argument and
// environment they get, what comes back; and the machine's identity.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "sys/machine/machine.h"

namespace {

// Starts small shell scripts through sys_exec_program and checks what comes back:
// state.last_result, the term and result words, and the "out" file that a script leaves beside
// itself. SetUp builds a fresh temporary directory with a machine.ini and a programs directory,
// then starts the machine on that profile, so the start has to come before run(). The one state is
// shared by the tests, and SetUp starts it again for the next one. The environment and the current
// directory belong to the whole process, so a test that changes them puts them back itself.
SysState state;

// A shell script standing in for a program: it writes its argument count,
// each argument on a line of its own, and its environment into the file
// named by its directory's "out", then exits with the status in "status".
const char recorder_script[] =
    "#!/bin/sh\n"
    "here=$(dirname \"$0\")\n"
    "{ echo \"argc=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done; env | sort; } > \"$here/out\"\n"
    "exit $(cat \"$here/status\" 2>/dev/null || echo 0)\n";

// run() leaves its answers in term, result and failed_name. output() reads the record of the last
// script that ran, because each run overwrites "out"; after a failed start it would show an
// earlier run or nothing.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/veldar-process-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        programs_ = dir_ / "programs";
        std::filesystem::create_directory(programs_);
        add_program("format.com");
        // The unnamed stream is closed at the end of the statement, so the profile is complete on
        // disk before the start reads it.
        std::ofstream(dir_ / "machine.ini") << "[machine]\nversion = 20.11\nprograms = " << programs_.string() << "\n";
        setenv("VELDAR_MACHINE", (dir_ / "machine.ini").c_str(), 1);
        // Planted in the parent so that its absence from a script's record shows that the
        // environment is filtered.
        setenv("SECRET_TOKEN", "must-not-travel", 1);
        sys_start_with_profile(&state, (dir_ / "machine.ini").c_str(), "veldar");
    }
    void TearDown() override {
        unsetenv("VELDAR_MACHINE");
        unsetenv("SECRET_TOKEN");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void add_program(const std::string& name, const std::filesystem::path& where = {}) {
        std::filesystem::path path = (where.empty() ? programs_ : where) / name;
        std::ofstream(path) << recorder_script;
        // A new file from ofstream has no execute bit. Without this step the script would be
        // refused, as PLAIN.COM is further down.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    // Runs program with the argument block NAME\0ARGS\0\0.
    void run(const char* program, const std::string& args) {
        // The zero bytes are added as characters because a C string would end at the first one.
        // For "A:" the block is FORMAT, 0, A:, 0, 0.
        std::string block = std::string("FORMAT") + '\0' + args + '\0' + '\0';
        char fail_name[15];
        // No terminator is put in, so a call that leaves the buffer alone yields fifteen z's and
        // not an empty name; strnlen keeps the later read inside the buffer.
        memset(fail_name, 'z', sizeof fail_name);
        // A value that no test expects, so a word the call did not write cannot pass for a real 0
        // or 7.
        term = result = 0xEEEE;
        sys_exec_program(fail_name, sizeof fail_name, block.c_str(), "\0\0", &term, &result, program);
        failed_name = std::string(fail_name, strnlen(fail_name, sizeof fail_name));
    }
    std::string output() {
        std::ifstream in(programs_ / "out");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path dir_;
    std::filesystem::path programs_;
    uint16_t term = 0;
    uint16_t result = 0;
    std::string failed_name;
};

TEST_F(ProgramTest, NameIsFoundInTheProgramsDirectoryWhateverItsCase) {
    run("FORMAT.COM", "A:/ONCE /v:VELDAR001");
    ASSERT_EQ(state.last_result, NO_ERROR);
    EXPECT_EQ(term, 0);
    EXPECT_EQ(result, 0);
    // An empty name also shows that the call cleared the buffer, since run() had filled it.
    EXPECT_EQ(failed_name, "");
    std::string out = output();
    EXPECT_NE(out.find("argc=1\narg=A:/ONCE /v:VELDAR001\n"), std::string::npos) << out;
}

TEST_F(ProgramTest, ArgumentTextArrivesAsOneArgumentUnsplit) {
    // argument text, what the program sees
    struct Row {
        const char* args;
        const char* seen;
    } rows[] = {
        {"A:/f:720", "argc=1\narg=A:/f:720\n"},
        {"A: two  spaces and \"quotes\" $HOME;", "argc=1\narg=A: two  spaces and \"quotes\" $HOME;\n"},
        {"", "argc=0\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        run("FORMAT.COM", row.args);
        ASSERT_EQ(state.last_result, NO_ERROR);
        // rfind with position 0 tests for a prefix only, because the environment lines follow the
        // arguments. Empty text must give argc=0, not one empty argument.
        EXPECT_EQ(output().rfind(row.seen, 0), 0u) << output();
    }
}

TEST_F(ProgramTest, ProgramGetsOnlyTheMachineHomeAndLocale) {
    setenv("LC_TIME", "C", 1);
    run("FORMAT.COM", "A:");
    // Unset before the first ASSERT, which would leave the test at once and let the variable leak
    // into later ones.
    unsetenv("LC_TIME");
    ASSERT_EQ(state.last_result, NO_ERROR);
    std::string out = output();
    EXPECT_NE(out.find("VELDAR_PLATFORM_CHILD=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("VELDAR_MACHINE=" + (dir_ / "machine.ini").string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("LC_TIME=C\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("SECRET_TOKEN"), std::string::npos) << out;
    // The line break in front keeps a longer name that ends in PATH from matching. The argc line
    // comes first, so a PATH line would have one before it.
    EXPECT_EQ(out.find("\nPATH="), std::string::npos) << out;
}

TEST_F(ProgramTest, ExitStatusComesBack) {
    std::ofstream(programs_ / "status") << "7\n";
    run("FORMAT.COM", "A:");
    EXPECT_EQ(state.last_result, NO_ERROR);
    EXPECT_EQ(term, 0);
    EXPECT_EQ(result, 7);
}

TEST_F(ProgramTest, ProgramsAreNeverTakenFromElsewhere) {
    std::filesystem::path elsewhere = dir_ / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    add_program("OTHER.EXE", elsewhere);
    std::filesystem::path cwd = std::filesystem::current_path();
    // With both the current directory and PATH set to this folder, a search through either would
    // find OTHER.EXE.
    std::filesystem::current_path(elsewhere);
    const char* path = getenv("PATH");
    std::string saved_path = path != nullptr ? path : "";
    setenv("PATH", elsewhere.c_str(), 1);
    // program name, why it must not run
    const char* names[] = {"OTHER.EXE", "../elsewhere/OTHER.EXE", "C:\\OTHER.EXE", "", "sh"};
    // The checks in the loop are EXPECTs, so a failure still reaches the lines that restore the
    // directory and PATH.
    for (const char* name : names) {
        SCOPED_TRACE(name);
        run(name, "A:");
        EXPECT_EQ(state.last_result, ERROR_FILE_NOT_FOUND);
        // The buffer holds 14 characters and the terminator, so "../elsewhere/OTHER.EXE" comes
        // back as "../elsewhere/O".
        EXPECT_EQ(failed_name, std::string(name).substr(0, 14));
    }
    std::filesystem::current_path(cwd);
    setenv("PATH", saved_path.c_str(), 1);
    // The error code alone would not show that the script stayed unstarted; the missing record
    // does.
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "out"));
}

TEST_F(ProgramTest, AFileThatCannotRunIsNotAProgram) {
    std::ofstream(programs_ / "PLAIN.COM") << "not a program\n";
    run("PLAIN.COM", "A:");
    EXPECT_EQ(state.last_result, ERROR_FILE_NOT_FOUND);
}

TEST_F(ProgramTest, FaultPlanFailsTheStart) {
    std::ofstream(dir_ / "faulty.ini") << "[machine]\nprograms = " << programs_.string()
                                       << "\n[faults]\nfail = exec_program * 1 8\n";
    // This start replaces the profile from SetUp. The fault line fails call 1 of exec_program, on
    // any path, with code 8, ERROR_NOT_ENOUGH_MEMORY.
    sys_start_with_profile(&state, (dir_ / "faulty.ini").c_str(), "veldar");
    run("FORMAT.COM", "A:");
    EXPECT_EQ(state.last_result, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(std::filesystem::exists(programs_ / "out"));
}

TEST_F(ProgramTest, VersionAndMode) {
    // profile version, version word
    struct Row {
        const char* version;
        uint16_t word;
    } rows[] = {{"20.11", 0x140B}, {"20.10", 0x140A}, {"3.0", 0x0300}};
    // The major number is the high byte and the minor the low one: 20.11 gives 0x14 and 0x0B. The
    // minor is a whole number, not a decimal fraction, so 20.10 ends in 0x0A.
    for (const Row& row : rows) {
        std::ofstream(dir_ / "v.ini") << "[machine]\nversion = " << row.version << "\n";
        sys_start_with_profile(&state, (dir_ / "v.ini").c_str(), "veldar");
        EXPECT_EQ(sys_get_version(), row.word) << row.version;
        EXPECT_EQ(state.last_result, NO_ERROR);
    }
    EXPECT_EQ(sys_get_machine_mode(), 1);
    sys_set_error_popups(0);
    EXPECT_EQ(state.last_result, NO_ERROR);
    sys_set_error_popups(1);
    EXPECT_EQ(state.last_result, NO_ERROR);
}

}  // namespace
