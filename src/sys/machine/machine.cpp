// The machine: which drives exist, what they are, and where the platform
// finds its programs, its message file and its trace.
//
// The machine comes from the INI profile named by VELDAR_MACHINE, or is the
// embedded default machine. A profile is read whole before anything else
// happens; a mistake in it ends the process with one line naming file, line
// and key, and exit code 4, so a test or an operator never runs a backup on
// a machine other than the one described.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/machine/machine.h"

static bool front_end;  // a front end that runs the program the user asked for

// Line numbers of keys whose values are checked only once the machine is up.
struct ProfileLines {
    uint32_t current[DRIVE_COUNT];  // current= of each drive
    uint32_t path[DRIVE_COUNT];     // path= of each drive
    uint32_t trace;                 // trace=
};
static ProfileLines lines;  // of the profile in use

// Lexically normal form of p without a trailing slash.
static std::string normal_path(const std::string& p) {
    return host_normal(p);
}

// Resolves symbolic links of an existing path; the path itself otherwise.
static std::string real_or_same(const std::string& p) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf)) return buf;
    return p;
}

// Directory part of an absolute path.
static std::string dir_of(const std::string& p) {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

// Directory of the running executable: /proc/self/exe, else argv[0].
static std::string executable_dir(const char* program_path) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = 0;
        return dir_of(buf);
    }
    if (program_path && strchr(program_path, '/')) {
        std::string p = program_path;
        if (p[0] != '/') {
            char cwd[PATH_MAX];
            if (getcwd(cwd, sizeof cwd)) p = std::string(cwd) + "/" + p;
        }
        return dir_of(normal_path(p));
    }
    return ".";
}

static bool is_file(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The programs directory when the profile names none: beside the executable,
// where a build puts FORMAT.COM, or else ../lib/veldar from there, where an
// installed veldar keeps it (so a prefix works wherever it is moved).
static std::string default_programs_dir(const std::string& exe_dir) {
    std::string installed = normal_path(exe_dir + "/../lib/veldar");
    if (!is_file(exe_dir + "/FORMAT.COM") && is_file(installed + "/FORMAT.COM")) return installed;
    return exe_dir;
}

// ---------------------------------------------------------------------------
// The profile reader.

namespace {

// What the reader knows while it walks the file.
struct Reader {
    std::string file;                  // profile path as named
    std::string base;                  // directory host paths are relative to
    std::string home;                  // what '~' stands for
    MachineProfile* out;               // the profile being filled
    std::string* error;                // the report of the first mistake
    uint32_t line;                     // line being read
    std::string section;               // "machine", "country", "faults", "drive" or ""
    int drive;                         // index of the [drive X] section being read
    uint32_t drive_line[DRIVE_COUNT];  // line of each drive's section header (0: not named)
    uint32_t default_line;             // line of default_drive=
    bool seen[64];                     // keys given in the current section
    ProfileLines lines;                // lines of keys checked later
};

}  // namespace

// Records "FILE:LINE: KEY: problem"; always false.
static bool fail(Reader& r, const std::string& key, const std::string& problem, uint32_t line = 0) {
    *r.error = r.file + ":" + std::to_string(line ? line : r.line) + ": " + key + ": " + problem;
    return false;
}

static std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

static std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\f\v");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\f\v");
    return s.substr(a, b - a + 1);
}

// Text before an inline comment: a ';' or '#' that follows white space.
static std::string strip_comment(const std::string& s) {
    for (size_t i = 1; i < s.size(); i++)
        if ((s[i] == ';' || s[i] == '#') && (s[i - 1] == ' ' || s[i - 1] == '\t')) return trim(s.substr(0, i));
    return trim(s);
}

static bool parse_u64(const std::string& s, uint64_t* v) {
    if (s.empty() || s.size() > 19) return false;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + uint64_t(c - '0');
    }
    *v = n;
    return true;
}

static bool parse_yes_no(const std::string& s, bool* v) {
    std::string l = lower(s);
    if (l == "yes" || l == "true" || l == "on" || l == "1") return *v = true, true;
    if (l == "no" || l == "false" || l == "off" || l == "0") return *v = false, true;
    return false;
}

// Drive letter of "X" or "X:" (either case); -1 otherwise.
static int parse_letter(const std::string& s) {
    if (s.size() < 1 || s.size() > 2 || (s.size() == 2 && s[1] != ':')) return -1;
    char c = s[0];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return -1;
    return c - 'A';
}

// A host path of the profile: absolute, "~" or "~/...", or relative to the
// profile's directory.
static bool host_path(Reader& r, const std::string& key, const std::string& value, std::string* out) {
    if (value.empty()) return fail(r, key, "a path is needed");
    std::string p;
    if (value == "~" || value.compare(0, 2, "~/") == 0)
        p = r.home + value.substr(1);
    else if (value[0] == '~')
        return fail(r, key, "\"" + value + "\": only ~ and ~/ name the home directory");
    else if (value[0] == '/')
        p = value;
    else
        p = r.base + "/" + value;
    *out = normal_path(p);
    return true;
}

// Matching calls of a fault line: "3", "3-", "2-4" or "*".
static bool parse_range(const std::string& s, uint32_t* first, uint32_t* last) {
    if (s == "*") return *first = 1, *last = UINT32_MAX, true;
    size_t dash = s.find('-');
    uint64_t a, b;
    if (dash == std::string::npos) {
        if (!parse_u64(s, &a) || a < 1 || a > UINT32_MAX) return false;
        return *first = *last = uint32_t(a), true;
    }
    if (!parse_u64(s.substr(0, dash), &a) || a < 1 || a > UINT32_MAX) return false;
    if (dash + 1 == s.size()) return *first = uint32_t(a), *last = UINT32_MAX, true;
    if (!parse_u64(s.substr(dash + 1), &b) || b < a || b > UINT32_MAX) return false;
    return *first = uint32_t(a), *last = uint32_t(b), true;
}

// The blanks between the words of a value: every white-space byte, so that
// the words and their positions are found alike whatever separates them.
static bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

static std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> words;
    for (size_t i = 0; i < s.size();) {
        while (i < s.size() && is_blank(s[i])) i++;
        size_t start = i;
        while (i < s.size() && !is_blank(s[i])) i++;
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

// "fail = OP PATH N CODE" or "short = OP PATH N BYTES". A path with blanks
// in it keeps them: the first word is the operation, the last two are N and
// the number, everything between is the path.
static bool parse_fault_rule(Reader& r, const std::string& key, const std::string& value, bool is_short) {
    std::vector<std::string> w = split_words(value);
    const char* form = is_short ? "expected OP PATH N BYTES" : "expected OP PATH N CODE";
    if (w.size() < 4) return fail(r, key, form);
    FaultRule rule = {};
    rule.is_short = is_short;
    rule.op = lower(w[0]);
    for (char c : rule.op)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return fail(r, key, "\"" + w[0] + "\" is not an operation name");
    if (rule.op.compare(0, 4, "sys_") == 0) rule.op = rule.op.substr(4);
    // The path runs from the second word to the end of the third-last one.
    std::vector<size_t> at;
    for (size_t i = 0; i < value.size(); i++)
        if (!is_blank(value[i]) && (i == 0 || is_blank(value[i - 1]))) at.push_back(i);
    rule.path = trim(value.substr(at[1], at[at.size() - 2] - at[1]));
    if (!parse_range(w[w.size() - 2], &rule.first, &rule.last))
        return fail(r, key, "\"" + w[w.size() - 2] + "\" is not N, N-, N-M or *");
    uint64_t v;
    if (!parse_u64(w.back(), &v) || v > 65535 || (!is_short && v == 0))
        return fail(r, key,
                    "\"" + w.back() + "\" is not " + (is_short ? "a byte count (0-65535)" : "a result code (1-65535)"));
    rule.value = uint16_t(v);
    r.out->faults.push_back(rule);
    return true;
}

// Index of key among names, or -1.
static int key_index(const char* const* names, const std::string& key) {
    for (int i = 0; names[i]; i++)
        if (key == names[i]) return i;
    return -1;
}

static const char* const machine_keys[] = {"version", "default_drive", "programs", "message_file", "trace", nullptr};
static const char* const country_keys[] = {"date_order", "date_separator", "time_separator", "code_page", nullptr};
static const char* const drive_keys[] = {"type", "path", "current", "capacity", "read_only", nullptr};
static const char* const fault_keys[] = {"fail", "short", "break", "eject", nullptr};

static bool machine_key(Reader& r, const std::string& key, const std::string& value) {
    MachineProfile& p = *r.out;
    if (key == "version") {
        size_t dot = value.find('.');
        uint64_t major = 0, minor = 0;
        if (dot == std::string::npos || !parse_u64(value.substr(0, dot), &major) ||
            !parse_u64(value.substr(dot + 1), &minor) || major > 255 || minor > 255)
            return fail(r, key, "\"" + value + "\" is not MAJOR.MINOR (each 0-255)");
        p.version = uint16_t(major << 8 | minor);
    } else if (key == "default_drive") {
        int d = parse_letter(value);
        if (d < 0) return fail(r, key, "\"" + value + "\" is not a drive letter");
        p.default_drive = uint16_t(d + 1);
        r.default_line = r.line;
    } else if (key == "programs") {
        return host_path(r, key, value, &p.programs_dir);
    } else if (key == "message_file") {
        return host_path(r, key, value, &p.message_file);
    } else if (key == "trace") {
        r.lines.trace = r.line;
        return host_path(r, key, value, &p.trace_file);
    }
    return true;
}

// One separator character, or the word "space".
static bool separator_value(Reader& r, const std::string& key, const std::string& value, std::string* out) {
    if (lower(value) == "space") return *out = " ", true;
    if (value.size() != 1) return fail(r, key, "\"" + value + "\" is not one character or the word space");
    *out = value;
    return true;
}

static bool country_key(Reader& r, const std::string& key, const std::string& value) {
    MachineProfile& p = *r.out;
    if (key == "date_order") {
        std::string v = lower(value);
        if (v == "mdy")
            p.date_order = 0;
        else if (v == "dmy")
            p.date_order = 1;
        else if (v == "ymd")
            p.date_order = 2;
        else
            return fail(r, key, "\"" + value + "\" is not MDY, DMY or YMD");
    } else if (key == "date_separator") {
        return separator_value(r, key, value, &p.date_separator);
    } else if (key == "time_separator") {
        return separator_value(r, key, value, &p.time_separator);
    } else if (key == "code_page") {
        if (value == "437" || value == "850" || value == "932")
            p.code_page = uint16_t(std::stoi(value));
        else if (lower(value) == "none")
            p.code_page = 0;
        else
            return fail(r, key, "\"" + value + "\" is not 437, 850 or 932");
    }
    return true;
}

static bool drive_key(Reader& r, const std::string& key, const std::string& value) {
    DriveConfig& d = r.out->drives[r.drive];
    if (key == "type") {
        std::string v = lower(value);
        if (v == "fixed")
            d.type = DRIVE_FIXED;
        else if (v == "diskette")
            d.type = DRIVE_DISKETTE;
        else if (v == "network")
            d.type = DRIVE_NETWORK;
        else
            return fail(r, key, "\"" + value + "\" is not fixed, diskette or network");
    } else if (key == "path") {
        r.lines.path[r.drive] = r.line;
        return host_path(r, key, value, &d.host_path);
    } else if (key == "current") {
        std::string c = value;
        while (!c.empty() && (c[0] == '\\' || c[0] == '/')) c.erase(0, 1);
        d.current = c;
        r.lines.current[r.drive] = r.line;
    } else if (key == "capacity") {
        uint64_t v;
        if (!parse_u64(value, &v) || v == 0) return fail(r, key, "\"" + value + "\" is not a number of bytes");
        d.has_capacity = true;
        d.capacity = v;
    } else if (key == "read_only") {
        if (!parse_yes_no(value, &d.read_only)) return fail(r, key, "\"" + value + "\" is not yes or no");
    }
    return true;
}

static bool fault_key(Reader& r, const std::string& key, const std::string& value) {
    MachineProfile& p = *r.out;
    if (key == "fail" || key == "short") return parse_fault_rule(r, key, value, key == "short");
    if (key == "break") {
        uint64_t n;
        if (!parse_u64(value, &n) || n < 1 || n > UINT32_MAX)
            return fail(r, key, "\"" + value + "\" is not a call number");
        p.break_at = uint32_t(n);
        return true;
    }
    // eject = X N
    std::vector<std::string> w = split_words(value);
    uint64_t n;
    int d = w.size() == 2 ? parse_letter(w[0]) : -1;
    if (d < 0 || !parse_u64(w[1], &n) || n < 1 || n > UINT32_MAX) return fail(r, key, "expected a drive letter and N");
    p.eject_drive = char('A' + d);
    p.eject_after = uint32_t(n);
    return true;
}

// A "[...]" line.
static bool section_line(Reader& r, const std::string& text) {
    std::string t = strip_comment(text);
    if (t.size() < 2 || t.back() != ']') return fail(r, t, "a section header ends with ]");
    std::string name = lower(trim(t.substr(1, t.size() - 2)));
    memset(r.seen, 0, sizeof r.seen);
    if (name == "machine" || name == "country" || name == "faults") {
        r.section = name;
        return true;
    }
    if (name.compare(0, 5, "drive") == 0 && name.size() > 5 && (name[5] == ' ' || name[5] == '\t')) {
        int d = parse_letter(trim(name.substr(5)));
        if (d >= 0) {
            if (r.drive_line[d])
                return fail(r, t, "drive named twice (first on line " + std::to_string(r.drive_line[d]) + ")");
            r.section = "drive";
            r.drive = d;
            r.drive_line[d] = r.line;
            r.out->drives[d].type = DRIVE_FIXED;
            return true;
        }
    }
    return fail(r, t, "unknown section");
}

// A "key = value" line.
static bool key_line(Reader& r, const std::string& text) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) return fail(r, trim(text), "not a key = value line");
    std::string key = lower(trim(text.substr(0, eq)));
    std::string value = strip_comment(text.substr(eq + 1));
    if (key.empty()) return fail(r, "=", "a key is missing");
    if (r.section.empty()) return fail(r, key, "comes before any section");
    const char* const* keys = r.section == "machine"   ? machine_keys
                              : r.section == "country" ? country_keys
                              : r.section == "drive"   ? drive_keys
                                                       : fault_keys;
    int k = key_index(keys, key);
    if (k < 0)
        return fail(r, key,
                    "unknown key in [" + r.section +
                        (r.section == "drive" ? std::string(" ") + char('A' + r.drive) : "") + "]");
    bool repeatable = r.section == "faults" && (key == "fail" || key == "short");
    if (r.seen[k] && !repeatable) return fail(r, key, "given twice in one section");
    r.seen[k] = true;
    if (r.section == "machine") return machine_key(r, key, value);
    if (r.section == "country") return country_key(r, key, value);
    if (r.section == "drive") return drive_key(r, key, value);
    return fault_key(r, key, value);
}

// What every profile starts from before its lines are read.
static void profile_blank(MachineProfile* p) {
    *p = MachineProfile();
    p->version = uint16_t(20 << 8 | 11);
    p->default_drive = 3;
    p->date_order = -1;
    p->code_page = 0;
    p->break_at = 0;
    p->eject_drive = 0;
    p->eject_after = 0;
    for (DriveConfig& d : p->drives) d = DriveConfig();
}

// True when folder is dir or lies above it.
static bool holds(const std::string& folder, const std::string& dir) {
    if (folder == "/" || folder == dir) return true;
    return dir.size() > folder.size() && dir.compare(0, folder.size(), folder) == 0 && dir[folder.size()] == '/';
}

// Why a diskette bay may not be at bay, or "" when it may. Formatting a
// diskette empties the bay's folder, so the bay is never the root, the home
// directory, or a folder that holds the profile or the programs. The bay is
// judged where it is, with the links on the way to it resolved but not the
// bay itself, which is the diskette slot a link may be re-pointed in.
static std::string bay_problem(const Reader& r, const std::string& bay) {
    std::string programs =
        r.out->programs_dir.empty() ? default_programs_dir(executable_dir(nullptr)) : r.out->programs_dir;
    std::string parent = real_or_same(dir_of(bay));
    std::string name = bay.substr(bay.rfind('/') + 1);
    std::string resolved = bay == "/" ? bay : parent == "/" ? "/" + name : parent + "/" + name;
    for (const std::string& at : {bay, resolved}) {
        if (at == "/") return "the root directory";
        if (at == normal_path(r.home) || at == real_or_same(r.home)) return "the home directory";
        for (const std::string& file : {r.out->file, real_or_same(r.out->file)})
            if (holds(at, dir_of(file))) return "a folder that holds the machine profile";
        for (const std::string& dir : {programs, real_or_same(programs)})
            if (holds(at, dir)) return "a folder that holds the programs directory";
    }
    return "";
}

// Checks that need the whole file: every drive has its path, its keys suit
// its type, and the drives that other keys name exist.
static bool check_drives(Reader& r) {
    MachineProfile& p = *r.out;
    for (int d = 0; d < DRIVE_COUNT; d++) {
        DriveConfig& c = p.drives[d];
        if (!r.drive_line[d]) continue;
        std::string sec = std::string("[drive ") + char('A' + d) + "]";
        if (c.host_path.empty()) return fail(r, "path", "missing in " + sec, r.drive_line[d]);
        if (c.type == DRIVE_DISKETTE) {
            if (r.lines.current[d])
                return fail(r, "current", "a diskette drive has no current= (its diskettes differ)",
                            r.lines.current[d]);
            if (c.has_capacity)
                return fail(r, "capacity", "a diskette's size is in its volume file, not here", r.drive_line[d]);
            if (c.read_only)
                return fail(r, "read_only", "write-protect the diskette in its volume file instead", r.drive_line[d]);
            std::string problem = bay_problem(r, c.host_path);
            if (!problem.empty())
                return fail(r, "path", "\"" + c.host_path + "\" is " + problem + ", never a diskette bay",
                            r.lines.path[d]);
        } else {
            c.host_path = real_or_same(c.host_path);
        }
    }
    if (r.default_line && p.drives[p.default_drive - 1].type == DRIVE_NONE)
        return fail(r, "default_drive",
                    std::string("drive ") + char('A' + p.default_drive - 1) + " is not in the profile", r.default_line);
    if (!r.default_line && p.drives[2].type == DRIVE_NONE) {
        for (int d = 0; d < DRIVE_COUNT; d++)
            if (p.drives[d].type != DRIVE_NONE) {
                p.default_drive = uint16_t(d + 1);
                break;
            }
    }
    if (p.eject_drive && p.drives[p.eject_drive - 'A'].type == DRIVE_NONE)
        return fail(r, "eject", std::string("drive ") + p.eject_drive + " is not in the profile");
    return true;
}

// Reads the profile at path; also gives the lines of keys checked later.
static bool parse_with_lines(const std::string& path, MachineProfile* out, std::string* error, ProfileLines* found) {
    Reader r = {};
    r.file = path;
    r.out = out;
    r.error = error;
    r.home = home_directory();
    r.drive = -1;
    profile_blank(out);
    std::string abs = path;
    if (abs.empty() || abs[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) abs = std::string(cwd) + "/" + abs;
    }
    r.base = dir_of(normal_path(abs));
    out->file = normal_path(abs);

    struct stat st;
    int e = stat(path.c_str(), &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EISDIR;
    std::string content;
    if (!e) e = host_read_file(path, &content);
    if (e) {
        // Only a regular file is read: a FIFO would hold the start until
        // something wrote to it.
        std::string why = e == EISDIR && !S_ISDIR(st.st_mode) ? "it is no regular file" : strerror(e);
        *error = path + ":0: VELDAR_MACHINE: the machine profile cannot be read (" + why + ")";
        return false;
    }
    std::string text;
    for (size_t at = 0; text_next_line(content, &at, &text);) {
        r.line++;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        std::string t = trim(text);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t[0] == '[') {
            if (!section_line(r, t)) return false;
        } else if (!key_line(r, t)) {
            return false;
        }
    }
    if (!check_drives(r)) return false;
    *found = r.lines;
    return true;
}

bool profile_parse(const std::string& path, MachineProfile* out, std::string* error) {
    ProfileLines ignored;
    return parse_with_lines(path, out, error, &ignored);
}

void profile_default(const std::string& home, MachineProfile* out) {
    profile_blank(out);
    std::string h = normal_path(home);
    std::string veldar = normal_path(h + "/.veldar");
    auto fixed = [&](int d, const std::string& p, bool create) {
        out->drives[d].type = DRIVE_FIXED;
        out->drives[d].host_path = create ? p : real_or_same(p);
        out->drives[d].create_on_use = create;
    };
    fixed(2, h, false);
    fixed(25, "/", false);
    fixed(3, veldar + "/drive_d", true);
    for (int d = 0; d < 2; d++) {
        out->drives[d].type = DRIVE_DISKETTE;
        out->drives[d].host_path = veldar + (d == 0 ? "/drive_a" : "/drive_b");
        out->drives[d].create_on_use = true;
    }
}

// Ends the process over a profile mistake: one line, exit code 4.
[[noreturn]] static void profile_error(const std::string& line) {
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
    _exit(4);
}

// Splits current= text into components.
static std::vector<std::string> split_emulated(const std::string& s) {
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i < s.size();) {
        size_t n = char_length(s, i);
        if (n == 1 && (s[i] == '\\' || s[i] == '/')) {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur.append(s, i, n);
        }
        i += n;
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// Sets the start directory of every fixed drive: current= (which must name an
// existing directory), else the host working directory when it lies inside
// the drive, else the root.
static void set_start_directories() {
    char cwd_buf[PATH_MAX];
    std::string cwd = getcwd(cwd_buf, sizeof cwd_buf) ? real_or_same(cwd_buf) : "";
    for (int d = 0; d < DRIVE_COUNT; d++) {
        const DriveConfig& c = machine_profile().drives[d];
        if (c.type != DRIVE_FIXED && c.type != DRIVE_NETWORK) continue;
        if (!c.current.empty() || lines.current[d]) {
            Medium m;
            drive_look(uint16_t(d + 1), &m);
            EmuPath p = {uint16_t(d + 1), {}};
            for (const std::string& part : split_emulated(c.current)) {
                if (part == ".") continue;
                if (part == "..") {
                    if (!p.parts.empty()) p.parts.pop_back();
                    continue;
                }
                p.parts.push_back(part);
            }
            Located l;
            path_locate(m, p, &l);
            if (l.kind != ENTRY_DIR)
                profile_error(machine_profile().file + ":" + std::to_string(lines.current[d]) + ": current: \"" +
                              c.current + "\" is no directory of drive " + char('A' + d));
            drive_set_current(uint16_t(d + 1), l.names);
            continue;
        }
        const std::string& root = c.host_path;
        if (cwd.empty() || root.empty()) continue;
        std::string rel;
        if (root == "/")
            rel = cwd.substr(1);
        else if (cwd == root)
            rel = "";
        else if (cwd.compare(0, root.size(), root) == 0 && cwd[root.size()] == '/')
            rel = cwd.substr(root.size() + 1);
        else
            continue;
        std::vector<std::string> parts;
        size_t total = 2;
        for (size_t at = 0; at < rel.size();) {
            size_t end = rel.find('/', at);
            if (end == std::string::npos) end = rel.size();
            if (end > at) {
                parts.push_back(rel.substr(at, end - at));
                total += end - at + 1;
            }
            at = end + 1;
        }
        if (total <= 259) drive_set_current(uint16_t(d + 1), parts);
    }
}

void sys_start_with_profile(SysState* s, const char* profile_path, const char* program_path) {
    files_guard_standard();
    const char* marker = getenv("VELDAR_PLATFORM_CHILD");
    // A front end's calls are not the run's: the plan and the trace count
    // the calls of the program it runs.
    platform_begin(s, front_end || (marker && strcmp(marker, "1") == 0));
    // What the sub-rooms below need of the ones above them, lent before any
    // call is made and before the host's signal handlers go in.
    PlatformHooks hooks = {};
    hooks.before_call = files_settle_held;
    hooks.restore_console = console_restore;
    hooks.wake_main = async_wake_main;
    hooks.held_bytes = files_held_bytes;
    faults_lend(&hooks);
    platform_hooks_install(hooks);

    MachineProfile p;
    std::string error;
    ProfileLines found = {};
    if (profile_path && *profile_path) {
        if (!parse_with_lines(profile_path, &p, &error, &found)) profile_error(error);
    } else {
        profile_default(home_directory(), &p);
    }
    std::string exe_dir = executable_dir(program_path);
    if (p.programs_dir.empty()) p.programs_dir = default_programs_dir(exe_dir);
    if (p.message_file.empty()) {
        std::string beside = exe_dir + "/RUV001.MSG";
        std::string shared = normal_path(exe_dir + "/../share/veldar/RUV001.MSG");
        if (is_file(beside))
            p.message_file = beside;
        else if (is_file(shared))
            p.message_file = shared;
    }

    async_write_drain(0xFFFF);
    files_reset();
    find_reset();
    platform_set_profile(p);
    lines = found;
    drives_reset();
    set_start_directories();
    int e = faults_reset();
    if (e)
        profile_error(machine_profile().file + ":" + std::to_string(lines.trace) + ": trace: \"" +
                      machine_profile().trace_file + "\" cannot be written (" + strerror(e) + ")");
    if (!front_end) signals_install_host_handlers();
}

void sys_start(SysState* s, const char* program_path) {
    const char* machine = getenv("VELDAR_MACHINE");
    sys_start_with_profile(s, machine && *machine ? machine : nullptr, program_path);
}

void sys_start_front_end(SysState* s, const char* program_path) {
    front_end = true;
    sys_start(s, program_path);
}
