// Host files for restoring and comparing. See host_files.h.
#include "host_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "sys/ea_names.h"

namespace {

const char DOSATTRIB[] = "user.DOSATTRIB";
const uint16_t KEPT_BITS = 0x01 | 0x02 | 0x04 | 0x20;  // read-only, hidden, system, archive
const char* const ACLS[] = {"system.posix_acl_access", "system.posix_acl_default"};

}  // namespace

// Whether a failed xattr call says the file system keeps no such attributes.
static bool not_kept(int e) {
    return e == EOPNOTSUPP;
}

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

bool packed_to_time(uint16_t date, uint16_t time, time_t* out) {
    struct tm t = {};
    t.tm_year = 80 + (date >> 9);
    t.tm_mon = ((date >> 5) & 0x0F) - 1;
    t.tm_mday = date & 0x1F;
    t.tm_hour = time >> 11;
    t.tm_min = (time >> 5) & 0x3F;
    t.tm_sec = (time & 0x1F) * 2;
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > days[t.tm_mon] || t.tm_hour > 23 ||
        t.tm_min > 59 || t.tm_sec > 59)
        return false;
    int year = 1900 + t.tm_year;
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (t.tm_mon == 1 && t.tm_mday == 29 && !leap) return false;
    t.tm_isdst = -1;
    time_t v = mktime(&t);
    if (v == time_t(-1)) return false;
    *out = v;
    return true;
}

void time_to_packed(time_t t, uint16_t* date, uint16_t* time) {
    struct tm lt;
    if (!localtime_r(&t, &lt) || lt.tm_year < 80) {
        *date = 1 << 5 | 1;
        *time = 0;
        return;
    }
    if (lt.tm_year > 207) {
        *date = uint16_t(127 << 9 | 12 << 5 | 31);
        *time = uint16_t(23 << 11 | 59 << 5 | 29);
        return;
    }
    *date = uint16_t((lt.tm_year - 80) << 9 | (lt.tm_mon + 1) << 5 | lt.tm_mday);
    *time = uint16_t(lt.tm_hour << 11 | lt.tm_min << 5 | lt.tm_sec / 2);
}

std::string date_text(uint16_t date) {
    char text[16];
    snprintf(text, sizeof text, "%04u-%02u-%02u", 1980u + (date >> 9), (date >> 5) & 0x0Fu, date & 0x1Fu);
    return text;
}

std::string time_text(uint16_t time) {
    char text[16];
    snprintf(text, sizeof text, "%02u:%02u:%02u", unsigned(time >> 11), (time >> 5) & 0x3Fu, (time & 0x1Fu) * 2);
    return text;
}

uint16_t host_attributes(int fd, const std::string& name) {
    uint16_t bits = 0;
    struct stat st;
    if (fstat(fd, &st) == 0 && !(st.st_mode & S_IWUSR)) bits |= 0x01;
    char value[64];
    ssize_t n = fgetxattr(fd, DOSATTRIB, value, sizeof value - 1);
    if (n > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        value[n] = 0;
        bits |= uint16_t(strtoul(value + 2, nullptr, 16) & (KEPT_BITS & ~0x01));
    } else if (n < 0) {
        bits |= 0x20;  // never backed up: the archive bit is set
        if (!name.empty() && name[0] == '.') bits |= 0x02;
    }
    return bits;
}

std::vector<EaPair> host_eas(int fd) {
    std::vector<EaPair> out;
    ssize_t n = flistxattr(fd, nullptr, 0);
    if (n <= 0) return out;
    std::string names(size_t(n), '\0');
    n = flistxattr(fd, names.data(), names.size());
    if (n < 0) return out;
    names.resize(size_t(n));
    for (size_t i = 0; i < names.size();) {
        std::string full = names.c_str() + i;
        i += full.size() + 1;
        std::string shown;
        if (!ea_listed_name(full, &shown)) continue;
        ssize_t size = fgetxattr(fd, full.c_str(), nullptr, 0);
        if (size < 0) continue;
        std::string value(size_t(size), '\0');
        size = fgetxattr(fd, full.c_str(), value.data(), value.size());
        if (size < 0) continue;
        value.resize(size_t(size));
        out.push_back(EaPair{shown, value});
    }
    std::sort(out.begin(), out.end(), [](const EaPair& a, const EaPair& b) { return a.name < b.name; });
    return out;
}

bool apply_eas(int fd, const std::vector<EaPair>& pairs, bool acls, bool is_folder, std::string* why,
               bool* unsupported) {
    for (const EaPair& p : pairs) {
        if (ea_is_acl(p.name) != acls) continue;
        // The platform keeps its own attributes out of every list; one that
        // claims such a name would overwrite what restore sets itself.
        if (p.name == "DOSATTRIB" || p.name.compare(0, 7, "veldar.") == 0) continue;
        std::string name = ea_host_name(p.name);
        if (fsetxattr(fd, name.c_str(), p.value.data(), p.value.size(), 0) != 0) {
            if (unsupported && not_kept(errno)) {
                *unsupported = true;
                continue;
            }
            *why = "extended attribute " + p.name + " cannot be set: " + strerror(errno);
            return false;
        }
    }
    for (const char* acl : ACLS) {
        if (!acls) break;
        if (!is_folder && acl == ACLS[1]) continue;
        bool stored = std::any_of(pairs.begin(), pairs.end(), [&](const EaPair& p) { return p.name == acl; });
        if (!stored && fremovexattr(fd, acl) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
            *why = std::string(acl) + " cannot be removed: " + strerror(errno);
            return false;
        }
    }
    return true;
}

bool apply_dos_attributes(int fd, uint16_t attributes, std::string* why, bool* unsupported) {
    char text[16];
    snprintf(text, sizeof text, "0x%X", unsigned(attributes & KEPT_BITS));
    if (fsetxattr(fd, DOSATTRIB, text, strlen(text), 0) != 0) {
        if (unsupported && not_kept(errno)) {
            *unsupported = true;
            return true;
        }
        *why = std::string("attributes cannot be stored: ") + strerror(errno);
        return false;
    }
    return true;
}
