// The double-byte-aware text operations over two code pages set up by hand:
// a single-byte one whose case map reaches beyond ASCII, and a double-byte
// one whose second bytes include '\', '/', ':' and lower-case letters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/run_state.h"
#include "msg/text.h"

namespace {

enum CodePage { SINGLE, DOUBLE };

// Installs the tables of page as if load_text_tables had built them.
void use_code_page(CodePage page) {
    std::memset(rs.text.lead_byte_table, 0, sizeof rs.text.lead_byte_table);
    for (unsigned b = 0; b < 256; b++) rs.text.upper_table[b] = uint8_t(b);
    for (unsigned b = 'a'; b <= 'z'; b++) rs.text.upper_table[b] = uint8_t(b - 32);
    if (page == SINGLE) {
        rs.text.upper_table[0x87] = 0x80;  // c cedilla
        rs.text.upper_table[0x81] = 0x9A;  // u diaeresis
    } else {
        for (unsigned b = 0x81; b <= 0x9F; b++) rs.text.lead_byte_table[b - 0x80] = 1;
        for (unsigned b = 0xE0; b <= 0xFC; b++) rs.text.lead_byte_table[b - 0x80] = 1;
    }
    rs.text.tables_loaded = true;
}

struct KindCase {
    const char* title;  // what the row shows
    CodePage page;      // tables in force
    const char* text;   // text searched
    int position;       // position asked about
    int kind;           // 0 single, 1 lead byte, 2 second byte
};

const KindCase kind_cases[] = {
    {"plain letter", DOUBLE, "AB", 1, 0},
    {"lead byte", DOUBLE, "A\201\\B", 1, 1},
    {"second byte that looks like a backslash", DOUBLE, "A\201\\B", 2, 2},
    {"after a double-byte character", DOUBLE, "A\201\\B", 3, 0},
    {"second byte that is itself a lead-byte value", DOUBLE, "\201\201A", 1, 2},
    {"character after two double-byte characters", DOUBLE, "\201\201\201\201A", 4, 0},
    {"negative position", DOUBLE, "AB", -1, 2},
    {"same bytes single-byte", SINGLE, "A\201\\B", 2, 0},
};

TEST(TextHelpers, ByteKindAt) {
    for (const KindCase& c : kind_cases) {
        use_code_page(c.page);
        EXPECT_EQ(byte_kind_at(c.text, c.position), c.kind) << c.title;
    }
}

// Which search a row runs.
enum Search { FIRST_CHAR, LAST_CHAR, TEXT };

struct SearchCase {
    const char* title;    // what the row shows
    CodePage page;        // tables in force
    Search search;        // operation
    const char* text;     // text searched
    const char* pattern;  // for TEXT; else its first byte is the character (or "" for 0)
    int expected;         // position, or -1 for none
};

const SearchCase search_cases[] = {
    {"last backslash of a path", SINGLE, LAST_CHAR, "C:\\A\\B.TXT", "\\", 4},
    {"last backslash skips a second byte", DOUBLE, LAST_CHAR, "C:\\A\201\\", "\\", 2},
    {"same path single-byte finds it", SINGLE, LAST_CHAR, "C:\\A\201\\", "\\", 5},
    {"last char not there", SINGLE, LAST_CHAR, "ABC", "\\", -1},
    {"last of zero is the end", DOUBLE, LAST_CHAR, "AB\201A", "", 4},
    {"last of a lead byte is never found", DOUBLE, LAST_CHAR, "A\201A", "\201", -1},
    {"first slash", SINGLE, FIRST_CHAR, "AB/C/D", "/", 2},
    {"first slash skips a second byte", DOUBLE, FIRST_CHAR, "\201/X/", "/", 3},
    {"same text single-byte", SINGLE, FIRST_CHAR, "\201/X/", "/", 1},
    {"first of zero is the end", DOUBLE, FIRST_CHAR, "\201/X", "", 3},
    {"first char not there", DOUBLE, FIRST_CHAR, "\201/X", "Y", -1},
    {"dangling lead byte stops the walk", DOUBLE, FIRST_CHAR, "A\201", "", 2},
    {"two backslashes", SINGLE, TEXT, "C:\\\\SERVER", "\\\\", 2},
    {"two backslashes starting at a second byte", DOUBLE, TEXT, "C\201\\\\", "\\\\", -1},
    {"same bytes single-byte", SINGLE, TEXT, "C\201\\\\", "\\\\", 2},
    {"match after a double-byte character", DOUBLE, TEXT, "\201\\\\\\", "\\\\", 2},
    {"match may end inside a double-byte character", DOUBLE, TEXT, "A\201A", "A\201", 0},
    {"case-sensitive", SINGLE, TEXT, "/d:12", "/D:", -1},
    {"date switch in glued switches", SINGLE, TEXT, "/S/D:12/31/90", "/D:", 2},
    {"pattern longer than text", SINGLE, TEXT, "/D", "/D:", -1},
    {"empty pattern is found at the end", DOUBLE, TEXT, "AB", "", 2},
};

TEST(TextHelpers, Searches) {
    for (const SearchCase& c : search_cases) {
        use_code_page(c.page);
        int got = -2;
        if (c.search == TEXT)
            got = find_text(c.text, c.pattern);
        else if (c.search == FIRST_CHAR)
            got = find_first_char(c.text, uint8_t(c.pattern[0]));
        else
            got = find_last_char(c.text, uint8_t(c.pattern[0]));
        EXPECT_EQ(got, c.expected) << c.title;
    }
}

struct UpperCase {
    const char* title;     // what the row shows
    CodePage page;         // tables in force
    const char* text;      // before
    const char* expected;  // after upper_text_in_place
};

const UpperCase upper_cases[] = {
    {"ASCII letters", SINGLE, "c:\\src\\*.txt /s", "C:\\SRC\\*.TXT /S"},
    {"country case map beyond ASCII", SINGLE, "\207a\201", "\200A\232"},
    {"second bytes stay lower case", DOUBLE, "a\201a\237zb", "A\201a\237zB"},
    {"lead byte before the end ends the walk", DOUBLE, "ab\201", "AB\201"},
};

TEST(TextHelpers, UpperTextInPlace) {
    for (const UpperCase& c : upper_cases) {
        use_code_page(c.page);
        std::string text = c.text;
        EXPECT_EQ(upper_text_in_place(text.data()), text.data()) << c.title;
        EXPECT_EQ(text, c.expected) << c.title;
    }
}

// Sign of a comparison: -1, 0 or 1.
int sign(int v) {
    return (v > 0) - (v < 0);
}

struct CompareCase {
    const char* title;  // what the row shows
    CodePage page;      // tables in force
    const char* a;      // first text
    const char* b;      // second text
    int sign;           // sign of compare_text_nocase(a, b)
};

const CompareCase compare_cases[] = {
    {"all-files pattern", SINGLE, "*.*", "*.*", 0},
    {"lower against upper", SINGLE, "readme.txt", "README.TXT", 0},
    {"later letter decides after upper-casing", SINGLE, "abd", "ABC", 1},
    {"shorter text first", SINGLE, "*", "*.*", -1},
    {"country case map", SINGLE, "\207", "\200", 0},
    {"second bytes compared exactly", DOUBLE, "\201a", "\201A", 1},
    {"same second bytes", DOUBLE, "\201aX", "\201ax", 0},
    {"both end after a lead byte", DOUBLE, "A\201", "a\201", 0},
    {"first ends after a lead byte", DOUBLE, "\201", "\201A", -1},
    {"second ends after a lead byte", DOUBLE, "\201A", "\201", 1},
};

TEST(TextHelpers, CompareTextNocase) {
    for (const CompareCase& c : compare_cases) {
        use_code_page(c.page);
        EXPECT_EQ(sign(compare_text_nocase(c.a, c.b)), c.sign) << c.title;
    }
}

TEST(TextHelpers, LeadBytesOnlyFromTheTable) {
    use_code_page(DOUBLE);
    EXPECT_EQ(is_lead_byte(0x81), 1);
    EXPECT_EQ(is_lead_byte(0xFC), 1);
    EXPECT_EQ(is_lead_byte(0xA0), 0);
    EXPECT_EQ(is_lead_byte(0x5C), 0);
    use_code_page(SINGLE);
    EXPECT_EQ(is_lead_byte(0x81), 0);
}

}  // namespace
