// What the fuzz targets share: a scratch machine of their own, made once per
// process under the temporary directory and removed at its end, and a way
// back from the places where a run ends.
//
// The scratch machine has one fixed drive C, read-only, whose root is an
// empty scratch directory, and a diskette drive A whose bay holds nothing:
// whatever an input names, nothing outside the scratch directory is
// written, and nothing on C can be created or changed.
#ifndef VELDAR_FUZZ_SCRATCH_H
#define VELDAR_FUZZ_SCRATCH_H

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/ending.h"
#include "core/run_state.h"
#include "run/run.h"
#include "sys/machine/machine.h"

namespace fuzz {

// Thrown where a run would end the process: the target carries on with the
// next input.
struct RunEnded {
    uint16_t code;
};

[[noreturn]] inline void run_ended(uint16_t code) {
    throw RunEnded{code};
}

// The scratch directory of this process.
inline const std::filesystem::path& scratch_dir() {
    static std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "veldar-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        std::filesystem::path d = pattern;
        std::filesystem::create_directories(d / "c");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_dir(), ignored);
        });
        return d;
    }();
    return dir;
}

// Writes bytes to the file name inside the scratch directory; its host path.
inline std::string scratch_file(const char* name, const uint8_t* data, size_t size) {
    std::filesystem::path p = scratch_dir() / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    return p.string();
}

// A fresh run state with the run's own way out registered, as a run starts
// it: a fatal error shows its message and goes through the clean-up.
inline void reset_run() {
    reset_run_state();
    register_run_ending(end_run_fatally, clean_up_run);
}

// Starts the platform on the scratch machine once, with extra profile lines
// for [machine] (such as a message_file), and routes every end of a run to
// RunEnded.
inline void start_scratch_machine(const std::string& machine_lines = "") {
    static bool started = false;
    if (started) return;
    started = true;
    const std::filesystem::path& d = scratch_dir();
    std::ofstream profile(d / "machine.ini");
    profile << "[machine]\n"
            << machine_lines << "[country]\ndate_order = MDY\ndate_separator = -\n"
            << "time_separator = :\n[drive C]\ntype = fixed\npath = " << (d / "c").string()
            << "\nread_only = yes\n[drive A]\ntype = diskette\npath = " << (d / "bay").string() << "\n";
    profile.close();
    reset_run();
    sys_start_with_profile(&rs, (d / "machine.ini").c_str(), (d / "veldar").c_str());
    sys_exit_hook = run_ended;
}

}  // namespace fuzz

#endif
