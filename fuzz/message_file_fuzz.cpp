// The message file: an input is its first two bytes, the number of the
// message asked for, then the file's content. The message is retrieved
// through the platform's message service, with inserts, into a buffer that
// may be too short for it.
#include <cstring>

#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 65536) return 0;
    const std::filesystem::path file = fuzz::scratch_dir() / "RUV001.MSG";
    fuzz::start_scratch_machine("message_file = " + file.string() + "\n");
    const uint16_t number = uint16_t(data[0] | data[1] << 8);
    const size_t buffer_size = data[2];
    fuzz::scratch_file("RUV001.MSG", data + 3, size - 3);
    std::string content;
    if (message_file_read(file.string(), &content)) {
        std::string text;
        message_file_find(content, number, &text);
    }
    static const char* const inserts[] = {"A", "%1", "LONGER INSERT %2", ""};
    std::vector<char> buffer(buffer_size + 1, 0);
    uint16_t length = 0xFFFF;
    rs.last_result = 0;
    sys_get_message(inserts, 4, buffer.data(), uint16_t(buffer_size), number, "RUV001.MSG", &length);
    if (length > buffer_size) __builtin_trap();
    return 0;
}
