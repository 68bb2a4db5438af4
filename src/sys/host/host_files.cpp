// Host paths and host files: joining and normalising host paths, reading a
// small host file whole and by lines, listing a host directory straight from
// the host, and the questions asked of a host directory before it is used.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/host/host.h"

std::string host_join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

void host_append(std::string* dir, const std::string& name) {
    if (dir->empty() || dir->back() != '/') *dir += '/';
    *dir += name;
}

std::string host_normal(const std::string& p) {
    if (p.empty()) return "/";
    bool absolute = p[0] == '/';
    std::vector<std::string> parts;
    for (size_t at = 0; at < p.size();) {
        size_t end = p.find('/', at);
        if (end == std::string::npos) end = p.size();
        std::string part = p.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
            continue;  // ".." of the root is the root
        }
        parts.push_back(part);
    }
    std::string n = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); i++) n += (i ? "/" : "") + parts[i];
    return n.empty() ? "." : n;
}

int host_read_file(const std::string& path, std::string* text) {
    text->clear();
    int fd;
    // Opened without waiting and read only when it is a regular file: a FIFO
    // put in its place would hold the reader until something wrote to it.
    do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno ? errno : EACCES;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return EISDIR;
    }
    char chunk[4096];
    int failed = 0;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text->append(chunk, size_t(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // A file that cannot be read to its end is not read at all.
            failed = errno;
            text->clear();
            break;
        }
    }
    close(fd);
    return failed;
}

bool text_next_line(const std::string& text, size_t* pos, std::string* line) {
    if (*pos >= text.size()) return false;
    size_t end = text.find('\n', *pos);
    if (end == std::string::npos) end = text.size();
    line->assign(text, *pos, end - *pos);
    *pos = end + 1;
    return true;
}

bool host_inside(const std::string& root, const std::string& host) {
    char a[PATH_MAX], b[PATH_MAX];
    if (!realpath(root.c_str(), a) || !realpath(host.c_str(), b)) return false;
    size_t n = strlen(a);
    if (n == 1) return true;  // the root is "/"
    return strncmp(a, b, n) == 0 && (b[n] == 0 || b[n] == '/');
}

bool host_list_names(const std::string& dir, const std::function<void(const struct dirent64&)>& each) {
    return host_list_entries(
        dir, [&](int, const struct dirent64& e) { each(e); }, nullptr);
}

bool host_list_entries(const std::string& dir, const std::function<void(int, const struct dirent64&)>& each,
                       bool* opened) {
    // The entries are read straight from the host: the library's directory
    // stream would ask for the directory's status first, once more for every
    // name looked for in another case.
    int fd;
    do fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (opened) *opened = fd >= 0;
    if (fd < 0) return false;
    alignas(struct dirent64) char buf[32768];
    bool ok = true;
    for (;;) {
        ssize_t n = getdents64(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const struct dirent64* e = reinterpret_cast<const struct dirent64*>(buf + at);
            at += e->d_reclen;
            each(fd, *e);
        }
    }
    close(fd);
    return ok;
}

bool host_dir_unreadable(const std::string& host, const struct stat& st) {
    // The program never changes its user, so the host is asked once: every
    // directory the walk enters is judged here.
    static const bool as_root = geteuid() == 0;
    if (!as_root) return access(host.c_str(), R_OK | X_OK) != 0;
    return (st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) == 0 || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0;
}

// Result code of a failed host call on a file.
uint16_t errno_code(int e) {
    switch (e) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ELOOP:
        case EEXIST:
        case ETXTBSY:
        case ENOTEMPTY:
            return ERROR_ACCESS_DENIED;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EIO:
            return ERROR_WRITE_FAULT;
        default:
            return ERROR_ACCESS_DENIED;
    }
}
