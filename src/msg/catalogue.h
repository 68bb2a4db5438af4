// The message catalogue: the bound table and retrieval.
#ifndef VELDAR_MSG_CATALOGUE_H
#define VELDAR_MSG_CATALOGUE_H

#include <cstdint>

// The bound table in its stored form: "SYS", count, offsets, MessageRecords.
// Built at compile time, so it is reached through a pointer to its first byte.
extern const uint8_t* const bound_message_table;
extern const uint32_t bound_message_table_size;

// Hands the bound table to the platform's retrieval (once, at start).
void bind_message_table();
// Retrieves message number with its inserts into rs.msg.buffer; 0 or a result code.
uint16_t fetch_message(const char* const* inserts, uint16_t insert_count, uint16_t number, const char* file_name);
// 1511 when the message file has no message number, else number.
uint16_t resolve_message_number(uint16_t number);

#endif
