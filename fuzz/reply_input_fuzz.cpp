// The reply reader on redirected standard input: an input is what a file
// given as standard input holds, read reply after reply until the reader
// reports the end of the input or a reply that is too long.
#include <fcntl.h>
#include <unistd.h>

#include "msg/reply_input.h"
#include "msg/text.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    fuzz::start_scratch_machine();
    std::string path = fuzz::scratch_file("replies.txt", data, size);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    int saved = dup(STDIN_FILENO);
    dup2(fd, STDIN_FILENO);
    close(fd);
    fuzz::reset_run();
    try {
        load_text_tables();
        for (int replies = 0; replies < 100000; replies++) {
            if (read_reply_line() != 0) break;
            // A reply ends with CR LF and is NUL-terminated.
            if (rs.msg.reply_length < 2 || rs.msg.reply_line[rs.msg.reply_length - 2] != '\r' ||
                rs.msg.reply_line[rs.msg.reply_length - 1] != '\n' || rs.msg.reply_line[rs.msg.reply_length] != 0)
                __builtin_trap();
        }
    } catch (const fuzz::RunEnded&) {
    }
    dup2(saved, STDIN_FILENO);
    close(saved);
    return 0;
}
