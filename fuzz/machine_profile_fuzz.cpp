// The machine profile reader: an input is a profile file. Either it reads
// as a profile or it is refused with one line naming the file, the line
// and the key.
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::string path = fuzz::scratch_file("profile.ini", data, size);
    MachineProfile profile;
    std::string error;
    if (!profile_parse(path, &profile, &error)) {
        if (error.compare(0, path.size() + 1, path + ":") != 0 || error.find('\n') != std::string::npos)
            __builtin_trap();
    }
    return 0;
}
