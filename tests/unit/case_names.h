// Names for the rows of a table of cases. A value-parameterised test is
// named and printed by its row's title, so ctest lists a readable name that
// stays the same from build to build (gtest would otherwise name a row by
// its index or print its bytes, pointers included).
#ifndef VELDAR_TESTS_UNIT_CASE_NAMES_H
#define VELDAR_TESTS_UNIT_CASE_NAMES_H

#include <cctype>
#include <cstdint>
#include <string>

// title as a test name: its letters and digits, each run of anything else
// one '_' between them ("/T /D same day" gives T_D_same_day).
inline std::string case_name(const char* title) {
    std::string n;
    bool gap = false;
    for (const char* p = title; *p; p++) {
        if (!std::isalnum(static_cast<uint8_t>(*p))) {
            gap = true;
            continue;
        }
        if (gap && !n.empty()) n += '_';
        gap = false;
        n += *p;
    }
    return n;
}

#endif
