// The check of an existing control file before /A extends it: an input is
// one byte of settings (the disk's number in its low bits, a fixed disk in
// the top bit), four bytes of the data file's size, then the control file.
// A file the check accepts must be one whose chain can be followed to its
// end inside the file.
#include <cstring>

#include "archive/append.h"
#include "archive/archive_format.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint8_t disk = uint8_t((data[0] & 0x7F) + 1);
    const bool fixed = data[0] & 0x80;
    const uint32_t data_size = get_le32(data + 1);
    // A copy of exactly the file's length, so a read past it is seen.
    std::vector<uint8_t> control(data + 5, data + size);
    uint32_t chain_end = 0;
    if (check_control_bytes(control.data(), uint32_t(control.size()), data_size, disk, fixed, &chain_end) == 0) {
        if (chain_end < CONTROL_HEADER_LENGTH || uint64_t(chain_end) + DIRECTORY_RECORD_FIXED > control.size() ||
            get_le32(control.data() + chain_end + DIR_NEXT_FIELD) != NO_NEXT_RECORD)
            __builtin_trap();
    }
    return 0;
}
