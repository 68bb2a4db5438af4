// Diskette images and floppy devices named on the command line.
#include "image_files.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "set_reader.h"

// Also closes the descriptor that a failed open() leaves behind, as its error returns do not.
ImageFiles::~ImageFiles() {
    if (fd_ >= 0) close(fd_);
}

// Each step needs the one before: descriptor, size, mount, root directory, then the map of disks.
// Meant to be called once per object, since neither fd_ nor disks_ is reset first.
bool ImageFiles::open(const std::string& path, std::string* why, std::string* warning) {
    path_ = path;
    do fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd_ < 0 && errno == EINTR);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    uint64_t bytes = uint64_t(st.st_size);
    // fstat gives no usable size for a block device, so the kernel is asked for its length in
    // bytes.
    if (S_ISBLK(st.st_mode) && ioctl(fd_, BLKGETSIZE64, &bytes) != 0) {
        *why = path + ": the size of the device cannot be had: " + strerror(errno);
        return false;
    }
    // Names on a diskette are matched as the system that wrote them does:
    // a to z upper-cased, every other byte as it is.
    uint8_t upper[256];
    // For example 'a' (97) becomes 'A' (65), while bytes from 128 up map to themselves.
    for (int i = 0; i < 256; i++) upper[i] = uint8_t(i >= 'a' && i <= 'z' ? i - 32 : i);
    std::string state_why;
    fat::MountState state = vol_.mount(fd_, bytes, false, upper, &state_why);
    if (state == fat::MOUNT_BLANK) {
        *why = path + ": not a control file (CONTROL.nnn), a folder or a FAT diskette image (" + state_why + ")";
        return false;
    }
    if (state == fat::MOUNT_DAMAGED)
        *warning = path + ": the diskette image is damaged (" + state_why + "); it is read as far as it holds together";
    std::vector<fat::Entry> root;
    if (vol_.list(0, &root) != fat::OK) {
        *why = path + ": its root directory cannot be read";
        return false;
    }
    // A number of 0 stands for "not a control file", so directories and other names add no entry
    // and 0 is never a key. A new entry starts with has_data false.
    for (const fat::Entry& e : root)
        if (unsigned n = e.is_dir() ? 0 : control_file_number(e.name)) disks_[n].control = e;
    // Runs after all control files are known, so the order of names in the root does not matter. A
    // data file without its control file is ignored.
    for (auto& d : disks_) {
        std::string data = disk_file_name("VELDAR", d.first);
        for (const fat::Entry& e : root)
            if (!e.is_dir() && strcasecmp(e.name.c_str(), data.c_str()) == 0) {
                d.second.data = e;
                d.second.has_data = true;
            }
    }
    if (disks_.empty()) {
        *why = path + ": the diskette image holds no control file (CONTROL.nnn)";
        return false;
    }
    return true;
}

// A read that runs past the end of the file succeeds only in part, so the count must match too.
bool ImageFiles::read(const fat::Entry& e, uint64_t offset, uint8_t* buffer, uint32_t length) const {
    uint32_t got = 0;
    return vol_.read(e, offset, buffer, length, &got) == fat::OK && got == length;
}

// Device and inode are compared, not the name: an image replaced by another file at the same path
// gives false, as does a path that is gone.
bool ImageFiles::still_named() const {
    struct stat open_st, path_st;
    return fd_ >= 0 && fstat(fd_, &open_st) == 0 && stat(path_.c_str(), &path_st) == 0 &&
           open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}
