// Path queries: canonical full names and extended-attribute lists.
//
// A canonical name is "X:\Dir\Name" with each existing component as it is on
// disk; a component that does not exist, or that cannot be looked at because
// the drive holds no readable medium, keeps the case it was given, so the
// query never needs a diskette.
//
// The extended attributes of a host file are its xattrs in the user.
// namespace (named without "user.") and its POSIX ACLs, by their full names;
// the platform's own xattrs (user.DOSATTRIB, user.veldar.*) are not among
// them. The list handed back is:
//
//     u32  total length in bytes, these four included
//     then per attribute, sorted by name:
//     u8 flags (0), u8 name length, u16 value length, name, NUL, value
//
// A list without attributes is 4 bytes long; after a failed query its size
// field reads 4, so a caller stores nothing.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/xattr.h>

#include "sys/codec/byte_order.h"
#include "sys/ea_names.h"
#include "sys/fs/fs.h"

namespace {

// One attribute of the list.
struct Attribute {
    std::string name;   // as the list names it
    std::string value;  // its bytes
};

}  // namespace

static const size_t LIST_LIMIT = 65535;  // a list never exceeds one segment

namespace {

// The host object whose xattrs are read: by a descriptor open on it when
// there is one (the host then need not walk its path again), else by path.
struct XattrSource {
    int fd;  // -1: by path
    const std::string& path;

    ssize_t list(char* out, size_t size) const {
        return fd >= 0 ? flistxattr(fd, out, size) : listxattr(path.c_str(), out, size);
    }
    ssize_t get(const char* name, void* out, size_t size) const {
        return fd >= 0 ? fgetxattr(fd, name, out, size) : getxattr(path.c_str(), name, out, size);
    }
};

}  // namespace

// Reads a whole xattr value; a value that grows between the size query and
// the read is read again. False when it cannot be read (*e the errno).
static bool read_xattr(const XattrSource& host, const char* name, std::string* value, int* e) {
    // Most values are short: a first read into room of ordinary size
    // usually answers without asking for the size.
    char first[1024];
    ssize_t got = host.get(name, first, sizeof first);
    if (got >= 0) {
        value->assign(first, size_t(got));
        return true;
    }
    if (errno != ERANGE) return *e = errno, false;
    for (int tries = 0; tries < 8; tries++) {
        ssize_t n = host.get(name, nullptr, 0);
        if (n < 0) return *e = errno, false;
        if (size_t(n) > LIST_LIMIT) return *e = E2BIG, false;
        value->resize(size_t(n));
        ssize_t r = host.get(name, value->data(), value->size());
        if (r >= 0) {
            value->resize(size_t(r));
            return true;
        }
        if (errno != ERANGE) return *e = errno, false;
    }
    return *e = ERANGE, false;
}

// The attributes of host, sorted by name. 0, 111 (too big) or a result code.
static uint16_t collect_attributes(const XattrSource& host, std::vector<Attribute>* out) {
    out->clear();
    // Most files carry only a few short names: a first read into a buffer of
    // ordinary size usually answers without asking for the size.
    char first[1024];
    ssize_t got = host.list(first, sizeof first);
    if (got < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) return NO_ERROR;  // no xattrs here: no attributes
    if (got < 0 && errno != ERANGE)
        return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    std::string names(first, got > 0 ? size_t(got) : 0);
    for (int tries = 0; got < 0; tries++) {
        ssize_t n = host.list(nullptr, 0);
        if (n < 0) {
            if (errno == ENOTSUP || errno == EOPNOTSUPP) return NO_ERROR;  // no xattrs here: no attributes
            return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        }
        names.resize(size_t(n));
        ssize_t r = n ? host.list(names.data(), names.size()) : 0;
        if (r >= 0) {
            names.resize(size_t(r));
            break;
        }
        if (errno != ERANGE || tries >= 8) return ERROR_ACCESS_DENIED;
    }
    for (size_t i = 0; i < names.size();) {
        std::string full = names.c_str() + i;
        i += full.size() + 1;
        std::string shown;
        if (!ea_listed_name(full, &shown)) continue;
        Attribute a;
        a.name = shown;
        int e = 0;
        if (!read_xattr(host, full.c_str(), &a.value, &e)) {
            if (e == ENODATA) continue;  // removed meanwhile
            return e == E2BIG ? ERROR_BUFFER_OVERFLOW : ERROR_ACCESS_DENIED;
        }
        if (a.name.size() > 255) continue;
        out->push_back(std::move(a));
    }
    std::sort(out->begin(), out->end(), [](const Attribute& a, const Attribute& b) { return a.name < b.name; });
    return NO_ERROR;
}

// Bytes of the list for attrs.
static size_t list_length(const std::vector<Attribute>& attrs) {
    size_t total = 4;
    for (const Attribute& a : attrs) total += 4 + a.name.size() + 1 + a.value.size();
    return total;
}

static void write_list(uint8_t* out, const std::vector<Attribute>& attrs) {
    put_le32(out, uint32_t(list_length(attrs)));
    uint8_t* p = out + 4;
    for (const Attribute& a : attrs) {
        p[0] = 0;
        p[1] = uint8_t(a.name.size());
        put_le16(p + 2, uint16_t(a.value.size()));
        memcpy(p + 4, a.name.data(), a.name.size());
        p[4 + a.name.size()] = 0;
        memcpy(p + 5 + a.name.size(), a.value.data(), a.value.size());
        p += 5 + a.name.size() + a.value.size();
    }
}

// The canonical name of p: on-disk case where the medium can be looked at.
static std::string canonical_name(const EmuPath& p) {
    Medium m;
    drive_look(p.drive, &m);
    if (!medium_readable(m)) return path_emulated(p);
    Located l;
    path_locate(m, p, &l);
    return path_emulated(p.drive, l.names);
}

// Level PATH_INFO_ALL_EAS: fills the result list of the query block at
// buffer. The list's size field, on entry, is the room the caller has.
static uint16_t query_all_eas(const EmuPath& p, uint16_t parse_code, uint16_t fault, void* buffer, uint16_t size,
                              std::string* note) {
    if (!buffer || size < sizeof(EaQueryBlock)) return ERROR_INVALID_PARAMETER;
    EaQueryBlock block;
    memcpy(&block, buffer, sizeof block);
    uint8_t* seg = sys_segment_address(uint16_t(block.result >> 16));
    if (!seg) return ERROR_INVALID_PARAMETER;
    uint8_t* list = seg + (block.result & 0xFFFF);
    size_t room = 65536 - (block.result & 0xFFFF);
    if (room < 4) return ERROR_INVALID_PARAMETER;
    uint32_t asked = get_le32(list);
    room = std::min<size_t>({room, asked, LIST_LIMIT});
    uint16_t code = fault ? fault : parse_code;
    std::vector<Attribute> attrs;
    if (!code) {
        Medium m;
        drive_look(p.drive, &m);
        code = medium_refusal(m, false);
        // A host file the platform holds open for reading under this very
        // path is the file the open found: its attributes are read through
        // the descriptor, and the path is not looked at again. The copy
        // asks for a file's list right after opening it, and a name
        // replaced in between is what the changed-file check at the end of
        // the copy reports.
        const int open_fd = code || !m.ops->keeps_eas ? -1 : files_fd_opened_as(p.drive, p.parts, m.ops->identity(m));
        static const std::string no_host;
        if (open_fd >= 0) {
            code = collect_attributes({open_fd, no_host}, &attrs);
        } else if (!code) {
            Located l;
            path_locate(m, p, &l);
            if (l.kind != ENTRY_FILE && l.kind != ENTRY_DIR)
                code = l.kind == ENTRY_SPECIAL ? uint16_t(ERROR_ACCESS_DENIED) : located_missing_code(l);
            else if (m.ops->keeps_eas)  // a FAT entry keeps none: its list stays empty
                // A file the platform holds open is read through that
                // descriptor: the lookup has just found that very file
                // (device and inode) under the name.
                code = collect_attributes(
                    {l.kind == ENTRY_FILE ? files_open_fd(uint64_t(l.st.st_dev), uint64_t(l.st.st_ino)) : -1, l.host},
                    &attrs);
        }
    }
    if (!code && list_length(attrs) > room) code = ERROR_BUFFER_OVERFLOW;
    block.error_offset = 0;
    memcpy(buffer, &block, sizeof block);
    if (code) {
        put_le32(list, 4);
        return code;
    }
    write_list(list, attrs);
    if (note) *note = std::to_string(attrs.size()) + " " + std::to_string(list_length(attrs));
    return NO_ERROR;
}

void sys_query_path_info(const char* path, uint16_t level, void* buffer, uint16_t size) {
    CallFrame call("query_path_info");
    EmuPath p;
    uint16_t code = path_parse(path, &p);
    bool traced = call.traced();
    std::string emu = path_for_call(call, path, code, p);
    std::string args = traced ? emu + " " + std::to_string(level) : std::string();
    uint16_t fault = call.fault(emu);
    if (level == PATH_INFO_ALL_EAS) {
        std::string note;
        code = query_all_eas(p, code, fault, buffer, size, traced ? &note : nullptr);
        call.end(code, note.empty() ? args : args + " " + note);
        return;
    }
    if (fault) {
        call.end(fault, args);
        return;
    }
    if (level != PATH_INFO_FULL_NAME) {
        call.end(ERROR_INVALID_LEVEL, args);
        return;
    }
    if (code) {
        call.end(code, args);
        return;
    }
    if (!buffer) {
        call.end(ERROR_INVALID_PARAMETER, args);
        return;
    }
    std::string name = canonical_name(p);
    if (name.size() + 1 > size) {
        call.end(ERROR_BUFFER_OVERFLOW, args);
        return;
    }
    memcpy(buffer, name.c_str(), name.size() + 1);
    call.end(NO_ERROR, traced ? args + " " + name : args);
}
