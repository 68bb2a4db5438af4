// Disk sources: host folders (plain POSIX) and drives of the machine
// (through the platform layer, as veldar itself reaches them).
#include "disk_sources.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image_files.h"
#include "requests.h"
#include "sys/codec/folder_walk.h"
#include "sys/name_shown.h"
#include "sys/sys.h"

namespace {

// A control file larger than this is no index veldar writes: it would hold
// millions of records.
constexpr uint64_t CONTROL_LIMIT = 256u << 20;

// Returns a std::string copy at once, because strerror may reuse its buffer on a later call.
std::string errno_text(int e) {
    return strerror(e);
}

// Reads length bytes at offset of fd; false after a failed or short read.
bool read_at(int fd, uint64_t offset, uint8_t* buffer, uint32_t length) {
    // pread may return fewer bytes than asked, so got counts what has arrived and both the buffer
    // position and the file offset advance by it. With length 100 and a first read of 60, the
    // second asks for 40 bytes at offset + 60.
    uint32_t got = 0;
    while (got < length) {
        ssize_t n = pread(fd, buffer + got, length - got, off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before length bytes. That counts as failure, so a caller that
        // gets true holds the full length.
        if (n <= 0) return false;
        got += uint32_t(n);
    }
    return true;
}

// Opens an input file of the set for reading: never through a symbolic
// link (a folder someone else controls cannot send the reader to a file it
// may read and they may not), and without waiting (a FIFO in its place
// would block for ever); only a regular file is kept. -1 with *why (": ..."
// to follow the name) otherwise; *st describes the file.
int open_input(const std::string& path, struct stat* st, std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ELOOP ? ": it is a symbolic link" : ": " + errno_text(errno);
        return -1;
    }
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        *why = ": it is not a regular file";
        close(fd);
        return -1;
    }
    return fd;
}

// Folds only ASCII a to z, byte by byte and without the locale, so bytes of accented letters must
// match exactly.
bool equal_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// The name in names equal to wanted regardless of case, preferring an exact match.
std::string find_name(const std::vector<std::string>& names, const std::string& wanted) {
    for (const std::string& n : names)
        if (n == wanted) return n;
    // Among several names that differ only in case, the first in sorted order wins. For a wanted
    // "VELDAR.001", the names "Veldar.001" and "veldar.001" give "Veldar.001", since capitals sort
    // first. An empty result means no match.
    for (const std::string& n : names)
        if (equal_ignoring_case(n, wanted)) return n;
    return "";
}

// --- host folders -----------------------------------------------------------

struct HostDisk {
    std::string control;                // host path of CONTROL.nnn
    std::string folder;                 // its folder, where VELDAR.nnn is looked for (on an image: the image)
    std::shared_ptr<ImageFiles> image;  // or the diskette image that holds both files
};

class HostSource : public CopyingSource {
public:
    std::map<unsigned, HostDisk> disks;  // by disk number
    std::string where;                   // the folders, for progress lines
    std::vector<std::string> arguments;  // the folders and files as given

    ~HostSource() override { close_data(); }

    DiskOutcome open_disk(unsigned number, const std::string& continuing, DiskImage* image) override {
        (void)continuing;
        close_data();
        auto it = disks.find(number);
        std::string control_name = disk_file_name("CONTROL", number);
        image->control_name = control_name;
        image->data_name = disk_file_name("VELDAR", number);
        if (it == disks.end()) {
            bool above = !disks.empty() && disks.rbegin()->first > number;
            image->why = "disk " + std::to_string(number) + " is missing: no " + control_name + " in the folders given";
            return above ? DiskOutcome::MISSING : DiskOutcome::STOP;
        }
        const HostDisk& d = it->second;
        image->control_name = d.control;
        on_image = d.image;
        if (on_image && !on_image->still_named()) {
            // The image is held open from the scan; once its name leads
            // elsewhere (taken away, replaced), the disk is no longer there.
            image->why = "disk " + std::to_string(number) + " cannot be read: " + on_image->path() +
                         " no longer names the image the set was read from";
            on_image.reset();
            return DiskOutcome::MISSING;
        }
        if (on_image) {
            const ImageFiles::Disk& files = on_image->disks().at(number);
            control_file = files.control;
            data_file = files.data;
            image->control_size = files.control.size;
            image->data_name = on_image->path() + ": " + disk_file_name("VELDAR", number);
            image->data_size = files.data.size;
            if (files.has_data) return DiskOutcome::READY;
            image->why = "disk " + std::to_string(number) + ": " + image->data_name + " cannot be read: it is missing";
            on_image.reset();
            return DiskOutcome::MISSING;
        }
        control_path = d.control;
        struct stat st;
        std::string why;
        cfd = open_input(d.control, &st, &why);
        if (cfd < 0 || uint64_t(st.st_size) > CONTROL_LIMIT) {
            image->why = cfd < 0 ? "disk " + std::to_string(number) + " cannot be read: " + d.control + why
                                 : "disk " + std::to_string(number) + ": control file too large for an index";
            close_data();
            return DiskOutcome::MISSING;
        }
        image->control_size = uint64_t(st.st_size);

        std::vector<std::string> names;
        folder_entry_names(d.folder, &names);
        std::string data = find_name(names, disk_file_name("VELDAR", number));
        image->data_name = d.folder + "/" + (data.empty() ? disk_file_name("VELDAR", number) : data);
        fd = data.empty() ? -1 : open_input(image->data_name, &st, &why);
        if (fd < 0) {
            image->why = "disk " + std::to_string(number) + ": " + image->data_name + " cannot be read" +
                         (data.empty() ? ": it is missing" : why);
            close_data();
            return DiskOutcome::MISSING;
        }
        image->data_size = uint64_t(st.st_size);
        data_path = image->data_name;
        return DiskOutcome::READY;
    }

    bool disk_in_place() override {
        if (on_image) return on_image->still_named();
        return same_file(cfd, control_path) && same_file(fd, data_path);
    }

    std::vector<std::string> set_folders() const override {
        std::vector<std::string> out;
        for (const auto& d : disks)
            if (std::find(out.begin(), out.end(), d.second.folder) == out.end()) out.push_back(d.second.folder);
        for (const std::string& a : arguments)
            if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
        return out;
    }

    bool read_control(uint64_t offset, uint8_t* buffer, uint32_t length) override {
        if (on_image) return on_image->read(control_file, offset, buffer, length);
        return read_at(cfd, offset, buffer, length);
    }

    bool read_data(uint64_t offset, uint8_t* buffer, uint32_t length) override {
        if (on_image) return on_image->read(data_file, offset, buffer, length);
        return read_at(fd, offset, buffer, length);
    }

    int copy_data(uint64_t offset, uint64_t length, int out) override {
        if (on_image) return 0;
        loff_t in_at = loff_t(offset);
        while (length > 0) {
            ssize_t n = copy_file_range(fd, &in_at, out, nullptr, size_t(length), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
                return in_at == loff_t(offset) ? 0 : -2;
            if (n < 0) return errno == EIO ? -1 : -2;
            if (n == 0) return -1;
            length -= uint64_t(n);
        }
        return 1;
    }

    std::vector<unsigned> disks_above(unsigned number) override {
        // The map is ordered by disk number, so the result is ascending.
        std::vector<unsigned> out;
        for (const auto& d : disks)
            if (d.first > number) out.push_back(d.first);
        return out;
    }

    std::string describe() const override { return where; }

private:
    int cfd = -1;                          // the current disk's control file
    int fd = -1;                           // the current disk's data file
    std::string control_path;              // where cfd was opened
    std::string data_path;                 // where fd was opened
    std::shared_ptr<ImageFiles> on_image;  // the current disk's image, when it is on one
    fat::Entry control_file, data_file;    // its two files there
    // Whether path still names the file open as fd (itself, not through a link).
    static bool same_file(int fd, const std::string& path) {
        struct stat open_st, path_st;
        return fd >= 0 && fstat(fd, &open_st) == 0 && lstat(path.c_str(), &path_st) == 0 &&
               open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
    }
    void close_data() {
        if (cfd >= 0) close(cfd);
        if (fd >= 0) close(fd);
        cfd = fd = -1;
        on_image.reset();
    }
};

// Adds the disks of one argument to source. False with *why on bad usage.
bool add_host_argument(HostSource* source, const std::string& arg, std::string* why) {
    struct stat st;
    if (stat(arg.c_str(), &st) != 0) {
        *why = arg + ": " + errno_text(errno);
        return false;
    }
    std::vector<std::pair<unsigned, HostDisk>> found;
    size_t slash = arg.rfind('/');
    unsigned number = control_file_number(slash == std::string::npos ? arg : arg.substr(slash + 1));
    if ((S_ISREG(st.st_mode) && !number) || S_ISBLK(st.st_mode)) {
        // Any other file, or a device: a diskette image of one disk or more.
        auto image = std::make_shared<ImageFiles>();
        std::string warning;
        bool opened = image->open(arg, why, &warning);
        if (!warning.empty()) fputs((name_shown("veldar-restore: " + warning) + "\n").c_str(), stderr);
        if (!opened) return false;
        for (const auto& d : image->disks())
            found.push_back({d.first, HostDisk{arg + ": " + disk_file_name("CONTROL", d.first), arg, image}});
    } else if (S_ISREG(st.st_mode)) {
        found.push_back({number, HostDisk{arg, slash == std::string::npos ? "." : arg.substr(0, slash), nullptr}});
    } else if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        if (!folder_entry_names(arg, &names)) {
            *why = arg + ": " + errno_text(errno);
            return false;
        }
        std::string folder = arg;
        for (const std::string& n : names)
            if (unsigned k = control_file_number(n)) found.push_back({k, HostDisk{folder + "/" + n, folder}});
        if (found.empty()) {
            // A drive root: its sets live in VELDAR, a folder of its own, not
            // a link that could lead anywhere.
            std::string sub = find_name(names, "VELDAR");
            std::vector<std::string> inner;
            struct stat sub_st;
            bool real = !sub.empty() && lstat((folder + "/" + sub).c_str(), &sub_st) == 0 && S_ISDIR(sub_st.st_mode);
            if (real && folder_entry_names(folder + "/" + sub, &inner)) {
                for (const std::string& n : inner)
                    if (unsigned k = control_file_number(n))
                        found.push_back({k, HostDisk{folder + "/" + sub + "/" + n, folder + "/" + sub}});
            }
        }
        if (found.empty()) {
            *why = arg + ": holds no control file (CONTROL.nnn)";
            return false;
        }
    } else {
        *why = arg + ": not a folder or a control file";
        return false;
    }
    for (auto& f : found) {
        auto it = source->disks.find(f.first);
        if (it != source->disks.end()) {
            *why = "disk " + std::to_string(f.first) + " is given twice: " + it->second.control + " and " +
                   f.second.control;
            return false;
        }
        source->disks[f.first] = f.second;
    }
    return true;
}

// --- drives of the machine ----------------------------------------------------

// Chunk of one platform read: a whole number of sectors below 64 KiB.
constexpr uint16_t PLATFORM_CHUNK = 65024;

class DriveSource : public CopyingSource {
public:
    char letter;     // the drive
    bool removable;  // diskettes, asked for one by one

    ~DriveSource() override { close_handles(); }

    DiskOutcome open_disk(unsigned number, const std::string& continuing, DiskImage* image) override {
        close_handles();
        std::string base = std::string(1, letter) + (removable ? ":\\" : ":\\VELDAR\\");
        image->control_name = base + disk_file_name("CONTROL", number);
        image->data_name = base + disk_file_name("VELDAR", number);
        if (!removable) {
            // A fixed-disk set is one disk; further numbers exist only when
            // someone put them there, and are read the same way.
            std::string why;
            DiskOutcome got = read_disk(number, *image, &why);
            if (got == DiskOutcome::READY) return got;
            image->why = why;
            return DiskOutcome::STOP;
        }
        if (!asking) {
            // Only what is in the drive now: the reader that asked says so
            // on its own, and tries again later.
            std::string why;
            if (read_disk(number, *image, &why) == DiskOutcome::READY &&
                disk_belongs(*this, image->control_size, number, continuing, &why))
                return DiskOutcome::READY;
            close_handles();
            image->why = "diskette " + std::to_string(number) + " of the set is not in drive " +
                         std::string(1, letter) + ": (" + why + ")";
            return DiskOutcome::MISSING;
        }
        while (true) {
            put(diskette_request_text(std::to_string(number), letter));
            if (!read_answer()) {
                // Said through the platform, so a Ctrl+C that came with the
                // end of the input is still delivered and ends the run as one.
                say("No answer: the input has ended.");
                image->why =
                    "no answer to the request for diskette " + std::to_string(number) + ": the input has ended";
                return DiskOutcome::STOP;
            }
            std::string why;
            DiskOutcome got = read_disk(number, *image, &why);
            if (got == DiskOutcome::READY) {
                if (disk_belongs(*this, image->control_size, number, continuing, &why)) return got;
                close_handles();
                say("The diskette in drive " + std::string(1, letter) + ": is not diskette " + std::to_string(number) +
                    " of this set: " + why + ".");
                continue;
            }
            say(why);
        }
    }

    bool read_control(uint64_t offset, uint8_t* buffer, uint32_t length) override {
        return read_at(control_handle, offset, buffer, length);
    }

    bool read_data(uint64_t offset, uint8_t* buffer, uint32_t length) override {
        return read_at(data_handle, offset, buffer, length);
    }

    std::string describe() const override { return std::string(1, letter) + ":"; }
    void ask_for_disks(bool ask) override { asking = ask; }
    bool removable_disks() const override { return removable; }
    // A diskette can be swapped between any two reads: it is looked at afresh.
    bool disk_in_place() override { return !removable; }

    SysState platform{};  // the platform's state for this program

private:
    bool asking = true;           // open_disk may prompt for a diskette
    uint16_t control_handle = 0;  // open control file, 0 for none
    uint16_t data_handle = 0;     // open data file, 0 for none

    bool rewalkable() const override { return !removable; }

    // A line of the command's own, with the names in it shown safely.
    void say(const std::string& line) { put(name_shown(line) + "\n"); }

    // Text on standard error, after the progress line is cleared.
    void put(const std::string& text) {
        if (before_prompt) before_prompt();
        sys_put_message(STDERR_HANDLE, text.data(), uint16_t(std::min<size_t>(text.size(), 65535)));
    }

    // One line of standard input (LF or CR LF); false at its end.
    bool read_answer() {
        // Reads one byte at a time so that nothing after the newline is consumed and the next
        // prompt finds its own line. What was typed, a CR included, is ignored; input that ends
        // without a newline counts as no answer.
        while (true) {
            char ch;
            uint16_t n = sys_read(STDIN_HANDLE, &ch, 1);
            if (platform.last_result != NO_ERROR || n == 0) return false;
            if (ch == '\n') return true;
        }
    }

    void close_handles() {
        if (control_handle) sys_close(control_handle);
        if (data_handle) sys_close(data_handle);
        // Zero marks a closed handle, which keeps a second call from closing it again and makes
        // read_at refuse it.
        control_handle = data_handle = 0;
    }

    bool seek_to(uint16_t handle, uint64_t offset) {
        // A seek takes a signed 32-bit distance: offsets past 2 GiB go in two steps.
        int32_t first = int32_t(std::min<uint64_t>(offset, 0x7FFFFFFF));
        sys_seek(handle, SEEK_FROM_START, first);
        if (platform.last_result != NO_ERROR) return false;
        // For offset 3000000000 the first seek goes to 2147483647 and this one moves on by the
        // remaining 852516353.
        if (offset > uint64_t(first)) {
            sys_seek(handle, SEEK_FROM_CURRENT, int32_t(offset - uint64_t(first)));
            if (platform.last_result != NO_ERROR) return false;
        }
        return true;
    }

    // Reads length bytes at offset of the open file handle.
    bool read_at(uint16_t handle, uint64_t offset, uint8_t* buffer, uint32_t length) {
        // Each read seeks from the start of the file, so reads may come in any order and do not
        // depend on where read_disk left the position.
        if (handle == 0 || !seek_to(handle, offset)) return false;
        uint32_t got = 0;
        while (got < length) {
            // The platform counts bytes in 16 bits, so a large read is split: 100000 bytes take
            // one read of 65024 and one of 34976 when none falls short.
            uint16_t want = uint16_t(std::min<uint32_t>(length - got, PLATFORM_CHUNK));
            uint16_t n = sys_read(handle, buffer + got, want);
            if (platform.last_result != NO_ERROR || n == 0) return false;
            got += n;
        }
        return true;
    }

    // What the platform's result code means to the user.
    std::string result_text(uint16_t code) {
        switch (code) {
            case ERROR_NOT_READY:
                return "there is no diskette in drive " + std::string(1, letter) + ":";
            case ERROR_NOT_DOS_DISK:
                return "the diskette in drive " + std::string(1, letter) + ": is not formatted";
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
                return "it is not there";
            case ERROR_ACCESS_DENIED:
                return "access is denied";
            case ERROR_SHARING_VIOLATION:
                return "another program is using it";
            default:
                return "error " + std::to_string(code);
        }
    }

    // Opens and reads the current disk's control file, opens its data file.
    DiskOutcome read_disk(unsigned number, DiskImage& image, std::string* why) {
        // On success both handles stay open for the read methods; on failure both are 0 and *why
        // holds the message. The caller must have closed the previous disk, since the handles are
        // overwritten here.
        control_handle = sys_open(image.control_name.c_str(), OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
        if (platform.last_result != NO_ERROR) {
            // Kept in a local because the search below replaces last_result.
            uint16_t code = platform.last_result;
            control_handle = 0;
            *why = image.control_name + " cannot be opened: " + result_text(code);
            // On a diskette, a missing control file mostly means a wrong diskette. The search
            // finds what control file it does hold, so the message can name it.
            if (removable && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
                FoundEntry entry{};
                std::string pattern = std::string(1, letter) + ":\\CONTROL.*";
                uint16_t search = SEARCH_NEW_HANDLE;
                search = sys_find_first(pattern.c_str(), SEARCH_FILES, &entry);
                if (platform.last_result == NO_ERROR) {
                    sys_find_close(search);
                    *why = "The diskette in drive " + std::string(1, letter) + ": holds " + entry.name + ", not " +
                           disk_file_name("CONTROL", number) + ".";
                } else {
                    *why = "The diskette in drive " + std::string(1, letter) + ": holds no control file.";
                }
            }
            return DiskOutcome::MISSING;
        }
        // Seeking to the end returns the position, which is the file's size. The position does not
        // need restoring, because read_at seeks first.
        uint32_t size = sys_seek(control_handle, SEEK_FROM_END, 0);
        if (platform.last_result != NO_ERROR || size > CONTROL_LIMIT) {
            *why = image.control_name + " cannot be read";
            close_handles();
            return DiskOutcome::MISSING;
        }
        image.control_size = size;
        data_handle = sys_open(image.data_name.c_str(), OPEN_EXISTING, 0, OPEN_MODE_SOURCE, 0);
        if (platform.last_result != NO_ERROR) {
            *why = image.data_name + " cannot be opened: " + result_text(platform.last_result);
            // A failed open leaves no handle to close, so this is cleared first and close_handles
            // then closes only the control file.
            data_handle = 0;
            close_handles();
            return DiskOutcome::MISSING;
        }
        image.data_size = sys_seek(data_handle, SEEK_FROM_END, 0);
        if (platform.last_result != NO_ERROR) {
            *why = image.data_name + " cannot be read";
            close_handles();
            return DiskOutcome::MISSING;
        }
        return DiskOutcome::READY;
    }
};

}  // namespace

// Exactly a letter and a colon: "A:" is a drive, while "A:\" and "A:x" are taken as host paths.
bool is_drive_argument(const std::string& text) {
    return text.size() == 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

std::unique_ptr<CopyingSource> open_host_folders(const std::vector<std::string>& folders, std::string* why) {
    auto source = std::make_unique<HostSource>();
    for (const std::string& f : folders) {
        if (!add_host_argument(source.get(), f, why)) return nullptr;
        source->where += (source->where.empty() ? "" : " ") + f;
        source->arguments.push_back(f);
    }
    return source;
}

std::unique_ptr<CopyingSource> open_drive(char letter, const char* program_path, std::string* why) {
    auto source = std::make_unique<DriveSource>();
    if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
    source->letter = letter;
    // The platform state lives inside the heap object, so its address stays the same when the
    // unique_ptr is returned.
    sys_start(&source->platform, program_path);
    std::string whole = std::string(1, letter) + ":";
    // Opens the drive itself, not a file on it, to learn whether it exists and of which kind it
    // is.
    uint16_t h = sys_open(whole.c_str(), OPEN_EXISTING, 0, OPEN_MODE_PROBE_SOURCE, 0);
    uint16_t code = source->platform.last_result;
    if (code == ERROR_INVALID_DRIVE || code == ERROR_PATH_NOT_FOUND) {
        *why = "drive " + whole + " does not exist on this machine";
        return nullptr;
    }
    if (code == NO_ERROR) {
        // A result of 0 from the query means removable media, so the comparison turns it into
        // true.
        source->removable = sys_query_removable(h) == 0;
        sys_close(h);
    } else {
        // No diskette in the drive yet: only diskette drives answer so.
        source->removable = code == ERROR_NOT_READY;
        if (!source->removable && code != ERROR_NETWORK_ACCESS_DENIED) {
            *why = "drive " + whole + " cannot be used (error " + std::to_string(code) + ")";
            return nullptr;
        }
    }
    return source;
}
