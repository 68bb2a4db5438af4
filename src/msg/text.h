// Double-byte-aware text operations over the code page's tables. Positions
// are byte offsets; -1 means none.
#ifndef VELDAR_MSG_TEXT_H
#define VELDAR_MSG_TEXT_H

#include <cstdint>
#include <string>

// Builds the lead-byte and upper-case tables once; 0 or the failed query's code.
uint16_t load_text_tables();
// 1 when b is a lead byte of the current code page (tables not loaded here).
int is_lead_byte(uint8_t b);
// 0 single-byte character at n, 1 lead byte at n, 2 second byte of a pair at n.
int byte_kind_at(const char* text, int n);
// Upper-case form of b under the country's case map (the tables are built
// on first use).
uint8_t upper_char(uint8_t b);
// True when a and b are the same text in any case of the letters a to z
// alone: no country table and no platform call, for the fixed names of the
// system's own files, which are matched the same way in every country.
bool equal_ascii_nocase(const char* a, const char* b);
// Case-free comparison by the country's case map; the second byte of a
// double-byte character is compared exactly. Negative, 0 or positive.
int compare_text_nocase(const char* a, const char* b);
// Position of the last character c in text, or -1; for c = 0 the position of
// the terminating zero. A lead byte is never found; a second byte never matches.
int find_last_char(const char* text, uint8_t c);
// Position of the first single-byte character c in text, or -1; for c = 0
// the position of the terminating zero. Double-byte characters are stepped over.
int find_first_char(const char* text, uint8_t c);
// True when the last occurrence of c in text (double-byte aware) is its
// final character: a backslash that is the second byte of a pair is none.
bool ends_with_char(const char* text, uint8_t c);
// Upper-cases every single-byte character of text in place by the country's
// case map; both bytes of a double-byte character stay. Returns text.
char* upper_text_in_place(char* text);
// Position of the first occurrence of pattern in text, or -1; the match
// starts on a character boundary. An empty pattern is found at the end.
int find_text(const char* text, const char* pattern);

#endif
