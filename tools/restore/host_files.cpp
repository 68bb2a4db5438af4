// Host files for restoring and comparing. See host_files.h.
#include "host_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "sys/codec/dosattrib.h"
#include "sys/ea_names.h"

namespace {

// The order counts: apply_eas skips ACLS[1] for anything but a folder, so the default ACL must
// stay second.
const char* const ACLS[] = {"system.posix_acl_access", "system.posix_acl_default"};

}  // namespace

// Whether a failed xattr call says the file system keeps no such attributes.
static bool not_kept(int e) {
    // Errors such as a full disk or a refused permission are not this case and stay failures for
    // the callers.
    return e == EOPNOTSUPP;
}

// Sizes are asked for first with a null buffer, then the bytes are fetched. A list that cannot be
// read gives an empty result, the same as a file without attributes, and a value that cannot be
// read is left out.
std::vector<EaPair> host_eas(int fd) {
    std::vector<EaPair> out;
    ssize_t n = flistxattr(fd, nullptr, 0);
    if (n <= 0) return out;
    std::string names(size_t(n), '\0');
    n = flistxattr(fd, names.data(), names.size());
    if (n < 0) return out;
    // The list may have shrunk between the two calls; cutting it to what came back keeps leftover
    // zero bytes from being parsed as empty names.
    names.resize(size_t(n));
    for (size_t i = 0; i < names.size();) {
        std::string full = names.c_str() + i;
        // Names lie end to end, each closed by a zero byte: in "user.a", "user.bc" the first is 6
        // long, so the next starts at 7.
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

// Stops at the first failure, and what was set before it stays on the file. *unsupported is set
// but never cleared, so one flag can serve several calls.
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
        // ACLs carry their full host name in the list, so the names compare directly.
        bool stored = std::any_of(pairs.begin(), pairs.end(), [&](const EaPair& p) { return p.name == acl; });
        // ENODATA means there was no such ACL to remove, which is the wanted end state already.
        if (!stored && fremovexattr(fd, acl) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
            *why = std::string(acl) + " cannot be removed: " + strerror(errno);
            return false;
        }
    }
    return true;
}

bool apply_dos_attributes(int fd, uint16_t attributes, std::string* why, bool* unsupported) {
    // A file the restore writes is new: it holds no form to keep.
    std::string text = dosattrib_encode(nullptr, attributes, DOS_STORED_BITS);
    if (fsetxattr(fd, DOSATTRIB_XATTR, text.data(), text.size(), 0) != 0) {
        if (unsupported && not_kept(errno)) {
            *unsupported = true;
            // True although nothing was stored: only *unsupported tells the caller so.
            return true;
        }
        *why = std::string("attributes cannot be stored: ") + strerror(errno);
        return false;
    }
    return true;
}
