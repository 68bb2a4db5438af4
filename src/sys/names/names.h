// The names sub-room of the platform: the code page, names compared and
// matched by it, a name looked up case-insensitively in a host directory.
// Included by the platform's sub-rooms above it only.
#ifndef VELDAR_SYS_NAMES_NAMES_H
#define VELDAR_SYS_NAMES_NAMES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "sys/host/host.h"
#include "sys/name_shown.h"

// ---------------------------------------------------------------------------
// Code pages (code_page.cpp): the case map and lead bytes of a code page,
// and of the active one.
uint8_t cp_upper(uint8_t b);
bool cp_is_lead_byte(uint8_t b);
// The same under code_page (0 none, 437, 850, 932).
uint8_t cp_upper_in(uint16_t code_page, uint8_t b);
bool cp_lead_in(uint16_t code_page, uint8_t b);
// The lead-byte ranges of code_page as pairs of first and last byte, ended
// by 0, 0; *size receives their length in bytes, the end included.
const uint8_t* cp_lead_ranges(uint16_t code_page, size_t* size);

// ---------------------------------------------------------------------------
// Names (names.cpp).
// True when a host name could not be resolved back to the same file: it
// holds '\' outside a double-byte character, or its second character is
// ':' (it would read as a drive).
bool name_unresolvable(const std::string& name);
// Case-insensitive equality and order of names by the code page, stepping over
// double-byte characters; the order breaks ties by bytes.
bool name_equal_ci(const std::string& a, const std::string& b);
int name_compare_ci(const std::string& a, const std::string& b);
// The case-insensitive lookup of a name in a host directory, once its exact
// name has been tried: among the entries other than name itself, ".", ".."
// that equal it by name_equal_ci and for which accept(entry name) holds, the
// first by bytes, so that the answer does not depend on the order the host
// lists them in. "" when there is none or dir cannot be read.
// Keeps *names (every entry of a directory but "." and "..", read to its
// end) as the listing of the directory whose status st was taken before it
// was read, for the case-insensitive lookups that follow; false, *names
// untouched, when that listing is not one to keep (too large, or the
// directory changed too recently for its times to tell a later change).
bool listing_keep(const struct stat& st, std::vector<std::string>* names);
std::string dir_find_ci(const std::string& dir, const std::string& name,
                        const std::function<bool(const std::string&)>& accept);
// dir_find_ci of the directory dir whose status is dir_st, taken just now
// (nullptr: not known): from the kept listing while it still stands for the
// directory, else from a new one, kept in its place.
std::string dir_find_ci_at(const std::string& dir, const struct stat* dir_st, const std::string& name,
                           const std::function<bool(const std::string&)>& accept);
// Length in bytes of the character at s[i] (2 for a lead byte with a second byte).
size_t char_length(const std::string& s, size_t i);

// Wildcard match of name against pattern: '*' any run (dots too), '?' one
// character or, at the end of the pattern, none; a trailing ".*" also
// matches the end of the name, and a trailing "." a name without a dot.
bool wildcard_match(const std::string& pattern, const std::string& name);
// True when name holds '*' or '?'.
bool has_wildcards(const std::string& name);

#endif
