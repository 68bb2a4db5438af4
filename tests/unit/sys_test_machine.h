// A scratch machine for the platform's unit tests: a temporary directory
// that holds the profile and the drives' host directories, started with
// sys_start_with_profile so one test program runs many machines in turn.
#ifndef VELDAR_TESTS_UNIT_SYS_TEST_MACHINE_H
#define VELDAR_TESTS_UNIT_SYS_TEST_MACHINE_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/machine/machine.h"

class ScratchMachine {
public:
    ScratchMachine() {
        // The child of a death test runs the test again from its start and
        // ends with _exit, past every destructor: it works in the scratch
        // directory of its parent, which removes it, instead of leaving one
        // of its own behind.
        const char* parent = getenv("VELDAR_UNIT_SCRATCH");
        if (parent && testing::internal::InDeathTestChild()) {
            root_ = parent;
            owned_ = false;
            return;
        }
        char tmpl[] = "/tmp/veldar-unit-XXXXXX";
        root_ = mkdtemp(tmpl);
        setenv("VELDAR_UNIT_SCRATCH", root_.c_str(), 1);
    }
    // A machine started at once on profile, bound to *bound (or its own state).
    explicit ScratchMachine(const std::string& profile, SysState* bound = nullptr) : ScratchMachine() {
        start(profile, bound);
    }
    ~ScratchMachine() {
        if (!owned_) return;
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Host path of rel inside the scratch directory.
    std::string host(const std::string& rel) const { return root_ + "/" + rel; }

    // Writes the profile and starts the platform on it.
    void start(const std::string& profile, SysState* bound = nullptr) {
        put("machine.ini", profile);
        sys_start_with_profile(bound ? bound : &state, host("machine.ini").c_str(), "/proc/self/exe");
    }

    void dir(const std::string& rel) { std::filesystem::create_directories(host(rel)); }
    void put(const std::string& rel, const std::string& text) {
        std::filesystem::path p(host(rel));
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string get(const std::string& rel) const {
        std::ifstream in(host(rel), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& rel) const {
        struct stat st;
        return lstat(host(rel).c_str(), &st) == 0;
    }
    // A diskette directory with a volume file.
    void diskette(const std::string& rel, uint16_t size_kb = 1440, bool write_protected = false,
                  const std::string& label = "") {
        put(rel + "/.veldar-volume", "label = " + label + "\nsize = " + std::to_string(size_kb) +
                                         "\nwrite_protected = " + (write_protected ? "yes" : "no") + "\n");
    }
    // Points bay rel at target (relative to the scratch directory).
    void insert(const std::string& bay, const std::string& target) {
        unlink(host(bay).c_str());
        std::filesystem::create_directories(std::filesystem::path(host(bay)).parent_path());
        symlink(host(target).c_str(), host(bay).c_str());
    }
    void eject(const std::string& bay) { unlink(host(bay).c_str()); }

    SysState state = {};

private:
    std::string root_;
    bool owned_ = true;  // this process made the directory and removes it
};

// Sets HOME for one test and puts it back afterwards.
class HomeFor {
public:
    explicit HomeFor(const std::string& home) {
        const char* h = getenv("HOME");
        had_ = h != nullptr;
        if (h) old_ = h;
        setenv("HOME", home.c_str(), 1);
    }
    ~HomeFor() {
        if (had_)
            setenv("HOME", old_.c_str(), 1);
        else
            unsetenv("HOME");
    }

private:
    bool had_;
    std::string old_;
};

#endif
