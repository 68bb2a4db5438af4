// The no-follow folder walk. See folder_walk.h.
#include "sys/codec/folder_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The folder part below the folder fd, made when missing and create is set
// (*made then says so); never through a symbolic link. -1 with *why, which
// names the folder by walked() (its path so far, only made for the report).
int open_component(int fd, const std::string& part, bool create, const std::function<std::string()>& walked,
                   std::string* why, bool* made) {
    if (made) *made = false;
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
        if (mkdirat(fd, part.c_str(), 0777) == 0) {
            if (made) *made = true;
        } else if (errno != EEXIST) {
            *why = walked() + ": " + strerror(errno);
            return -1;
        }
        next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
        int e = errno;
        struct stat st;
        if (fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            *why = walked() + " is a symbolic link";
        else if (e == ENOTDIR)
            *why = walked() + " is not a folder";
        else
            *why = walked() + ": " + strerror(e);
    }
    return next;
}

// The components of a '\' separated path ("" has none).
std::vector<std::string> components(const std::string& dir) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < dir.size()) {
        size_t end = dir.find('\\', start);
        if (end == std::string::npos) end = dir.size();
        out.push_back(dir.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; i++) out += (i ? "/" : "") + parts[i];
    return out;
}

}  // namespace

int open_folder_below(int root_fd, const std::string& dir, bool create, std::string* why, bool* made) {
    FolderChain chain(root_fd);
    return chain.open(dir, create, why, made);
}

FolderChain::~FolderChain() {
    for (const auto& k : kept_) close(k.second);
}

int FolderChain::open(const std::string& dir, bool create, std::string* why, bool* made) {
    if (made) *made = false;
    std::vector<std::string> parts = components(dir);
    size_t common = 0;
    while (common < parts.size() && common < parts_.size() && parts[common] == parts_[common]) common++;
    while (!kept_.empty() && kept_.back().first > common) {
        close(kept_.back().second);
        kept_.pop_back();
    }
    parts_ = parts;
    size_t depth = kept_.empty() ? 0 : kept_.back().first;
    int fd = dup(kept_.empty() ? root_fd_ : kept_.back().second);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    for (size_t i = depth; i < parts.size(); i++) {
        bool last_made = false;
        int next = open_component(
            fd, parts[i], create, [&] { return joined(parts, i + 1); }, why, &last_made);
        close(fd);
        if (next < 0) {
            parts_.resize(i);  // what lies below the failure is not known
            return -1;
        }
        fd = next;
        if (made) *made = last_made;
        if ((i + 1) % KEPT_EVERY == 0) {
            int keep = dup(fd);
            if (keep >= 0) kept_.emplace_back(i + 1, keep);
        }
    }
    return fd;
}

bool folder_entry_names(int dir_fd, std::vector<std::string>* names) {
    // The listing reads through a descriptor of its own: closedir closes it,
    // and the caller's stays where it was.
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    names->clear();
    errno = 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names->push_back(name);
        errno = 0;
    }
    int e = errno;
    closedir(d);
    std::sort(names->begin(), names->end());
    errno = e;
    return e == 0;
}

bool folder_entry_names(const std::string& path, std::vector<std::string>* names) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool read = folder_entry_names(fd, names);
    int e = errno;
    close(fd);
    errno = e;
    return read;
}
