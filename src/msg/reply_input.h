// Reading one reply line from the keyboard or redirected standard input.
#ifndef VELDAR_MSG_REPLY_INPUT_H
#define VELDAR_MSG_REPLY_INPUT_H

#include <cstdint>

// Before the text of a prompt that read_reply_line answers is written: when
// the reply will be read key by key, the keyboard is switched now, so that
// keys typed as the prompt appears count as typed and are not echoed.
void prepare_reply_line();
// 0 with the line in rs.msg.reply_line; 1094 at end of input; 316 past 261 bytes.
uint16_t read_reply_line();

#endif
