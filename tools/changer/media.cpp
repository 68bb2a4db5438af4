// The stack of media and the bay.
#include "media.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Prefix and suffix of a medium's name around its three-digit number.
constexpr char MEDIUM_PREFIX[] = "disk-";
constexpr char IMAGE_SUFFIX[] = ".img";

// The width in %03u is a minimum, so 7 gives disk-007.img (disk-007 for folders) and 1000 gives
// disk-1000.img. last_medium compares names with this result, so both must keep using the one
// format.
std::string medium_name(const Stack& stack, unsigned n) {
    char number[16];
    snprintf(number, sizeof number, "%03u", n);
    return std::string(MEDIUM_PREFIX) + number + (stack.folders ? "" : IMAGE_SUFFIX);
}

// A bare name yields "." and "/a" yields "/", so the result can always be passed to stat or have a
// name appended.
std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string medium_path(const Stack& stack, unsigned n) {
    return stack.folder + "/" + medium_name(stack, n);
}

bool medium_present(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as present and no blank is made in
    // its place.
    return lstat(path.c_str(), &st) == 0;
}

bool make_blank_medium(const Stack& stack, unsigned n, std::string* why) {
    std::string path = medium_path(stack, n);
    if (stack.folders) {
        // EEXIST is success whatever stands there, as in the image branch below: the call promises
        // only that the path is taken.
        if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
        *why = path + ": " + strerror(errno);
        return false;
    }
    // O_EXCL: an image someone else put there meanwhile is theirs.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return true;
        *why = path + ": " + strerror(errno);
        return false;
    }
    // Growing the empty file makes it read as zeros: 1440 gives 1474560 bytes. The cast comes
    // first so that the product is computed as off_t.
    bool ok = ftruncate(fd, off_t(stack.size_kb) * 1024) == 0;
    int e = errno;
    // A close error is kept only when ftruncate succeeded, so the message names the first failure.
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        // A partial image left behind would pass medium_present at a later request and be inserted
        // with the wrong size.
        unlink(path.c_str());
        *why = path + ": " + strerror(e);
    }
    return ok;
}

unsigned last_medium(const Stack& stack) {
    DIR* d = opendir(stack.folder.c_str());
    // An unreadable folder looks like an empty one; start_change answers 0 by leaving the drive
    // empty.
    if (!d) return 0;
    unsigned best = 0;
    const size_t prefix = strlen(MEDIUM_PREFIX);
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix, MEDIUM_PREFIX) != 0) continue;
        std::string rest = name.substr(prefix);
        if (!stack.folders) {
            // The size test also guards the subtraction after it, which would wrap for a name
            // shorter than the suffix.
            if (rest.size() <= strlen(IMAGE_SUFFIX) ||
                rest.compare(rest.size() - strlen(IMAGE_SUFFIX), std::string::npos, IMAGE_SUFFIX) != 0)
                continue;
            rest.resize(rest.size() - strlen(IMAGE_SUFFIX));
        }
        if (rest.size() < 3 || rest.find_first_not_of("0123456789") != std::string::npos) continue;
        unsigned n = unsigned(std::stoul(rest));
        // Only the name the changer itself would give counts (disk-007, not disk-0007).
        if (n == 0 || name != medium_name(stack, n)) continue;
        struct stat st;
        // Flag 0 follows links, so a link to an image counts by what it leads to, and a dangling
        // one is skipped.
        if (fstatat(dirfd(d), e->d_name, &st, 0) != 0) continue;
        if (stack.folders ? !S_ISDIR(st.st_mode) : !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) continue;
        // readdir promises no order, and gaps do not matter: 001, 002 and 005 give 5.
        if (n > best) best = n;
    }
    closedir(d);
    return best;
}

bool claim_stack(const Stack& stack, bool writing, const std::string& display, std::string* why) {
    // Never closed: the lock lasts until the changer's exit, and O_CLOEXEC
    // keeps it out of the program and the hook, so neither a program left
    // running nor a killed changer leaves the stack claimed.
    int fd = open(stack.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = "the media folder " + display + " cannot be opened: " + strerror(errno);
        return false;
    }
    // LOCK_NB makes a conflicting claim fail at once instead of waiting for the other run to end.
    if (flock(fd, (writing ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    int e = errno;
    close(fd);
    // Only a conflicting lock gives EWOULDBLOCK. Readers share theirs, so a refused reader must
    // have met a writer.
    if (e == EWOULDBLOCK)
        *why = "the media folder " + display + " is in use by another veldar-changer" +
               (writing ? "" : " that writes to it") + "; it is free when that one has ended";
    else
        *why = "the media folder " + display + " cannot be locked for this run: " + strerror(e);
    return false;
}

bool bay_usable(const std::string& bay, std::string* why) {
    struct stat st;
    if (lstat(bay.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return true;
        *why = "the bay " + bay +
               " is no symbolic link: the changer puts diskettes in by re-pointing a link there, and will not "
               "replace what stands there";
        return false;
    }
    // ENOENT can mean a missing link or a missing folder; only the first is acceptable, hence the
    // look at the parent below.
    if (errno != ENOENT) {
        *why = "the bay " + bay + " cannot be looked at: " + strerror(errno);
        return false;
    }
    struct stat parent;
    if (stat(parent_of(bay).c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) {
        *why = "the folder of the bay " + bay + " does not exist";
        return false;
    }
    return true;
}

std::string bay_medium(const std::string& bay) {
    char buffer[4096];
    ssize_t n = readlink(bay.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    // readlink adds no terminating zero, so the length must come from n.
    return std::string(buffer, size_t(n));
}

bool insert_medium(const std::string& bay, const std::string& path, std::string* why) {
    // A name of the changer's own beside the bay, renamed over it: the
    // platform sees the old medium or the new one, never no bay at all.
    std::string swap = parent_of(bay) + "/." + bay.substr(bay.rfind('/') + 1) + ".changer-" + std::to_string(getpid());
    // A leftover of the same name, from an earlier process with this pid, would make symlink fail
    // with EEXIST.
    unlink(swap.c_str());
    // For bay /m/a and pid 42 the link is first made as /m/.a.changer-42; staying in the same
    // directory lets rename replace the bay atomically.
    if (symlink(path.c_str(), swap.c_str()) != 0 || rename(swap.c_str(), bay.c_str()) != 0) {
        *why = "the bay " + bay + " cannot be pointed at " + path + ": " + strerror(errno);
        unlink(swap.c_str());
        return false;
    }
    return true;
}

bool eject_medium(const std::string& bay, std::string* why) {
    struct stat st;
    if (lstat(bay.c_str(), &st) != 0) return true;
    // Anything but a link is left alone, the same rule bay_usable applies at the start.
    if (!S_ISLNK(st.st_mode) || unlink(bay.c_str()) != 0) {
        *why = "the bay " + bay + " cannot be emptied";
        return false;
    }
    return true;
}
