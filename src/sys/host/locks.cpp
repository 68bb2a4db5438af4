// Record locks: how an open holds its access and its sharing against the
// opens of other processes and the record locks of host programs, on a host
// file of its own or at a place of its own in the image file that carries
// it. Open file description locks, so that every open is one holder.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/host/host.h"

// Where the sharing lock ends, and the two bytes past it that an open holds
// for its read and write access. They lie beyond the largest file (4 GiB)
// and the largest offset a host program is likely to lock by number, yet a
// lock "to the end of the file" of a host program covers them too. A byte
// is left free between them and after the sharing lock: the host merges
// touching locks of one kind, and each must stay a lock of its own.
static const off_t SHARE_LOCK_END = off_t(1) << 62;
static const off_t READ_ACCESS_BYTE = SHARE_LOCK_END + 1;
static const off_t WRITE_ACCESS_BYTE = SHARE_LOCK_END + 3;

// A lock of type on len bytes at start (len 0: to the end, however far).
static struct flock lock_range(short type, off_t start, off_t len) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fl;
}

// True when another open file description holds a lock on fd's file that
// a write lock on len bytes at start would meet. With exact, only a lock of
// exactly those bytes counts, which is what another process's open of this
// platform holds on an access byte; a host program's lock over a range is
// left to the sharing lock's own test.
static bool lock_met(int fd, off_t start, off_t len, bool exact) {
    struct flock fl = lock_range(F_WRLCK, start, len);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return false;
    return !exact || (fl.l_start == start && fl.l_len == len);
}

bool files_held_elsewhere(int fd) {
    return lock_met(fd, 0, 0, false);
}

bool files_range_held_elsewhere(int fd, off_t start, off_t len) {
    return lock_met(fd, start, len, false);
}

bool files_entry_held_elsewhere(int dir_fd, const char* name, const struct stat& st) {
    int fd;
    do fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat now;
    bool held = fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino && files_held_elsewhere(fd);
    close(fd);
    return held;
}

// The lock an open of share holds against other programs.
short share_held_lock(uint16_t share) {
    if (share == OPEN_SHARE_DENY_READWRITE || share == OPEN_SHARE_DENY_READ) return F_WRLCK;
    if (share == OPEN_SHARE_DENY_WRITE) return F_RDLCK;
    return F_UNLCK;
}

bool share_lock_is_write(uint16_t share) {
    return share_held_lock(share) == F_WRLCK;
}

// Takes a lock of type on len bytes at start; false when another lock
// stands in the way.
static bool take_lock(int fd, short type, off_t start, off_t len) {
    struct flock fl = lock_range(type, start, len);
    return fcntl(fd, F_OFD_SETLK, &fl) == 0 || (errno != EAGAIN && errno != EACCES);
}

bool files_byte_take(int fd, off_t at) {
    return take_lock(fd, F_RDLCK, at, 1);
}

void files_byte_release(int fd, off_t at) {
    struct flock fl = lock_range(F_UNLCK, at, 1);
    fcntl(fd, F_OFD_SETLK, &fl);
}

bool files_byte_held_elsewhere(int fd, off_t at) {
    return lock_met(fd, at, 1, true);
}

// Where a host file's own sharing locks lie.
const SharePlace host_share_place = {0, SHARE_LOCK_END, READ_ACCESS_BYTE, WRITE_ACCESS_BYTE};

// The platform's own opens in this process never stand in the way here:
// share_fits has already let this one join them, and then none of their
// locks conflicts with it.
uint16_t share_locks_take(int fd, const SharePlace& at, uint16_t access, uint16_t share, bool can_hold) {
    short hold = share_held_lock(share);
    bool reads = access != OPEN_ACCESS_WRITE, writes = access != OPEN_ACCESS_READ;
    short test = writes || hold == F_WRLCK ? F_WRLCK : F_RDLCK;
    // Where the lock to be taken is of the very type tested for, taking it
    // meets exactly the conflicts the test would report, so the test is left
    // to the taking.
    bool test_by_taking = can_hold && hold == test;
    struct flock fl = lock_range(test, at.share_start, at.share_length);
    if (!test_by_taking && fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) return ERROR_SHARING_VIOLATION;
    // An open that denies an access meets another process's open that has it.
    bool denies_read = share == OPEN_SHARE_DENY_READ || share == OPEN_SHARE_DENY_READWRITE;
    bool denies_write = share != OPEN_SHARE_DENY_NONE;
    if ((denies_read && lock_met(fd, at.read_byte, 1, true)) || (denies_write && lock_met(fd, at.write_byte, 1, true)))
        return ERROR_SHARING_VIOLATION;
    if (!can_hold) return NO_ERROR;
    if (hold != F_UNLCK && !take_lock(fd, hold, at.share_start, at.share_length)) return ERROR_SHARING_VIOLATION;
    // An access byte tells the opens that deny that access. An open that
    // denies reading holds the write lock on the sharing range and so meets
    // any sharing lock this open holds: the read byte is needed only beside
    // no sharing lock. An open that denies writing but reads only tests the
    // range for a write lock, so the write byte is left out only beside a
    // write lock, which every test meets.
    bool read_byte = reads && hold == F_UNLCK, write_byte = writes && hold != F_WRLCK;
    if ((read_byte && !take_lock(fd, F_RDLCK, at.read_byte, 1)) ||
        (write_byte && !take_lock(fd, F_RDLCK, at.write_byte, 1)))
        return ERROR_SHARING_VIOLATION;
    return NO_ERROR;
}
