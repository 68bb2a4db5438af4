// Attributes read off a host file. See host_attributes.h.
#include "sys/codec/host_attributes.h"

#include <sys/xattr.h>

#include "sys/codec/dosattrib.h"

static ssize_t get_xattr(const HostFile& f, const char* name, void* value, size_t size) {
    return f.path ? getxattr(f.path, name, value, size) : fgetxattr(f.fd, name, value, size);
}

uint16_t host_attributes_read(const HostFile& f, const struct stat& st, const std::string& name) {
    uint16_t a = 0;
    if (!(st.st_mode & S_IWUSR)) a |= DOS_READ_ONLY;
    uint8_t value[DOSATTRIB_MAX];
    ssize_t n = get_xattr(f, DOSATTRIB_XATTR, value, sizeof value);
    DosAttrib found;
    // A missing attribute and one longer than DOSATTRIB_MAX both give a negative n, so either
    // takes the defaults below, just like a value that does not decode.
    if (n < 0 || !dosattrib_decode(value, size_t(n), &found)) {
        a |= DOS_ARCHIVE;
        if (dosattrib_hidden_name(name)) a |= DOS_HIDDEN;
        return a;
    }
    // The mask drops a stored read-only bit, since the mode alone decides that one.
    a |= uint16_t(found.attributes & (DOS_HIDDEN | DOS_SYSTEM | DOS_ARCHIVE));
    if (!(a & DOS_ARCHIVE)) {
        char stamp[64];
        ssize_t m = get_xattr(f, ARCHIVED_XATTR, stamp, sizeof stamp - 1);
        // Without a stamp the archive bit stays clear; the byte held back above leaves room for
        // the terminator.
        if (m >= 0) {
            stamp[m] = 0;
            if (archive_stamp_text(uint64_t(st.st_size), st.st_mtim) != stamp) a |= DOS_ARCHIVE;
        }
    }
    return a;
}
