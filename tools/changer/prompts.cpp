// Knowing the prompts of veldar and veldar-restore by their own words.
//
// Each prompt is kept as a pattern: its text as the program renders it,
// with a mark byte where an insert the changer cannot know in advance goes
// (the disk number; any drive letter). The end of the console output is
// matched against the patterns, and a number found in a hole is checked by
// rendering the whole prompt again with that number, formatted as the
// program formats it: only a prompt the program could have written counts.
#include "prompts.h"

#include <vector>

#include "core/message_numbers.h"
#include "core/run_state.h"
#include "msg/display.h"
#include "restore/requests.h"
#include "sys/sys.h"

namespace {

// Holes of a pattern: the disk number (digits), and an insert the changer
// does not care about (a drive letter, a short word).
constexpr char NUMBER_HOLE = '\x01';
constexpr char WORD_HOLE = '\x02';
constexpr char NUMBER_HOLE_TEXT[] = "\x01";
constexpr char WORD_HOLE_TEXT[] = "\x02";
// The longest a hole may be: a disk number has at most three digits, a
// drive letter one character.
constexpr size_t NUMBER_HOLE_MAX = 3;
constexpr size_t WORD_HOLE_MAX = 8;
// Messages are numbered below this; the dispatch table is asked about each.
constexpr unsigned MESSAGE_NUMBER_LIMIT = 10000;

char bay;                                 // the bay's drive letter
std::string next_target_pattern;          // 1687 with the number open, then 1681
std::string last_target_pattern;          // 1689
std::string set_disk_pattern;             // veldar-restore's request, the number open
std::vector<std::string> other_patterns;  // every prompt that waits for a reply, any inserts

// Message number with inserts, as the command's retrieval renders it; false
// when the platform cannot retrieve it.
bool render(uint16_t number, const std::vector<std::string>& inserts, std::string* out) {
    std::vector<const char*> pointers;
    for (const std::string& s : inserts) pointers.push_back(s.c_str());
    char buffer[2048];
    uint16_t length = 0;
    sys_get_message(pointers.data(), uint16_t(pointers.size()), buffer, sizeof buffer, number, MESSAGE_FILE_NAME,
                    &length);
    if (rs.last_result != NO_ERROR) return false;
    out->assign(buffer, length);
    return true;
}

// The veldar prompt for disk text in the bay: 1687, then the erase warning.
bool render_next_target(const std::string& disk_text, const std::string& letter, std::string* out) {
    std::string insert, warning;
    if (!render(MSG_INSERT_DISKETTE, {disk_text, letter}, &insert)) return false;
    if (!render(MSG_ROOT_WILL_BE_ERASED, {letter}, &warning)) return false;
    *out = insert + warning;
    return true;
}

bool hole_char(char hole, char c) {
    if (hole == NUMBER_HOLE) return c >= '0' && c <= '9';
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// True when text ends with pattern; *start is where the match begins and
// *number the text of its number hole (empty without one). Holes take as
// many characters as they can: every hole of these texts follows a space.
bool ends_with_pattern(const std::string& text, const std::string& pattern, size_t* start, std::string* number) {
    size_t t = text.size();
    number->clear();
    for (size_t p = pattern.size(); p > 0; p--) {
        char c = pattern[p - 1];
        if (c == NUMBER_HOLE || c == WORD_HOLE) {
            size_t limit = c == NUMBER_HOLE ? NUMBER_HOLE_MAX : WORD_HOLE_MAX;
            size_t n = 0;
            while (n < limit && t > n && hole_char(c, text[t - n - 1])) n++;
            if (n == 0) return false;
            if (c == NUMBER_HOLE) *number = text.substr(t - n, n);
            t -= n;
            continue;
        }
        if (t == 0 || text[t - 1] != c) return false;
        t--;
    }
    *start = t;
    return true;
}

// The disk number of a hole's digits, 0 when it is none the programs show.
unsigned disk_of(const std::string& digits) {
    if (digits.empty() || digits.size() > NUMBER_HOLE_MAX) return 0;
    return unsigned(std::stoul(digits));
}

}  // namespace

bool prepare_prompts(char bay_letter, std::string* why) {
    bay = bay_letter;
    const std::string letter(1, bay_letter);
    other_patterns.clear();
    if (!render_next_target(NUMBER_HOLE_TEXT, letter, &next_target_pattern) ||
        !render(MSG_INSERT_LAST_DISKETTE, {letter}, &last_target_pattern)) {
        *why = "the prompts for diskettes cannot be read from the message catalogue";
        return false;
    }
    set_disk_pattern = diskette_request_text(NUMBER_HOLE_TEXT, bay_letter);
    for (unsigned n = 1; n < MESSAGE_NUMBER_LIMIT; n++) {
        if (message_reply_mode(uint16_t(n)) == REPLY_NONE) continue;
        std::string text;
        // A prompt whose text only a missing message file would hold is
        // never shown either.
        if (render(uint16_t(n), {WORD_HOLE_TEXT, WORD_HOLE_TEXT}, &text)) other_patterns.push_back(text);
    }
    other_patterns.push_back(diskette_request_text(NUMBER_HOLE_TEXT, WORD_HOLE));
    return true;
}

Prompt prompt_at_end(const std::string& output) {
    size_t start = 0;
    std::string digits;
    const std::string letter(1, bay);
    if (ends_with_pattern(output, next_target_pattern, &start, &digits)) {
        unsigned disk = disk_of(digits);
        std::string exact;
        if (disk && render_next_target(disk_number_insert_text(disk), letter, &exact) &&
            output.compare(start, std::string::npos, exact) == 0)
            return {PROMPT_NEXT_TARGET, disk};
        return {PROMPT_OTHER, 0};
    }
    if (ends_with_pattern(output, last_target_pattern, &start, &digits)) return {PROMPT_LAST_TARGET, 0};
    if (ends_with_pattern(output, set_disk_pattern, &start, &digits)) {
        unsigned disk = disk_of(digits);
        if (disk && output.compare(start, std::string::npos, diskette_request_text(std::to_string(disk), bay)) == 0)
            return {PROMPT_SET_DISK, disk};
        return {PROMPT_OTHER, 0};
    }
    for (const std::string& pattern : other_patterns)
        if (ends_with_pattern(output, pattern, &start, &digits)) return {PROMPT_OTHER, 0};
    return {PROMPT_NONE, 0};
}
