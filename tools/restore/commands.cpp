// list, verify and restore: what each does with the walk of a set.
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "host_files.h"

std::atomic<bool> stop_now{false};

namespace {

constexpr uint32_t CHUNK = 1u << 20;  // bytes read from a set at a time

// The file restore is writing under a temporary name.
int partial_dir_fd = -1;
std::string partial_name;

std::string entry_path(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "\\" + name;
}

std::string attribute_text(uint16_t bits) {
    std::string t = "----";
    if (bits & 0x01) t[0] = 'R';
    if (bits & 0x02) t[1] = 'H';
    if (bits & 0x04) t[2] = 'S';
    if (bits & 0x20) t[3] = 'A';
    return t;
}

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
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
    return "damaged";
}

std::string disks_text(const std::vector<unsigned>& disks) {
    if (disks.empty()) return "";
    if (disks.size() == 1) return "disk " + std::to_string(disks[0]);
    return "disks " + std::to_string(disks.front()) + "-" + std::to_string(disks.back());
}

bool glob_match(const char* p, const char* t) {
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    // Iterative matching with one star to fall back to, per component.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*t) {
        if (*p == '*') {
            star = p++;
            resume = t;
        } else if (*p && *p != '\\' && *t != '\\' && (*p == '?' || up(*p) == up(*t))) {
            p++;
            t++;
        } else if (*p == '\\' && *t == '\\') {
            p++;
            t++;
            star = nullptr;
        } else if (star && *resume != '\\') {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') p++;
    return *p == 0;
}

// Says one problem of the set on standard error.
void say_problem(const SetProblem& p) {
    std::string where;
    if (p.disk) where += "disk " + std::to_string(p.disk);
    if (!p.file.empty()) where += (where.empty() ? "" : ", ") + p.file;
    if (p.offset >= 0) where += (where.empty() ? "" : ", ") + std::string("offset ") + std::to_string(p.offset);
    fprintf(stderr, "veldar-restore: %s%s%s\n", where.c_str(), where.empty() ? "" : ": ", p.text.c_str());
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
        fputs(line, stderr);
        shown = true;
    }
    void clear() {
        if (shown) fputs("\r\033[K", stderr);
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
    bool stop_requested() override { return stop_now.load(); }
    // Damage found by the command itself, outside the walk.
    void own_problem(unsigned disk, const std::string& file, int64_t offset, const std::string& text) {
        problem(SetProblem{disk, file, offset, text});
    }
};

// Counts the files and bytes of a set without reading its data, for the
// totals of the progress line.
class Counter : public SetVisitor {
public:
    uint64_t files = 0, bytes = 0;
    void directory(const DirectoryFound&) override {}
    void part(const PartFound& p) override { bytes += p.part_length; }
    void file_done(const PartFound&, FileState, const std::string&) override { files++; }
    void problem(const SetProblem&) override {}
    bool stop_requested() override { return stop_now.load(); }
};

void count_totals(CopyingSource& source, Progress& progress, bool can_rewalk) {
    if (!progress.on || !can_rewalk) return;
    Counter c;
    walk_set(source, c);
    progress.files_total = c.files;
    progress.bytes_total = c.bytes;
}

int exit_status(const CommonVisitor& v, const WalkSummary& s, bool differed) {
    if (s.stopped || stop_now.load()) return EXIT_INTERRUPTED;
    if (v.problems) return EXIT_DAMAGED;
    if (v.not_whole || differed) return EXIT_DIFFERED;
    return EXIT_WHOLE;
}

// Host folder sources can be walked twice cheaply; a drive may mean diskettes.
bool rewalkable(const CopyingSource& source) {
    return source.describe().size() != 2 || source.describe()[1] != ':';
}

// --- list -------------------------------------------------------------------

class Lister : public CommonVisitor {
public:
    bool json = false;
    std::vector<unsigned> disks;         // disks holding the current file's parts
    std::set<std::string> empty_listed;  // empty directories already listed

    void directory(const DirectoryFound& d) override {
        if (d.file_count != 0 || !empty_listed.insert(d.path).second) return;
        std::string unsafe = unsafe_entry_reason(d.path, "");
        if (json)
            printf("{\"type\":\"directory\",\"path\":%s,\"disks\":[%u],\"state\":\"%s\"}\n", json_text(d.path).c_str(),
                   d.disk, unsafe.empty() ? "whole" : "unsafe");
        else
            printf("%-19s  ----  %10s  %s\\  disk %u%s\n", "", "<DIR>", d.path.c_str(), d.disk,
                   unsafe.empty() ? "" : ("  [unsafe path: " + unsafe + "]").c_str());
    }
    void part(const PartFound& p) override {
        if (p.part_number == 1) disks.clear();
        disks.push_back(p.disk);
    }
    void file_done(const PartFound& last, FileState state, const std::string& why) override {
        if (disks.empty() || disks.back() != last.disk) disks = {last.disk};
        if (state != FileState::WHOLE) not_whole++;
        std::string path = entry_path(last.dir, last.name);
        std::string unsafe = unsafe_entry_reason(last.dir, last.name);
        if (!unsafe.empty()) problems++;
        std::string note = unsafe.empty() ? why : "unsafe path: " + unsafe;
        if (json) {
            std::string list;
            for (unsigned d : disks) list += (list.empty() ? "" : ",") + std::to_string(d);
            printf(
                "{\"type\":\"file\",\"path\":%s,\"size\":%u,\"date\":\"%s\",\"time\":\"%s\",\"attributes\":\"%s\","
                "\"disks\":[%s],\"state\":\"%s\"%s}\n",
                json_text(path).c_str(), last.file_size, date_text(last.write_date).c_str(),
                time_text(last.write_time).c_str(), attribute_text(last.attributes).c_str(), list.c_str(),
                unsafe.empty() ? state_name(state) : "unsafe",
                note.empty() ? "" : (",\"note\":" + json_text(note)).c_str());
        } else {
            std::string tag;
            if (!unsafe.empty())
                tag = "  [unsafe path: " + unsafe + "]";
            else if (state == FileState::CUT_OFF)
                tag = "  [cut off: " + why + "]";
            else if (state == FileState::INCOMPLETE)
                tag = "  [incomplete: " + why + "]";
            else if (state == FileState::DAMAGED)
                tag = "  [damaged: " + why + "]";
            printf("%s %s  %s  %10u  %s  %s%s\n", date_text(last.write_date).c_str(),
                   time_text(last.write_time).c_str(), attribute_text(last.attributes).c_str(), last.file_size,
                   path.c_str(), disks_text(disks).c_str(), tag.c_str());
        }
        disks.clear();
    }
};

// --- verify -----------------------------------------------------------------

class Verifier : public CommonVisitor {
public:
    CopyingSource* source = nullptr;
    int against_fd = -1;                  // the folder compared with, or -1
    unsigned differences = 0;             // differences found
    std::vector<uint8_t> buffer, theirs;  // a chunk of the set, of the host file
    // Paths of the set, for what only the folder holds: kept only when
    // comparing with a folder, so a plain verify stays flat however big the set.
    std::set<std::string> dirs_recorded;   // directory paths of the set
    std::set<std::string> files_recorded;  // file paths of the set
    std::set<std::string> dirs_compared;   // directories whose lists were compared
    // The host file being compared with the current file, or -1.
    int host_fd = -1;
    bool host_differs = false;     // its bytes already differ
    std::vector<uint8_t> file_ea;  // the current file's stored list

    void differ(const std::string& text) {
        progress.clear();
        differences++;
        printf("%s\n", text.c_str());
    }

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
        std::string unsafe = unsafe_entry_reason(d.path, "");
        if (!unsafe.empty()) {
            own_problem(d.disk, "", d.record_offset, "directory " + d.path + ": unsafe path: " + unsafe);
            return;
        }
        if (against_fd < 0 || !dirs_compared.insert(d.path).second) return;
        std::string why;
        int fd = open_folder_below(against_fd, d.path, false, &why);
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
            file_ea = p.ea.bytes;
            if (against_fd >= 0 && unsafe_entry_reason(p.dir, p.name).empty()) {
                std::string why;
                int dfd = open_folder_below(against_fd, p.dir, false, &why);
                if (dfd >= 0) {
                    host_fd = openat(dfd, p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                    close(dfd);
                }
                struct stat st;
                if (host_fd >= 0 && (fstat(host_fd, &st) != 0 || !S_ISREG(st.st_mode))) close_host();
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
        std::string unsafe = unsafe_entry_reason(last.dir, last.name);
        if (!unsafe.empty()) own_problem(last.disk, "", last.record_offset, path + ": unsafe path: " + unsafe);
        time_t when;
        if (!packed_to_time(last.write_date, last.write_time, &when))
            own_problem(last.disk, "", last.record_offset, path + ": no real date and time");
        if (against_fd >= 0) files_recorded.insert(path);
        if (state != FileState::WHOLE) {
            not_whole++;
            progress.clear();
            printf("not whole: %s: %s\n", path.c_str(), why.c_str());
        }
        if (host_fd >= 0 && state == FileState::WHOLE) {
            struct stat st;
            fstat(host_fd, &st);
            if (!host_differs && uint64_t(st.st_size) != last.file_size)
                differ("differs: " + path + ": " + std::to_string(st.st_size) + " bytes, the set holds " +
                       std::to_string(last.file_size));
            // The archive bit is left out: a backup clears it on the source.
            uint16_t mask = 0x01 | 0x02 | 0x04;
            if ((host_attributes(host_fd, last.name) & mask) != (last.attributes & mask))
                differ("differs: " + path + ": attributes " + attribute_text(host_attributes(host_fd, last.name)) +
                       ", the set holds " + attribute_text(last.attributes));
            uint16_t date, time;
            time_to_packed(st.st_mtime, &date, &time);
            if (date != last.write_date || time != last.write_time)
                differ("differs: " + path + ": modified " + date_text(date) + " " + time_text(time) +
                       ", the set holds " + date_text(last.write_date) + " " + time_text(last.write_time));
            compare_eas(host_fd, file_ea, path);
        }
        close_host();
    }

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
            int fd = open_folder_below(against_fd, dir, false, &why);
            if (fd < 0) continue;
            DIR* d = fdopendir(fd);
            if (!d) {
                close(fd);
                continue;
            }
            std::vector<std::string> extra;
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                std::string path = entry_path(dir, name);
                struct stat st;
                if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISREG(st.st_mode) && !files_recorded.count(path)) extra.push_back(path);
                if (S_ISDIR(st.st_mode) && !dirs_recorded.count(path)) {
                    auto it = dirs_recorded.lower_bound(path + "\\");
                    if (it == dirs_recorded.end() || it->compare(0, path.size() + 1, path + "\\") != 0)
                        extra.push_back(path + "\\");
                }
            }
            closedir(d);
            std::sort(extra.begin(), extra.end());
            for (const std::string& p : extra) differ("only in the folder: " + p);
        }
    }

private:
    uint64_t file_position = 0;  // offset in the file of the current part's first byte
};

// --- restore ----------------------------------------------------------------

class Restorer : public CommonVisitor {
public:
    CopyingSource* source = nullptr;
    const Options* options = nullptr;
    int root_fd = -1;                 // the destination folder
    unsigned skipped = 0;             // files not restored though selected
    unsigned restored = 0;            // files restored
    std::set<std::string> dirs_done;  // folders made and given their lists
    std::vector<bool> only_matched;   // for each --only pattern: something of the set matched it
    std::vector<uint8_t> buffer;

    // The file being written.
    bool writing = false;
    int dir_fd = -1, fd = -1;
    std::string temp;
    std::vector<uint8_t> file_ea;

    void skip(const std::string& path, const std::string& why) {
        progress.clear();
        skipped++;
        fprintf(stderr, "veldar-restore: not restored: %s: %s\n", path.c_str(), why.c_str());
    }

    void directory(const DirectoryFound& d) override {
        std::string unsafe = unsafe_entry_reason(d.path, "");
        if (!unsafe.empty()) {
            own_problem(d.disk, "", d.record_offset, "directory " + d.path + " refused: " + unsafe);
            return;
        }
        if (!options->only.empty() && !path_selected(options->only, d.path, &only_matched)) return;
        if (!dirs_done.insert(d.path).second) return;
        std::string why;
        int f = open_folder_below(root_fd, d.path, true, &why);
        if (f < 0) {
            skip(d.path + "\\", why);
            return;
        }
        std::vector<EaPair> pairs;
        if (!d.ea.bytes.empty()) parse_ea_list(d.ea.bytes, &pairs, &why);
        if (!apply_eas(f, pairs, false, true, &why) || !apply_eas(f, pairs, true, true, &why)) skip(d.path + "\\", why);
        close(f);
    }

    void part(const PartFound& p) override {
        std::string path = entry_path(p.dir, p.name);
        if (p.part_number == 1) {
            abandon();
            if (!options->only.empty() && !path_selected(options->only, path, &only_matched)) return;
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
            if (!options->overwrite && fstatat(dir_fd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                skip(path, "it exists (--overwrite replaces it)");
                dir_fd = -1;
                return;
            }
            static unsigned serial;
            temp = ".veldar-restore-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".part";
            fd = openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                skip(path, strerror(errno));
                dir_fd = -1;
                return;
            }
            partial_dir_fd = dir_fd;
            partial_name = temp;
            writing = true;
            file_ea = p.ea.bytes;
        }
        if (!writing) return;
        uint64_t done = 0;
        while (done < p.part_length) {
            if (stop_now.load()) return;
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
        bool selected = options->only.empty() || path_selected(options->only, path);
        if (state != FileState::WHOLE) {
            abandon();
            if (selected) {
                not_whole++;
                skip(path, why);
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
        // Each step that fails leaves its reason in fail, so its branch is empty; the first one stops the rest.
        // NOLINTNEXTLINE(bugprone-branch-clone)
        if (!apply_eas(fd, pairs, false, false, &fail) || !apply_dos_attributes(fd, last.attributes, &fail)) {
        } else if (fchmod(fd, mode) != 0) {
            fail = std::string("its mode cannot be set: ") + strerror(errno);
        } else if ((cached_default_acl || !pairs.empty()) && !apply_eas(fd, pairs, true, false, &fail)) {
        } else if (timed && futimens(fd, times) != 0) {
            fail = std::string("its time cannot be set: ") + strerror(errno);
        } else if (close(fd) != 0) {
            fd = -1;
            fail = std::string("cannot be written: ") + strerror(errno);
        } else {
            fd = -1;
            int r = options->overwrite ? renameat(dir_fd, temp.c_str(), dir_fd, last.name.c_str())
                                       : renameat2(dir_fd, temp.c_str(), dir_fd, last.name.c_str(), RENAME_NOREPLACE);
            if (r != 0)
                fail = errno == EEXIST ? "it exists (--overwrite replaces it)"
                                       : std::string("cannot be put in place: ") + strerror(errno);
        }
        if (!fail.empty()) {
            abandon();
            skip(path, fail);
            return;
        }
        if (!timed) own_problem(last.disk, "", last.record_offset, path + ": no real date and time; left at now");
        restored++;
        partial_name.clear();
        partial_dir_fd = -1;
        dir_fd = -1;
        writing = false;
    }

    // Drops the file being written: it never appears under its own name.
    void abandon() {
        if (fd >= 0) close(fd);
        fd = -1;
        if (writing) discard_partial_file();
        dir_fd = -1;
        writing = false;
    }

    // The folder dir below the destination, made when missing; the last one
    // stays open, since a set holds a directory's files one after another.
    int folder(const std::string& dir, std::string* why) {
        if (cached_fd >= 0 && cached_dir == dir) return cached_fd;
        if (cached_fd >= 0) close(cached_fd);
        cached_fd = open_folder_below(root_fd, dir, true, why);
        cached_dir = dir;
        cached_default_acl = cached_fd >= 0 && fgetxattr(cached_fd, "system.posix_acl_default", nullptr, 0) > 0;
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

}  // namespace

void discard_partial_file() {
    if (partial_dir_fd >= 0 && !partial_name.empty()) unlinkat(partial_dir_fd, partial_name.c_str(), 0);
    partial_name.clear();
    partial_dir_fd = -1;
}

bool path_selected(const std::vector<std::string>& patterns, const std::string& path, std::vector<bool>* matched) {
    bool selected = false;
    for (size_t i = 0; i < patterns.size(); i++) {
        std::string p = patterns[i];
        std::replace(p.begin(), p.end(), '/', '\\');
        while (!p.empty() && p[0] == '\\') p.erase(0, 1);
        while (p.size() > 1 && p.back() == '\\') p.pop_back();
        // The path itself, or one of the folders it lies in.
        for (size_t end = 0;; end++) {
            end = path.find('\\', end);
            std::string prefix = end == std::string::npos ? path : path.substr(0, end);
            if (glob_match(p.c_str(), prefix.c_str())) {
                selected = true;
                if (matched) (*matched)[i] = true;
                break;
            }
            if (end == std::string::npos) break;
        }
        if (selected && !matched) break;
    }
    return selected;
}

int list_set(CopyingSource& source, const Options& options) {
    Lister v;
    v.json = options.json;
    v.progress.on = false;
    WalkSummary s = walk_set(source, v);
    fflush(stdout);
    return exit_status(v, s, false);
}

int verify_set(CopyingSource& source, const Options& options) {
    Verifier v;
    v.source = &source;
    if (!options.against.empty()) {
        v.against_fd = open(options.against.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (v.against_fd < 0) {
            fprintf(stderr, "veldar-restore: %s: %s\n", options.against.c_str(), strerror(errno));
            return EXIT_DAMAGED;
        }
    }
    count_totals(source, v.progress, rewalkable(source));
    WalkSummary s = walk_set(source, v);
    v.close_host();
    if (v.against_fd >= 0 && !s.stopped && !stop_now.load()) v.report_extra();
    v.progress.clear();
    if (v.against_fd >= 0) close(v.against_fd);
    int status = exit_status(v, s, v.differences > 0);
    if (status == EXIT_WHOLE)
        printf("The set is whole%s: %llu files.\n", options.against.empty() ? "" : " and matches the folder",
               (unsigned long long)v.progress.files);
    fflush(stdout);
    return status;
}

int restore_set(CopyingSource& source, const Options& options) {
    Restorer v;
    v.source = &source;
    v.options = &options;
    mkdir(options.destination.c_str(), 0777);  // the destination itself may be new; its parents must exist
    v.root_fd = open(options.destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (v.root_fd < 0) {
        fprintf(stderr, "veldar-restore: %s: %s\n", options.destination.c_str(), strerror(errno));
        return EXIT_DAMAGED;
    }
    mode_t mask = umask(0);
    umask(mask);
    v.file_mode = 0666 & ~mask;
    v.only_matched.assign(options.only.size(), false);
    count_totals(source, v.progress, rewalkable(source));
    WalkSummary s = walk_set(source, v);
    v.abandon();
    v.close_folder();
    v.progress.clear();
    close(v.root_fd);
    if (s.stopped || stop_now.load()) {
        fprintf(stderr, "veldar-restore: stopped; %u files restored.\n", v.restored);
        return EXIT_INTERRUPTED;
    }
    // A pattern that matches nothing is most often a path given from the
    // wrong folder (the set records paths from the drive's root): say so,
    // rather than end as if everything asked for had been restored.
    bool unmatched = false;
    for (size_t i = 0; i < options.only.size(); i++) {
        if (v.only_matched[i]) continue;
        unmatched = true;
        fprintf(stderr, "veldar-restore: --only %s: nothing in the set matches (paths go from the drive's root)\n",
                options.only[i].c_str());
    }
    fprintf(stderr, "veldar-restore: %u files restored%s.\n", v.restored,
            v.skipped ? (", " + std::to_string(v.skipped) + " not restored").c_str() : "");
    return exit_status(v, s, v.skipped > 0 || unmatched);
}
