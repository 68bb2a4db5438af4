// Reading one reply line, key by key from the keyboard or byte by byte from
// standard input, which may be a terminal, a file or a pipe. The reply must
// also show up in redirected output, so the command echoes it wherever the
// system does not; the end of redirected input is a condition of its own.
#include "msg/reply_input.h"

#include "core/run_state.h"
#include "msg/text.h"
#include "sys/sys.h"

namespace {

// Longest reply, its CR LF included.
constexpr uint16_t REPLY_LIMIT = 261;

constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;

// Keyboard mode: standard input a terminal and standard output a file,
// since the terminal then shows nothing of what is typed.
bool reads_keyboard(uint16_t in_type, uint16_t out_type) {
    return in_type == HANDLE_TYPE_DEVICE && out_type == HANDLE_TYPE_FILE;
}

}  // namespace

// A failed query readies nothing: read_reply_line asks again and reports it.
void prepare_reply_line() {
    uint16_t in_type = sys_query_handle_type(STDIN_HANDLE) & 0xFF;
    if (rs.last_result != 0) return;
    uint16_t out_type = sys_query_handle_type(STDOUT_HANDLE) & 0xFF;
    if (rs.last_result != 0) return;
    if (reads_keyboard(in_type, out_type)) sys_key_prepare();
}

// Reads one reply into rs.msg.reply_line (CR LF included, then a zero byte) and
// its length into rs.msg.reply_length, key by key in keyboard mode, byte by
// byte in read mode otherwise. Returns 0, 1094 when input ends before the
// line is complete, 316 past 261 bytes, or a failed call's code.
// The second byte of a double-byte character never ends the line.
uint16_t read_reply_line() {
    uint16_t in_type = sys_query_handle_type(STDIN_HANDLE) & 0xFF;
    if (rs.last_result != 0) return rs.last_result;
    uint16_t out_type = sys_query_handle_type(STDOUT_HANDLE) & 0xFF;
    if (rs.last_result != 0) return rs.last_result;

    rs.msg.reply_length = 0;
    bool trail_due = false;
    bool cr_seen = false;

    // Type-ahead entered before the prompt was shown answers nothing.
    if (in_type == HANDLE_TYPE_DEVICE) {
        sys_key_flush();
        if (rs.last_result != 0) return rs.last_result;
    }

    bool keyboard = reads_keyboard(in_type, out_type);

    for (;;) {
        uint8_t ch;
        if (keyboard) {
            sys_key_char_in(&rs.msg.key_record, KEY_WAIT);
            if (rs.last_result != 0) return rs.last_result;
            if ((rs.msg.key_record.status & KEY_STATUS_FINAL) == 0) return ERROR_EOF_REDIRECTED;
            rs.msg.reply_length++;
            if (rs.msg.reply_length > REPLY_LIMIT) return ERROR_MR_MSG_TOO_LONG;
            ch = rs.msg.key_record.ch;
        } else {
            uint8_t byte = 0;
            uint16_t got = sys_read(STDIN_HANDLE, &byte, 1);
            if (rs.last_result != 0) return rs.last_result;
            if (got == 0) return ERROR_EOF_REDIRECTED;
            rs.msg.reply_length = uint16_t(rs.msg.reply_length + got);
            if (rs.msg.reply_length > REPLY_LIMIT) return ERROR_MR_MSG_TOO_LONG;
            ch = byte;
        }
        rs.msg.reply_line[rs.msg.reply_length - 1] = char(ch);

        if (trail_due) {
            trail_due = false;
            continue;
        }
        if (is_lead_byte(ch)) {
            trail_due = true;
            continue;
        }

        if (keyboard) {
            if (ch == CR) {
                rs.msg.reply_line[rs.msg.reply_length] = char(LF);
                rs.msg.reply_length++;
                rs.msg.reply_line[rs.msg.reply_length] = 0;
                sys_write(STDOUT_HANDLE, rs.msg.reply_line, rs.msg.reply_length);
                return 0;
            }
            cr_seen = false;
            continue;
        }

        if (ch == CR) {
            cr_seen = true;
        } else if (ch == LF && cr_seen) {
            rs.msg.reply_line[rs.msg.reply_length] = 0;
            if (in_type == HANDLE_TYPE_FILE || out_type == HANDLE_TYPE_FILE)
                sys_write(STDOUT_HANDLE, rs.msg.reply_line, rs.msg.reply_length);
            return 0;
        } else {
            cr_seen = false;
        }
    }
}
