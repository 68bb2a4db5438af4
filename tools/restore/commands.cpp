// list, verify and restore: what each does with the walk of a set.
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "host_files.h"
#include "sys/codec/folder_walk.h"
#include "sys/codec/host_attributes.h"
#include "sys/codec/packed_time.h"
#include "sys/ea_names.h"
#include "sys/name_shown.h"

// Polled between chunks by the data loops and through stop_requested() by the walk. Once it is
// true, exit_status() answers EXIT_INTERRUPTED whatever else was found.
std::atomic<bool> stop_now{false};

namespace {

// One mebibyte. It bounds the read buffers, so memory use does not grow with file size. Restore
// asks copy_data() for up to 16 times this, because no buffer here holds those bytes.
constexpr uint32_t CHUNK = 1u << 20;  // bytes read from a set at a time

// The file restore is writing: its folder and its temporary name ("" for
// an unnamed file, which vanishes with its descriptor).
int partial_dir_fd = -1;
std::string partial_name;
std::string partial_path;  // its path in the set, "" when no file is being written

// A write to standard output or standard error failed: the run ends.
bool output_failed = false;

// Says on the stream that still works that the other cannot be written.
void note_failed_output(FILE* stream, int error) {
    if (output_failed) return;
    output_failed = true;
    std::string text = std::string("veldar-restore: standard ") + (stream == stdout ? "output" : "error") +
                       " cannot be written: " + strerror(error) + "\n";
    int other = stream == stdout ? STDERR_FILENO : STDOUT_FILENO;
    if (stream == stderr) fflush(stdout);
    ssize_t w = write(other, text.data(), text.size());
    (void)w;  // nothing is left to tell it on
}

// Writes text to stream, checking it: a failed write ends the run.
void put(FILE* stream, const std::string& text) {
    if (fwrite(text.data(), 1, text.size(), stream) != text.size() || ferror(stream)) note_failed_output(stream, errno);
}

// An empty dir is the root of the set, so the name stands alone: "" and "A.TXT" give "A.TXT",
// while "DOCS" and "A.TXT" give "DOCS\A.TXT". Sets and patterns compare paths in this form.
std::string entry_path(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "\\" + name;
}

// Fixed columns, with a dash for a clear bit: 0x21 gives "R--A". Other bits are not shown.
std::string attribute_text(uint16_t bits) {
    std::string t = "----";
    if (bits & 0x01) t[0] = 'R';
    if (bits & 0x02) t[1] = 'H';
    if (bits & 0x04) t[2] = 'S';
    if (bits & 0x20) t[3] = 'A';
    return t;
}

// The length of the UTF-8 sequence at s[i] (2 to 4), or 0 when the bytes
// there are no well-formed one (overlong forms and surrogates included).
size_t utf8_length(const std::string& s, size_t i) {
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
    unsigned c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return at(1) >= lo && at(1) <= hi && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return at(1) >= lo && at(1) <= hi && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// A JSON string of a name: UTF-8 as it stands, and each byte that is not
// part of UTF-8 as the lone surrogate \uDC80-\uDCFF of its value, which no
// UTF-8 name can hold, so the bytes can always be had back.
std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char esc[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c < 0x80) {
            out += char(c);
        } else if (size_t n = utf8_length(s, i)) {
            out.append(s, i, n);
            i += n;
            continue;
        } else {
            snprintf(esc, sizeof esc, "\\udc%02x", c);
            out += esc;
        }
        i++;
    }
    return out + "\"";
}

const char* state_name(FileState s) {
    switch (s) {
        case FileState::WHOLE:
            return "whole";
        case FileState::CUT_OFF:
            return "cut_off";
        case FileState::INCOMPLETE:
            return "incomplete";
        case FileState::DAMAGED:
            return "damaged";
    }
    // Reached only by a value outside the four enumerators; it is treated as the worst state.
    return "damaged";
}

// Shows only the first and last entry, in the order the parts came: {4} gives "disk 4" and {2, 3,
// 4} gives "disks 2-4".
std::string disks_text(const std::vector<unsigned>& disks) {
    if (disks.empty()) return "";
    if (disks.size() == 1) return "disk " + std::to_string(disks[0]);
    return "disks " + std::to_string(disks.front()) + "-" + std::to_string(disks.back());
}

// Compares ASCII letters without regard to case. Neither a star nor a question mark matches a
// backslash, so "*.TXT" matches "a.txt" but not "DOCS\A.TXT". The whole text must be used up, not
// just its start.
bool glob_match(const char* p, const char* t) {
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    // Iterative matching with one star to fall back to, per component.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*t) {
        if (*p == '*') {
            // Remembers the star and first lets it match nothing. With "*.TXT" against "A.B.TXT"
            // the first dot fails at "B", so the star is then stretched one character at a time
            // until the second dot fits.
            star = p++;
            resume = t;
        } else if (*p && *p != '\\' && *t != '\\' && (*p == '?' || up(*p) == up(*t))) {
            p++;
            t++;
        } else if (*p == '\\' && *t == '\\') {
            p++;
            t++;
            // A matched separator ends the component, so a later mismatch must not stretch a star
            // from an earlier one.
            star = nullptr;
        } else if (star && *resume != '\\') {
            // Lets the last star take one more character and tries again from just after it. The
            // check on resume stops it from swallowing a separator.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') p++;
    // Stars left at the end match nothing; any other pattern character left over means the text
    // was too short.
    return *p == 0;
}

// Says one problem of the set on standard error.
void say_problem(const SetProblem& p) {
    std::string where;
    if (p.disk) where += "disk " + std::to_string(p.disk);
    if (!p.file.empty()) where += (where.empty() ? "" : ", ") + p.file;
    if (p.offset >= 0) where += (where.empty() ? "" : ", ") + std::string("offset ") + std::to_string(p.offset);
    put(stderr, name_shown("veldar-restore: " + where + (where.empty() ? "" : ": ") + p.text) + "\n");
}

// A progress line on standard error, only when it is a terminal.
struct Progress {
    bool on = isatty(2);
    uint64_t files_total = 0, bytes_total = 0;  // 0: not known
    uint64_t files = 0, bytes = 0;
    unsigned disk = 0;
    std::chrono::steady_clock::time_point last{};
    bool shown = false;

    void tick(bool force = false) {
        if (!on) return;
        auto now = std::chrono::steady_clock::now();
        if (!force && now - last < std::chrono::milliseconds(200)) return;
        last = now;
        char line[160];
        if (files_total)
            snprintf(line, sizeof line, "\r%llu/%llu files, %llu/%llu MB, disk %u   ", (unsigned long long)files,
                     (unsigned long long)files_total, (unsigned long long)(bytes >> 20),
                     (unsigned long long)(bytes_total >> 20), disk);
        else
            snprintf(line, sizeof line, "\r%llu files, %llu MB, disk %u   ", (unsigned long long)files,
                     (unsigned long long)(bytes >> 20), disk);
        put(stderr, line);
        shown = true;
    }
    void clear() {
        if (shown) put(stderr, "\r\033[K");
        shown = false;
    }
};

// What every command's visitor shares: problems go to standard error, the
// outcome of every file is counted.
class CommonVisitor : public SetVisitor {
public:
    unsigned problems = 0;   // damage reported
    unsigned not_whole = 0;  // files cut off, incomplete or damaged
    Progress progress;
    VersionIndex index;                    // the versions of the set's files
    bool indexed = false;                  // index was built (the source can be walked twice)
    unsigned chosen_version = 0;           // the version of each file to take; 0 the newest whole one
    bool in_file = false;                  // a part of the current file was delivered
    PartFound first;                       // the first of them
    FileVersion first_version{1, 1, 1};    // the version of the file that part begins
    std::map<std::string, unsigned> seen;  // without an index, under --version: copies met so far per path

    // Builds the index when the source can be walked twice cheaply, and
    // takes the progress line's totals from it.
    void build_index(CopyingSource& source) {
        if (!source.rewalkable()) return;
        index.build(source, this);
        indexed = !stop_requested();
        progress.files_total = index.files;
        progress.bytes_total = index.bytes;
    }
    // Without an index (diskettes, read once) the versions are not known
    // ahead; a version asked for is still found by counting the copies of
    // each path in set order as they come. Otherwise each copy counts as
    // the only one, and a later one replaces an earlier.
    FileVersion unindexed_version(const PartFound& p) {
        if (!chosen_version) return FileVersion{1, 1, 1};
        unsigned n = ++seen[p.dir + '\0' + p.name];
        return FileVersion{n, 1, n};
    }
    // The version of the file part p begins (a first part).
    FileVersion version_of_part(const PartFound& p) {
        in_file = true;
        first = p;
        first_version = indexed ? index.find(p) : unindexed_version(p);
        return first_version;
    }
    // The version of the file file_done hands over as last.
    FileVersion version_done(const PartFound& last) {
        if (in_file) {
            in_file = false;
            return first_version;
        }
        return indexed ? index.find(last) : unindexed_version(last);
    }
    // Whether v is the version the command takes: the one asked for, else
    // the newest whole one (the newest when none is whole).
    bool chosen(const FileVersion& v) const {
        if (chosen_version) return v.number == chosen_version;
        return v.number == (v.newest_whole ? v.newest_whole : v.count);
    }
    // The run that wrote the file file_done hands over as last.
    unsigned run_done(const PartFound& last) const { return in_file ? first.run : last.run; }

    void disk(unsigned number, const DiskImage& image) override {
        (void)image;
        progress.disk = number;
        progress.tick(true);
    }
    void problem(const SetProblem& p) override {
        progress.clear();
        problems++;
        say_problem(p);
    }
    bool stop_requested() override { return stop_now.load() || output_failed; }
    // Damage found by the command itself, outside the walk.
    void own_problem(unsigned disk, const std::string& file, int64_t offset, const std::string& text) {
        problem(SetProblem{disk, file, offset, text});
    }
    // The checks every command makes of a file, whatever it does with it:
    // its path must stay inside a destination and its date must be real.
    // Returns why the path is unsafe ("" when it is not).
    std::string check_file(const PartFound& last) {
        std::string path = entry_path(last.dir, last.name);
        time_t when;
        if (!packed_to_time(last.write_date, last.write_time, &when))
            own_problem(last.disk, "", last.record_offset,
                        path + ": no real date and time (" + packed_date_text(last.write_date) + " " +
                            packed_time_text(last.write_time) + ")");
        return unsafe_entry_reason(last.dir, last.name);
    }
    // The checks every command makes of a directory: its path must stay
    // inside a destination. Returns why it does not ("" when it does).
    std::string check_directory(const DirectoryFound& d, const char* what = ": unsafe path: ") {
        std::string unsafe = unsafe_entry_reason(d.path, "");
        if (!unsafe.empty()) own_problem(d.disk, "", d.record_offset, "directory " + d.path + what + unsafe);
        return unsafe;
    }
};

int exit_status(const CommonVisitor& v, const WalkSummary& s, bool differed) {
    if (output_failed) return EXIT_DAMAGED;
    if (s.stopped || stop_now.load()) return EXIT_INTERRUPTED;
    if (v.problems) return EXIT_DAMAGED;
    if (v.not_whole || differed) return EXIT_DIFFERED;
    return EXIT_WHOLE;
}

// --- list -------------------------------------------------------------------

class Lister : public CommonVisitor {
public:
    bool json = false;
    std::vector<unsigned> disks;         // disks holding the current file's parts
    std::set<std::string> empty_listed;  // empty directories already listed
    // An empty directory waits for the next one: when that is the next
    // disk's first and repeats it with files, the directory only ended a
    // disk before its first file.
    bool pending = false;
    DirectoryFound pending_dir;

    void show_directory(const DirectoryFound& d) {
        if (!empty_listed.insert(d.path).second) return;
        std::string unsafe = unsafe_entry_reason(d.path, "");
        if (json)
            put(stdout, "{\"type\":\"directory\",\"path\":" + json_text(d.path) + ",\"disks\":[" +
                            std::to_string(d.disk) + "],\"run\":" + std::to_string(d.run) + ",\"state\":\"" +
                            (unsafe.empty() ? "whole" : "unsafe") + "\"}\n");
        else {
            char head[64];
            snprintf(head, sizeof head, "%-19s  ----  %10s  ", "", "<DIR>");
            put(stdout, head + name_shown(d.path) + "\\  disk " + std::to_string(d.disk) +
                            (unsafe.empty() ? "" : "  [unsafe path: " + unsafe + "]") + "\n");
        }
    }
    void flush_pending() {
        if (pending) show_directory(pending_dir);
        pending = false;
    }
    void directory(const DirectoryFound& d) override {
        check_directory(d);
        if (pending) {
            bool continued = d.disk == pending_dir.disk + 1 && d.path == pending_dir.path && d.file_count != 0;
            if (!continued) show_directory(pending_dir);
            pending = false;
        }
        if (d.file_count != 0 || empty_listed.count(d.path)) return;
        pending = true;
        pending_dir = d;
    }
    void part(const PartFound& p) override {
        flush_pending();
        if (p.part_number == 1) {
            disks.clear();
            version_of_part(p);
        }
        disks.push_back(p.disk);
    }
    void file_done(const PartFound& last, FileState state, const std::string& why) override {
        flush_pending();
        FileVersion v = version_done(last);
        unsigned run = run_done(last);
        if (disks.empty() || disks.back() != last.disk) disks = {last.disk};
        if (state != FileState::WHOLE) not_whole++;
        std::string path = entry_path(last.dir, last.name);
        std::string unsafe = check_file(last);
        if (!unsafe.empty()) problems++;
        std::string note = unsafe.empty() ? why : "unsafe path: " + unsafe;
        if (json) {
            std::string list;
            for (unsigned d : disks) list += (list.empty() ? "" : ",") + std::to_string(d);
            put(stdout, "{\"type\":\"file\",\"path\":" + json_text(path) +
                            ",\"size\":" + std::to_string(last.file_size) + ",\"date\":\"" +
                            packed_date_text(last.write_date) + "\",\"time\":\"" + packed_time_text(last.write_time) +
                            "\",\"attributes\":\"" + attribute_text(last.attributes) + "\",\"disks\":[" + list +
                            "],\"run\":" + std::to_string(run) + ",\"version\":" + std::to_string(v.number) +
                            ",\"versions\":" + std::to_string(v.count) + ",\"state\":\"" +
                            (unsafe.empty() ? state_name(state) : "unsafe") + "\"" +
                            (note.empty() ? "" : ",\"note\":" + json_text(note)) + "}\n");
        } else {
            std::string tag;
            if (v.count > 1)
                tag = "  version " + std::to_string(v.number) + " of " + std::to_string(v.count) + ", run " +
                      std::to_string(run);
            if (!unsafe.empty())
                tag += "  [unsafe path: " + unsafe + "]";
            else if (state == FileState::CUT_OFF)
                tag += "  [cut off: " + why + "]";
            else if (state == FileState::INCOMPLETE)
                tag += "  [incomplete: " + why + "]";
            else if (state == FileState::DAMAGED)
                tag += "  [damaged: " + why + "]";
            char head[96];
            snprintf(head, sizeof head, "%s %s  %s  %10u  ", packed_date_text(last.write_date).c_str(),
                     packed_time_text(last.write_time).c_str(), attribute_text(last.attributes).c_str(),
                     last.file_size);
            put(stdout, head + name_shown(path + "  " + disks_text(disks) + tag) + "\n");
        }
        disks.clear();
    }
};

// --- verify -----------------------------------------------------------------

class Verifier : public CommonVisitor {
public:
    CopyingSource* source = nullptr;
    int against_fd = -1;                         // the folder compared with, or -1
    std::unique_ptr<FolderChain> against_chain;  // the folders below it, as the walk moves
    unsigned differences = 0;                    // differences found
    std::vector<uint8_t> buffer, theirs;         // a chunk of the set, of the host file
    // Paths of the set, for what only the folder holds: kept only when
    // comparing with a folder, so a plain verify stays flat however big the set.
    std::set<std::string> dirs_recorded;   // directory paths of the set
    std::set<std::string> files_recorded;  // file paths of the set
    std::set<std::string> dirs_compared;   // directories whose lists were compared
    // The host file being compared with the current file, or -1.
    int host_fd = -1;
    bool host_differs = false;     // its bytes already differ
    std::vector<uint8_t> file_ea;  // the current file's stored list

    // Without an index (diskettes, read once) the copy of a path that the
    // folder should match, the newest whole one, is known only at the end:
    // what each copy finds is kept, a later copy's verdict replaces an
    // earlier one's, and the verdicts are told when the set has been read.
    struct Verdict {
        uint64_t order;                 // when the copy it belongs to ended
        bool whole;                     // that copy is whole
        std::vector<std::string> what;  // its differences
    };
    bool deferring = false;                  // verdicts wait for the end
    bool in_copy = false;                    // a copy's first part was delivered
    std::vector<std::string> copy_findings;  // the differences of that copy so far
    std::map<std::string, Verdict> verdicts;
    uint64_t copies_ended = 0;

    void differ(const std::string& text) {
        if (deferring && in_copy) {
            copy_findings.push_back(text);
            return;
        }
        progress.clear();
        differences++;
        put(stdout, name_shown(text) + "\n");
    }
    // The verdict of the copy that ends: it stands unless an earlier copy
    // was whole and this one is not.
    void copy_ended(const std::string& path, bool whole) {
        if (!in_copy) return;
        in_copy = false;
        auto it = verdicts.find(path);
        if (it != verdicts.end() && it->second.whole && !whole) return;
        verdicts[path] = Verdict{copies_ended++, whole, std::move(copy_findings)};
        copy_findings.clear();
    }
    void tell_verdicts() {
        std::vector<const Verdict*> told;
        for (const auto& [path, v] : verdicts)
            if (!v.what.empty()) told.push_back(&v);
        std::sort(told.begin(), told.end(), [](const Verdict* a, const Verdict* b) { return a->order < b->order; });
        deferring = false;
        for (const Verdict* v : told)
            for (const std::string& text : v->what) differ(text);
        verdicts.clear();
    }

    // The host file name in folder dfd to compare with, or -1. A symbolic
    // link to a regular file is what a backup reads as that file, so it is
    // followed; anything but a regular file (a FIFO, a device) is never
    // opened in a way that could wait.
    static int open_compared(int dfd, const std::string& name) {
        int fd = openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ELOOP) fd = openat(dfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(fd);
            fd = -1;
        }
        return fd;
    }

    // Names, values and order must all agree. An empty stored list means none are wanted, so any
    // that host_eas() returns for the host file then count as a difference.
    void compare_eas(int fd, const std::vector<uint8_t>& stored, const std::string& what) {
        std::vector<EaPair> want;
        std::string why;
        if (!stored.empty()) parse_ea_list(stored, &want, &why);
        std::vector<EaPair> have = host_eas(fd);
        auto same = [](const EaPair& a, const EaPair& b) { return a.name == b.name && a.value == b.value; };
        if (want.size() != have.size() || !std::equal(want.begin(), want.end(), have.begin(), same))
            differ("differs: " + what + ": extended attributes");
    }

    void directory(const DirectoryFound& d) override {
        if (against_fd >= 0) dirs_recorded.insert(d.path);
        if (!check_directory(d).empty()) return;
        if (against_fd < 0 || !dirs_compared.insert(d.path).second) return;
        std::string why;
        int fd = against_chain->open(d.path, false, &why);
        if (fd < 0) {
            differ("missing in " + std::string("the folder") + ": " + d.path + "\\ (" + why + ")");
            return;
        }
        compare_eas(fd, d.ea.bytes, d.path + "\\");
        close(fd);
    }

    void part(const PartFound& p) override {
        std::string path = entry_path(p.dir, p.name);
        if (p.part_number == 1) {
            close_host();
            in_copy = deferring;
            copy_findings.clear();
            file_ea = p.ea.bytes;
            // Older versions of a path are read and checked, but the folder
            // is compared with the version a restore would bring back.
            if (against_fd >= 0 && chosen(version_of_part(p)) && unsafe_entry_reason(p.dir, p.name).empty()) {
                std::string why;
                int dfd = against_chain->open(p.dir, false, &why);
                if (dfd >= 0) {
                    host_fd = open_compared(dfd, p.name);
                    close(dfd);
                }
                host_differs = false;
                if (host_fd < 0) differ("missing in the folder: " + path);
            }
        }
        // Every byte of the part is read, and compared when there is a host file.
        uint64_t done = 0;
        while (done < p.part_length) {
            if (stop_now.load()) return;
            uint32_t n = uint32_t(std::min<uint64_t>(CHUNK, p.part_length - done));
            buffer.resize(n);
            if (!source->read_data(p.data_offset + done, buffer.data(), n)) {
                own_problem(p.disk, "", int64_t(p.data_offset + done), path + ": data cannot be read");
                close_host();
                return;
            }
            if (host_fd >= 0 && !host_differs) {
                theirs.resize(n);
                ssize_t got = pread(host_fd, theirs.data(), n, off_t(file_position + done));
                if (got != ssize_t(n) || memcmp(theirs.data(), buffer.data(), n) != 0) {
                    host_differs = true;
                    differ("differs: " + path + ": bytes from offset " + std::to_string(file_position + done));
                }
            }
            done += n;
            progress.bytes += n;
            progress.tick();
        }
        file_position += p.part_length;
    }

    void file_done(const PartFound& last, FileState state, const std::string& why) override {
        std::string path = entry_path(last.dir, last.name);
        progress.files++;
        version_done(last);
        std::string unsafe = check_file(last);
        if (!unsafe.empty()) own_problem(last.disk, "", last.record_offset, path + ": unsafe path: " + unsafe);
        if (against_fd >= 0) files_recorded.insert(path);
        if (state != FileState::WHOLE) {
            not_whole++;
            progress.clear();
            put(stdout, name_shown("not whole: " + path + ": " + why) + "\n");
        }
        struct stat st;
        if (host_fd >= 0 && state == FileState::WHOLE && fstat(host_fd, &st) != 0) {
            differ("differs: " + path + ": it cannot be looked at: " + strerror(errno));
            close_host();
        }
        if (host_fd >= 0 && state == FileState::WHOLE) {
            if (!host_differs && uint64_t(st.st_size) != last.file_size)
                differ("differs: " + path + ": " + std::to_string(st.st_size) + " bytes, the set holds " +
                       std::to_string(last.file_size));
            // The archive bit is left out: a backup clears it on the source.
            uint16_t mask = 0x01 | 0x02 | 0x04;
            uint16_t held = host_attributes_read(HostFile{nullptr, host_fd}, st, last.name);
            if ((held & mask) != (last.attributes & mask))
                differ("differs: " + path + ": attributes " + attribute_text(held) + ", the set holds " +
                       attribute_text(last.attributes));
            const PackedTime modified = packed_time_of(st.st_mtime);
            if (modified.date != last.write_date || modified.time_of_day != last.write_time)
                differ("differs: " + path + ": modified " + packed_date_text(modified.date) + " " +
                       packed_time_text(modified.time_of_day) + ", the set holds " + packed_date_text(last.write_date) +
                       " " + packed_time_text(last.write_time));
            compare_eas(host_fd, file_ea, path);
        }
        close_host();
        copy_ended(path, state == FileState::WHOLE);
    }

    // Also sets file_position back to 0, so it has to run before the first part of a file is
    // compared. Calling it with nothing open is harmless.
    void close_host() {
        if (host_fd >= 0) close(host_fd);
        host_fd = -1;
        file_position = 0;
    }

    // Files and folders under the set's directories that the set does not hold.
    void report_extra() {
        for (const std::string& dir : dirs_recorded) {
            if (!unsafe_entry_reason(dir, "").empty()) continue;
            std::string why;
            int fd = against_chain->open(dir, false, &why);
            if (fd < 0) continue;
            std::vector<std::string> names;
            if (!folder_entry_names(fd, &names)) {
                close(fd);
                continue;
            }
            std::vector<std::string> extra;
            for (const std::string& name : names) {
                std::string path = entry_path(dir, name);
                struct stat st;
                if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                // A link to a regular file stands for that file, as in a backup.
                struct stat target;
                bool file_link =
                    S_ISLNK(st.st_mode) && fstatat(fd, name.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode);
                if ((S_ISREG(st.st_mode) || file_link) && !files_recorded.count(path)) extra.push_back(path);
                if (S_ISDIR(st.st_mode) && !dirs_recorded.count(path)) {
                    auto it = dirs_recorded.lower_bound(path + "\\");
                    if (it == dirs_recorded.end() || it->compare(0, path.size() + 1, path + "\\") != 0)
                        extra.push_back(path + "\\");
                }
            }
            close(fd);
            std::sort(extra.begin(), extra.end());
            for (const std::string& p : extra) differ("only in the folder: " + p);
        }
    }

private:
    uint64_t file_position = 0;  // offset in the file of the current part's first byte
};

// --- restore ----------------------------------------------------------------

// The prefix and suffix of the names restore writes files under until they
// are whole: ".veldar-restore-PID-RANDOM.part".
const char TEMP_PREFIX[] = ".veldar-restore-";
const char TEMP_SUFFIX[] = ".part";

// A fresh temporary name: the process and 64 random bits, so no one can
// lay a file or a link in its way beforehand.
std::string temp_name() {
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, 0) != ssize_t(sizeof r))
        r ^= uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
    char text[64];
    snprintf(text, sizeof text, "%s%ld-%016llx%s", TEMP_PREFIX, long(getpid()), (unsigned long long)r, TEMP_SUFFIX);
    return text;
}

// The process a temporary name belongs to, or 0 when name is none.
long temp_owner(const std::string& name) {
    size_t pre = sizeof TEMP_PREFIX - 1, suf = sizeof TEMP_SUFFIX - 1;
    if (name.size() <= pre + suf || name.compare(0, pre, TEMP_PREFIX) != 0 ||
        name.compare(name.size() - suf, suf, TEMP_SUFFIX) != 0)
        return 0;
    std::string middle = name.substr(pre, name.size() - pre - suf);
    size_t dash = middle.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 10 || dash + 1 == middle.size()) return 0;
    long pid = 0;
    for (size_t i = 0; i < dash; i++) {
        if (middle[i] < '0' || middle[i] > '9') return 0;
        pid = pid * 10 + (middle[i] - '0');
    }
    for (size_t i = dash + 1; i < middle.size(); i++)
        if (!isxdigit(static_cast<unsigned char>(middle[i]))) return 0;
    return pid;
}

// Whether the process pid still runs (so its temporary files are its own).
bool process_runs(long pid) {
    return pid == long(getpid()) || kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// Whether an unnamed file can be made and later linked in by its
// descriptor's name in /proc.
bool unnamed_files_usable() {
    static int usable = -1;
    if (usable < 0) usable = access("/proc/self/fd", X_OK) == 0;
    return usable == 1;
}

class Restorer : public CommonVisitor {
public:
    CopyingSource* source = nullptr;
    const Options* options = nullptr;
    int root_fd = -1;                    // the destination folder
    std::unique_ptr<FolderChain> chain;  // the folders below it, as the walk moves
    bool root_made = false;              // this run made it
    unsigned skipped = 0;                // files not restored though selected
    unsigned restored = 0;               // files restored
    std::set<std::string> dirs_done;     // folders made and given their lists
    std::set<std::string> swept;         // folders searched for what a killed run left
    std::vector<bool> only_matched;      // each --only pattern matched something
    std::vector<uint8_t> buffer;
    // Where files were restored by this run, by path hash, for a set whose
    // versions could not be counted beforehand (diskettes): a later
    // version replaces the earlier one this run wrote, and nothing else.
    std::map<uint64_t, std::pair<dev_t, ino_t>> written_here;
    std::set<dev_t> no_xattrs;        // file systems that keep no extended attributes (warned once each)
    unsigned attributes_dropped = 0;  // files and folders restored without their attributes

    // The file being written.
    bool writing = false;
    bool replacing = false;  // it replaces a file this run wrote
    int dir_fd = -1, fd = -1;
    std::string temp;          // its temporary name; "" for an unnamed file
    std::string writing_path;  // its path in the set
    std::string target;        // the name it gets in its folder
    std::vector<uint8_t> file_ea;

    void skip(const std::string& path, const std::string& why) {
        progress.clear();
        skipped++;
        put(stderr, name_shown("veldar-restore: not restored: " + path + ": " + why) + "\n");
    }

    void say(const std::string& text) {
        progress.clear();
        put(stderr, name_shown("veldar-restore: " + text) + "\n");
    }

    bool selected(const std::string& path) {
        if (options->only.empty()) return true;
        bool any = false;
        for (size_t i = 0; i < options->only.size(); i++)
            if (path_selected({options->only[i]}, path)) {
                only_matched[i] = true;
                any = true;
            }
        return any;
    }

    // Removes what a restore killed earlier left in the folder dir at fd:
    // files under the temporary names of a process that no longer runs.
    void sweep(int folder_fd, const std::string& dir) {
        if (!swept.insert(dir).second) return;
        std::vector<std::string> names, left;
        if (!folder_entry_names(folder_fd, &names)) return;
        for (const std::string& name : names) {
            long pid = temp_owner(name);
            struct stat st;
            if (pid > 0 && !process_runs(pid) && fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode))
                left.push_back(name);
        }
        for (const std::string& name : left)
            if (unlinkat(folder_fd, name.c_str(), 0) == 0)
                say("removed " + entry_path(dir, name) + ", left behind by a restore that was killed");
    }

    // Notes that a file system keeps no extended attributes; warns once.
    void note_no_xattrs(int on_fd, const std::string& where) {
        attributes_dropped++;
        struct stat st;
        if (fstat(on_fd, &st) != 0 || !no_xattrs.insert(st.st_dev).second) return;
        say("warning: the file system of " + (where.empty() ? options->destination : where) +
            " keeps no extended attributes: files and folders on it are restored without their hidden, system "
            "and archive bits, extended attributes and ACLs");
    }

    void directory(const DirectoryFound& d) override {
        if (!check_directory(d, " refused: ").empty()) return;
        if (!selected(d.path)) return;
        if (!dirs_done.insert(d.path).second) return;
        std::string why;
        bool made = false;
        int f = chain->open(d.path, true, &why, &made);
        if (f < 0) {
            skip(d.path + "\\", why);
            return;
        }
        sweep(f, d.path);
        // A folder that was there already keeps its mode, attributes and
        // ACL; a new one has the mode the umask gives and, unless the set
        // holds an ACL for it, what its parent's default ACL passes on.
        if (made || (d.path.empty() && root_made)) {
            std::vector<EaPair> pairs;
            if (!d.ea.bytes.empty()) parse_ea_list(d.ea.bytes, &pairs, &why);
            bool acl = std::any_of(pairs.begin(), pairs.end(), [](const EaPair& p) { return ea_is_acl(p.name); });
            bool unsupported = false;
            if (!apply_eas(f, pairs, false, true, &why, &unsupported) ||
                (acl && !apply_eas(f, pairs, true, true, &why, &unsupported)))
                skip(d.path + "\\", why);
            else if (unsupported)
                note_no_xattrs(f, d.path);
        }
        close(f);
    }

    void part(const PartFound& p) override {
        std::string path = entry_path(p.dir, p.name);
        if (p.part_number == 1) {
            abandon();
            FileVersion v = version_of_part(p);
            if (!selected(path) || !(options->all_versions || chosen(v))) return;
            // With every version asked for, the one a plain restore takes
            // keeps the name and the others go beside it as NAME.~N~.
            target = options->all_versions && !chosen(v) ? p.name + ".~" + std::to_string(v.number) + "~" : p.name;
            std::string unsafe = unsafe_entry_reason(p.dir, p.name);
            if (!unsafe.empty()) {
                own_problem(p.disk, "", p.record_offset, path + " refused: " + unsafe);
                return;
            }
            std::string why;
            dir_fd = folder(p.dir, &why);
            if (dir_fd < 0) {
                skip(path, why);
                return;
            }
            struct stat st;
            replacing = false;
            if (!options->overwrite && fstatat(dir_fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                auto here = written_here.find(path_key(path));
                replacing = !indexed && here != written_here.end() && here->second.first == st.st_dev &&
                            here->second.second == st.st_ino;
                if (!replacing) {
                    skip(path, "it exists (--overwrite replaces it)");
                    dir_fd = -1;
                    return;
                }
            }
            fd = open_temp(dir_fd, &temp);
            if (fd < 0) {
                skip(path, std::string("cannot be created: ") + strerror(errno));
                dir_fd = -1;
                return;
            }
            partial_dir_fd = dir_fd;
            partial_name = temp;
            partial_path = path;
            writing = true;
            writing_path = path;
            file_ea = p.ea.bytes;
        }
        if (!writing) return;
        uint64_t done = 0;
        while (done < p.part_length) {
            if (stop_requested()) return;
            uint32_t n = uint32_t(std::min<uint64_t>(uint64_t(CHUNK) * 16, p.part_length - done));
            int copied = source->copy_data(p.data_offset + done, n, fd);
            if (copied == 0) {
                n = std::min<uint32_t>(n, CHUNK);
                buffer.resize(n);
                if (!source->read_data(p.data_offset + done, buffer.data(), n))
                    copied = -1;
                else
                    copied = write_all(buffer.data(), n) ? 1 : -2;
            }
            if (copied == -1) {
                own_problem(p.disk, "", int64_t(p.data_offset + done), path + ": data cannot be read");
                abandon();
                return;
            }
            if (copied == -2) {
                skip(path, std::string("cannot be written: ") + strerror(errno));
                abandon();
                return;
            }
            done += n;
            progress.bytes += n;
            progress.tick();
        }
    }

    static uint64_t path_key(const std::string& path) {
        uint64_t h = 14695981039346656037ull;
        for (unsigned char c : path) h = (h ^ c) * 1099511628211ull;
        return h;
    }

    // A file to write in folder dir: unnamed where the file system can
    // make one (it has no name to find until it is whole, and vanishes
    // when the run dies), else under a fresh random name made only where
    // no name is. *name gets that name, "" for an unnamed file.
    static int open_temp(int dir, std::string* name) {
        name->clear();
        if (unnamed_files_usable()) {
            int f = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            if (f >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return f;
        }
        for (int attempt = 0; attempt < 16; attempt++) {
            *name = temp_name();
            int f = openat(dir, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (f >= 0 || errno != EEXIST) return f;
        }
        return -1;
    }

    // Gives the whole file its name: without replace only where no file of
    // that name is. 0, or the errno of the failure.
    int put_in_place(const std::string& name, bool replace) {
        if (!temp.empty()) {
            int r = replace ? renameat(dir_fd, temp.c_str(), dir_fd, name.c_str())
                            : renameat2(dir_fd, temp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE);
            return r == 0 ? 0 : errno;
        }
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (!replace) return linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
        // Replacing: a name of its own first, then over the old file in one step.
        for (int attempt = 0; attempt < 16; attempt++) {
            temp = temp_name();
            if (linkat(AT_FDCWD, self.c_str(), dir_fd, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                int e = errno;
                temp.clear();
                if (e == EEXIST) continue;
                return e;
            }
            partial_name = temp;
            if (renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) == 0) {
                temp.clear();
                partial_name.clear();
                return 0;
            }
            return errno;
        }
        return EEXIST;
    }

    // write() may take fewer bytes than asked, so the rest is tried again from where it stopped,
    // and a call interrupted by a signal is repeated.
    bool write_all(const uint8_t* p, size_t n) {
        while (n) {
            ssize_t w = write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }

    void file_done(const PartFound& last, FileState state, const std::string& why) override {
        std::string path = entry_path(last.dir, last.name);
        progress.files++;
        FileVersion v = version_done(last);
        check_file(last);
        if (stop_requested()) {
            // A file the run was stopped inside never gets its name.
            if (writing) {
                abandon();
                skip(path, "the run was stopped while it was written");
            }
            return;
        }
        bool wanted = selected(path);
        if (state != FileState::WHOLE) {
            abandon();
            // An older version that is not whole is superseded; the chosen
            // one, or one newer than every whole version, is reported.
            if (wanted && (options->all_versions || chosen(v) || v.number > v.newest_whole)) {
                not_whole++;
                skip(path,
                     (v.count > 1 ? "version " + std::to_string(v.number) + " of " + std::to_string(v.count) + ": "
                                  : std::string()) +
                         why);
            }
            return;
        }
        if (!writing) return;
        std::string fail;
        std::vector<EaPair> pairs;
        if (!file_ea.empty()) parse_ea_list(file_ea, &pairs, &fail);
        fail.clear();
        mode_t mode = file_mode;
        if (last.attributes & 0x01) mode &= ~mode_t(0222);
        time_t when = 0;
        bool timed = packed_to_time(last.write_date, last.write_time, &when);
        struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
        bool unsupported = false;
        // Each step that fails leaves its reason in fail, so its branch is empty; the first one stops the rest.
        // NOLINTBEGIN(bugprone-branch-clone)
        if (!apply_eas(fd, pairs, false, false, &fail, &unsupported) ||
            !apply_dos_attributes(fd, last.attributes, &fail, &unsupported)) {
        } else if (fchmod(fd, mode) != 0) {
            fail = std::string("its mode cannot be set: ") + strerror(errno);
        } else if ((cached_default_acl || !pairs.empty()) && !apply_eas(fd, pairs, true, false, &fail, &unsupported)) {
        } else if (timed && futimens(fd, times) != 0) {
            fail = std::string("its time cannot be set: ") + strerror(errno);
        } else if (!temp.empty() && close_file() != 0) {
            fail = std::string("cannot be written: ") + strerror(errno);
        } else if (int e = put_in_place(target, options->overwrite || replacing)) {
            fail = e == EEXIST ? "it exists (--overwrite replaces it)"
                               : std::string("cannot be put in place: ") + strerror(e);
        } else if (fd >= 0 && close_file() != 0) {
            // The file has its name already: a close that fails takes it away again.
            fail = std::string("cannot be written: ") + strerror(errno);
            unlinkat(dir_fd, target.c_str(), 0);
        }
        // NOLINTEND(bugprone-branch-clone)
        if (!fail.empty()) {
            abandon();
            skip(path, fail);
            return;
        }
        if (unsupported) note_no_xattrs(dir_fd, last.dir);
        if (!timed) say(path + ": no real date and time in the set; its modification time is left as it is");
        if (!replacing) restored++;
        if (!indexed) {
            struct stat st;
            if (fstatat(dir_fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                written_here[path_key(path)] = {st.st_dev, st.st_ino};
        }
        partial_name.clear();
        partial_path.clear();
        partial_dir_fd = -1;
        dir_fd = -1;
        writing = false;
    }

    int close_file() {
        int r = close(fd);
        fd = -1;
        return r;
    }

    // Drops the file being written: it never appears under its own name.
    void abandon() {
        if (fd >= 0) close(fd);
        fd = -1;
        if (writing) discard_partial_file();
        temp.clear();
        dir_fd = -1;
        writing = false;
    }

    // The folder dir below the destination, made when missing; the last one
    // stays open, since a set holds a directory's files one after another.
    int folder(const std::string& dir, std::string* why) {
        if (cached_fd >= 0 && cached_dir == dir) return cached_fd;
        if (cached_fd >= 0) close(cached_fd);
        cached_fd = chain->open(dir, true, why);
        cached_dir = dir;
        cached_default_acl = cached_fd >= 0 && fgetxattr(cached_fd, "system.posix_acl_default", nullptr, 0) > 0;
        if (cached_fd >= 0) sweep(cached_fd, dir);
        return cached_fd;
    }

    void close_folder() {
        if (cached_fd >= 0) close(cached_fd);
        cached_fd = -1;
    }

    int cached_fd = -1;               // the folder last used
    std::string cached_dir;           // its path in the set
    bool cached_default_acl = false;  // it has a default ACL, which new files inherit
    mode_t file_mode = 0;             // mode of a restored file that is not read-only
};

// Whether the folder path, or the one it would be made in, is or lies
// inside folder (both host paths). Resolved through links as the host
// resolves them.
bool lies_inside(const std::string& path, const std::string& folder) {
    char* f = realpath(folder.c_str(), nullptr);
    if (!f) return false;
    std::string inner = f;
    free(f);
    // A destination still to be made is judged by the folder it goes in.
    std::string p = path.empty() ? "." : path;
    char* r;
    while (!(r = realpath(p.c_str(), nullptr))) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        size_t slash = p.rfind('/');
        p = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    }
    std::string outer = r;
    free(r);
    return outer == inner || (outer.size() > inner.size() && outer.compare(0, inner.size(), inner) == 0 &&
                              (inner == "/" || outer[inner.size()] == '/'));
}

// Whether folder holds the files of a disk (CONTROL.nnn, VELDAR.nnn) side
// by side, as the folders of a set's disks do.
bool holds_disks(const std::string& folder) {
    std::vector<std::string> names;
    if (!folder_entry_names(folder, &names)) return false;
    bool found = false;
    for (const std::string& name : names) {
        bool data = name.size() == 10 && strncasecmp(name.c_str(), "VELDAR.", 7) == 0 &&
                    control_file_number("CONTROL." + name.substr(7)) != 0;
        if (control_file_number(name) || data) found = true;
    }
    return found;
}

}  // namespace

void discard_partial_file() {
    if (partial_dir_fd >= 0 && !partial_name.empty()) unlinkat(partial_dir_fd, partial_name.c_str(), 0);
    partial_name.clear();
    partial_dir_fd = -1;
    partial_path.clear();
}

std::string partial_file_path() {
    return partial_path;
}

bool output_has_failed() {
    if (fflush(stdout) != 0 || ferror(stdout)) note_failed_output(stdout, errno);
    if (fflush(stderr) != 0 || ferror(stderr)) note_failed_output(stderr, errno);
    return output_failed;
}

void put_text(FILE* stream, const std::string& text) {
    put(stream, text);
}

// Patterns may use either slash; those at the start are dropped, and those at the end too.
// "/docs/" becomes "docs" and so selects everything in that folder. An empty list selects nothing
// here, so callers test for that first.
bool path_selected(const std::vector<std::string>& patterns, const std::string& path) {
    for (std::string p : patterns) {
        std::replace(p.begin(), p.end(), '/', '\\');
        while (!p.empty() && p[0] == '\\') p.erase(0, 1);
        while (p.size() > 1 && p.back() == '\\') p.pop_back();
        // The path itself, or one of the folders it lies in.
        for (size_t end = 0;; end++) {
            // Tries longer and longer prefixes: "DOCS\OLD\A.TXT" is tested as "DOCS", "DOCS\OLD"
            // and then whole.
            end = path.find('\\', end);
            std::string prefix = end == std::string::npos ? path : path.substr(0, end);
            if (glob_match(p.c_str(), prefix.c_str())) return true;
            if (end == std::string::npos) break;
        }
    }
    return false;
}

int list_set(CopyingSource& source, const Options& options) {
    Lister v;
    v.json = options.json;
    v.progress.on = false;
    v.build_index(source);
    WalkSummary s = walk_set(source, v);
    v.flush_pending();
    output_has_failed();
    return exit_status(v, s, false);
}

int verify_set(CopyingSource& source, const Options& options) {
    Verifier v;
    v.source = &source;
    source.before_prompt = [&v] { v.progress.clear(); };
    if (!options.against.empty()) {
        v.against_fd = open(options.against.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (v.against_fd < 0) {
            put(stderr, name_shown("veldar-restore: " + options.against + ": " + strerror(errno)) + "\n");
            return EXIT_DAMAGED;
        }
        v.against_chain = std::make_unique<FolderChain>(v.against_fd);
    }
    v.build_index(source);
    v.deferring = v.against_fd >= 0 && !v.indexed;
    WalkSummary s = walk_set(source, v);
    v.close_host();
    v.tell_verdicts();
    if (v.against_fd >= 0 && !s.stopped && !v.stop_requested()) v.report_extra();
    v.progress.clear();
    v.against_chain.reset();
    if (v.against_fd >= 0) close(v.against_fd);
    int status = exit_status(v, s, v.differences > 0);
    if (status == EXIT_WHOLE)
        put(stdout, "The set is whole" + std::string(options.against.empty() ? "" : " and matches the folder") + ": " +
                        std::to_string(v.progress.files) + " files.\n");
    if (output_has_failed()) return EXIT_DAMAGED;
    return status;
}

int restore_set(CopyingSource& source, const Options& options) {
    Restorer v;
    v.source = &source;
    v.options = &options;
    v.chosen_version = options.version;
    if (options.all_versions && !source.rewalkable()) {
        put(stderr,
            "veldar-restore: --all-versions needs the versions counted beforehand, which diskettes would have "
            "to be inserted twice for; restore from copies of the diskettes' folders instead\n");
        return EXIT_DAMAGED;
    }
    v.only_matched.assign(options.only.size(), false);
    source.before_prompt = [&v] { v.progress.clear(); };
    // The set must stay as it is: nothing is written among its own disks,
    // and a folder of disks named last by mistake is not a destination.
    std::string among;
    for (const std::string& folder : source.set_folders())
        if (among.empty() && lies_inside(options.destination, folder))
            among = "is or lies inside " + folder + ", which holds disks of the set";
    if (among.empty() && holds_disks(options.destination)) among = "holds disks of a set (CONTROL.nnn, VELDAR.nnn)";
    if (!among.empty()) {
        put(stderr, name_shown("veldar-restore: the destination " + options.destination + " " + among +
                               "; nothing is written there (the destination comes last: restore SET... DIR)") +
                        "\n");
        return EXIT_DAMAGED;
    }
    v.root_made = mkdir(options.destination.c_str(), 0777) == 0;  // the destination may be new; its parents must exist
    v.root_fd = open(options.destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (v.root_fd < 0 && errno == ELOOP)  // a link the user named as the destination is the user's choice
        v.root_fd = open(options.destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (v.root_fd < 0) {
        put(stderr, name_shown("veldar-restore: " + options.destination + ": " + strerror(errno)) + "\n");
        return EXIT_DAMAGED;
    }
    v.chain = std::make_unique<FolderChain>(v.root_fd);
    mode_t mask = umask(0);
    umask(mask);
    v.file_mode = 0666 & ~mask;
    v.build_index(source);
    WalkSummary s = walk_set(source, v);
    v.abandon();
    v.close_folder();
    v.chain.reset();
    v.progress.clear();
    close(v.root_fd);
    if (output_has_failed()) return EXIT_DAMAGED;
    if (s.stopped || stop_now.load()) {
        put(stderr, "veldar-restore: stopped; " + std::to_string(v.restored) + " files restored" +
                        (v.skipped ? ", " + std::to_string(v.skipped) + " not restored" : "") + ".\n");
        return output_has_failed() ? EXIT_DAMAGED : EXIT_INTERRUPTED;
    }
    bool unmatched = false;
    for (size_t i = 0; i < options.only.size(); i++)
        if (!v.only_matched[i]) {
            unmatched = true;
            put(stderr,
                name_shown("veldar-restore: --only " + options.only[i] + ": nothing in the set matches it") + "\n");
        }
    if (v.chosen_version && v.restored == 0 && !v.skipped)
        put(stderr, "veldar-restore: --version " + std::to_string(v.chosen_version) +
                        ": no file of the set has that many versions\n");
    put(stderr,
        "veldar-restore: " + std::to_string(v.restored) + " files restored" +
            (v.skipped ? ", " + std::to_string(v.skipped) + " not restored" : "") +
            (v.attributes_dropped ? ", " + std::to_string(v.attributes_dropped) + " without their attributes" : "") +
            ".\n");
    int status = exit_status(
        v, s, v.skipped > 0 || unmatched || v.attributes_dropped > 0 || (v.chosen_version && v.restored == 0));
    return output_has_failed() ? EXIT_DAMAGED : status;
}
