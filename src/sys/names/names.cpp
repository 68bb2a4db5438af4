// Names as the code page sees them: the length of a character, names
// compared and ordered case-insensitively, a name looked up in a host
// directory in another case, the names a host folder holds that could not
// be named back, and a name made fit to be shown; the listing of the
// directory listed last, kept for the lookups that follow.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>

#include "sys/names/names.h"

// Every code page agrees on the bytes below 0x80: none is a lead byte, and
// a-z upper-case to A-Z. Names are mostly such bytes, so they are told
// apart here without asking the code page.
size_t char_length(const std::string& s, size_t i) {
    uint8_t b = uint8_t(s[i]);
    return b >= 0x80 && i + 1 < s.size() && cp_is_lead_byte(b) ? 2 : 1;
}

// Upper-case form of the character of s at i (one or two bytes).
static uint16_t fold_char(const std::string& s, size_t i, size_t n) {
    uint8_t b = uint8_t(s[i]);
    if (n == 2) return uint16_t(b << 8 | uint8_t(s[i + 1]));
    if (b < 0x80) return b >= 'a' && b <= 'z' ? uint16_t(b - 'a' + 'A') : b;
    return cp_upper(b);
}

bool name_equal_ci(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size();) {
        size_t n = char_length(a, i);
        if (char_length(b, i) != n || fold_char(a, i, n) != fold_char(b, i, n)) return false;
        i += n;
    }
    return true;
}

int name_compare_ci(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        size_t n = char_length(a, i), m = char_length(b, j);
        uint16_t x = fold_char(a, i, n), y = fold_char(b, j, m);
        // A double-byte character sorts by its lead byte against a single one.
        if (n != m) {
            x = n == 2 ? uint16_t(x >> 8) : x;
            y = m == 2 ? uint16_t(y >> 8) : y;
            if (x == y) return n < m ? -1 : 1;
        }
        if (x != y) return x < y ? -1 : 1;
        i += n;
        j += m;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The names of the directory listed last, so that the case-insensitive
// scan of a directory the walk has just listed reads no listing again. It
// stands for the directory only while the directory's status says nothing
// has been added, removed or renamed in it since: same device and inode,
// same modification and change times. The host stamps those times at the
// resolution of its clock, so a change in the same tick as the listing
// could keep them; a listing is therefore kept only of a directory whose
// times were well in the past when it was read.
namespace {
struct KeptListing {
    bool valid;  // names holds a listing
    dev_t dev;   // identity of the directory listed
    ino_t ino;
    struct timespec mtime, ctime;    // its times when listed
    std::vector<std::string> names;  // every entry but "." and ".."
};
}  // namespace

static KeptListing kept_listing = {false, 0, 0, {}, {}, {}};
// A listing is kept only of a directory not changed for this long (the
// coarsest time stamps in use, FAT's, count in two seconds), and of no more
// names than this.
static const int64_t LISTING_SETTLED_NS = 3000000000LL;
static const size_t LISTING_KEPT_NAMES = 4096;

static bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

static bool listing_is_of(const struct stat& st) {
    return kept_listing.valid && kept_listing.dev == st.st_dev && kept_listing.ino == st.st_ino &&
           same_time(kept_listing.mtime, st.st_mtim) && same_time(kept_listing.ctime, st.st_ctim);
}

bool listing_keep(const struct stat& st, std::vector<std::string>* names) {
    if (names->size() > LISTING_KEPT_NAMES) return false;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    auto ns = [](const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec; };
    int64_t latest = std::max(ns(st.st_mtim), ns(st.st_ctim));
    if (ns(now) - latest < LISTING_SETTLED_NS) return false;
    kept_listing = {true, st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, std::move(*names)};
    return true;
}

// dir_find_ci over names.
static std::string find_ci_in(const std::vector<std::string>& names, const std::string& name,
                              const std::function<bool(const std::string&)>& accept) {
    std::string best;
    for (const std::string& n : names) {
        if (n == name || !name_equal_ci(n, name)) continue;
        if (!best.empty() && n.compare(best) > 0) continue;
        if (accept(n)) best = n;
    }
    return best;
}

// Every name of the host directory dir but "." and "..", as far as it
// could be read; false when it could not be read to its end.
static bool list_names(const std::string& dir, std::vector<std::string>* names) {
    return host_list_names(dir, [&](const struct dirent64& e) {
        if (strcmp(e.d_name, ".") != 0 && strcmp(e.d_name, "..") != 0) names->emplace_back(e.d_name);
    });
}

std::string dir_find_ci(const std::string& dir, const std::string& name,
                        const std::function<bool(const std::string&)>& accept) {
    std::vector<std::string> names;
    list_names(dir, &names);
    return find_ci_in(names, name, accept);
}

std::string dir_find_ci_at(const std::string& dir, const struct stat* dir_st, const std::string& name,
                           const std::function<bool(const std::string&)>& accept) {
    if (dir_st && listing_is_of(*dir_st)) return find_ci_in(kept_listing.names, name, accept);
    std::vector<std::string> names;
    bool whole = list_names(dir, &names);
    if (dir_st && whole && listing_keep(*dir_st, &names)) return find_ci_in(kept_listing.names, name, accept);
    return find_ci_in(names, name, accept);
}

bool name_unresolvable(const std::string& name) {
    if (name.empty()) return false;
    size_t first = char_length(name, 0);
    if (first < name.size() && name[first] == ':') return true;
    for (size_t i = 0; i < name.size(); i += char_length(name, i))
        if (char_length(name, i) == 1 && name[i] == '\\') return true;
    return false;
}

std::string name_shown(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

bool has_wildcards(const std::string& name) {
    return name.find_first_of("*?") != std::string::npos;
}

// Splits s into characters (one or two bytes each).
static std::vector<std::string> characters(const std::string& s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        size_t n = char_length(s, i);
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

static bool same_char(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    if (a.size() == 2) return a == b;
    return cp_upper(uint8_t(a[0])) == cp_upper(uint8_t(b[0]));
}

// '*' any run, '?' one character or, in the run of '?' that ends the
// pattern, none. Dynamic programming over characters: no backtracking blow-up.
static bool match_plain(const std::vector<std::string>& p, const std::vector<std::string>& n) {
    size_t lp = p.size(), ln = n.size();
    size_t tail = lp;  // start of the trailing run of '?'
    while (tail > 0 && p[tail - 1] == "?") tail--;
    // can[j] after processing pattern position i: pattern[i:] matches name[j:]
    std::vector<char> can(ln + 1, 0), prev(ln + 1, 0);
    prev[ln] = 1;  // empty pattern matches empty name
    for (size_t i = lp; i-- > 0;) {
        std::fill(can.begin(), can.end(), 0);
        const std::string& c = p[i];
        for (size_t j = ln + 1; j-- > 0;) {
            bool ok;
            if (c == "*")
                ok = prev[j] || (j < ln && can[j + 1]);
            else if (c == "?")
                ok = (j < ln && prev[j + 1]) || (i >= tail && prev[j]);
            else
                ok = j < ln && same_char(c, n[j]) && prev[j + 1];
            can[j] = char(ok);
        }
        std::swap(can, prev);
    }
    return prev[0];
}

bool wildcard_match(const std::string& pattern, const std::string& name) {
    if (pattern == "*" || pattern == "*.*") return true;
    std::vector<std::string> p = characters(pattern), n = characters(name);
    size_t lp = p.size();
    // A trailing ".*" also matches the end of the name: "*.*" is every name.
    if (lp >= 2 && p[lp - 2] == "." && p[lp - 1] == "*") {
        std::vector<std::string> stem(p.begin(), p.end() - 2);
        if (match_plain(stem, n)) return true;
        return match_plain(p, n);
    }
    // A trailing "." asks for a name without an extension.
    if (lp >= 1 && p[lp - 1] == "." && !(lp == 1 || (lp == 2 && p[0] == "."))) {
        std::vector<std::string> stem(p.begin(), p.end() - 1);
        if (std::find(n.begin(), n.end(), std::string(".")) == n.end() && match_plain(stem, n)) return true;
        return match_plain(p, n);
    }
    return match_plain(p, n);
}
