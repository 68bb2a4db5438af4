// File attributes on the host.
//
// Read-only is the owner's missing write permission. Hidden, system and
// archive live in the xattr user.DOSATTRIB as the text "0x" and the hex value
// of R|H|S|A, which Samba and Wine read too; Samba's binary forms are read as
// well, and written back in the form and version found, every field Samba
// keeps there left as it was. Without that xattr a file has the archive bit
// (it has never been backed up), and a name beginning with '.' reads as
// hidden. The forms and these rules are the host codec's (sys/codec), which
// the restore reads host files with too.
//
// When the archive bit is cleared the platform also stamps the file with its
// size and modification time (user.veldar.archived). A file whose size or
// time no longer matches was changed after its backup by some program that
// knows nothing of attributes, so it reads as having the archive bit again.
//
// The platform runs as root, which ignores permission bits: it refuses the
// writes a read-only file forbids itself (files.cpp), and where it needs to
// store an xattr on a read-only file it lifts the write bit for that moment.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "sys/codec/dosattrib.h"
#include "sys/codec/host_attributes.h"
#include "sys/fs/fs.h"

// The bits the xattr carries are the platform's own; directory and volume
// label never live there.
static_assert(DOS_STORED_BITS == (ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE));

bool dosattrib_parse(const uint8_t* data, size_t size, uint32_t* attributes) {
    DosAttrib found;
    if (!dosattrib_decode(data, size, &found)) return false;
    *attributes = found.attributes;
    return true;
}

// The stamp text for a file's status: its size and modification time.
static std::string archive_stamp(const struct stat& st) {
    return archive_stamp_text(uint64_t(st.st_size), st.st_mtim);
}

// The stamp stored when the archive bit is cleared: the file as it was when
// it was opened for the copy, so a change made while it was copied (or
// after the copy and before the clearing) still shows as one.
static std::string clearing_stamp(const struct stat& st) {
    OpenStamp opened;
    if (files_open_stamp(uint64_t(st.st_dev), uint64_t(st.st_ino), &opened))
        return archive_stamp_text(opened.size, opened.mtime);
    return archive_stamp(st);
}

uint16_t attributes_read(const std::string& host, const struct stat& st, const std::string& name) {
    uint16_t a = host_attributes_read(HostFile{host.c_str(), -1}, st, name);
    return S_ISDIR(st.st_mode) ? uint16_t(a | ATTR_DIRECTORY) : a;
}

// Result code of a failed xattr call.
static uint16_t xattr_code(int e) {
    if (e == ENOTSUP || e == EOPNOTSUPP) return ERROR_NOT_SUPPORTED;
    if (e == EROFS) return ERROR_WRITE_PROTECT;
    if (e == ENOENT || e == ENOTDIR) return ERROR_FILE_NOT_FOUND;
    if (e == ENOSPC || e == EDQUOT) return ERROR_DISK_FULL;
    return ERROR_ACCESS_DENIED;
}

// setxattr that lifts a read-only file's owner write bit for the moment it
// needs: an unprivileged owner may not store xattrs on a file it cannot write.
static int set_xattr(const std::string& host, const char* name, const std::string& value, const struct stat& st) {
    if (setxattr(host.c_str(), name, value.data(), value.size(), 0) == 0) return 0;
    int e = errno;
    if ((e != EACCES && e != EPERM) || (st.st_mode & S_IWUSR)) return e;
    if (chmod(host.c_str(), (st.st_mode | S_IWUSR) & 07777) != 0) return e;
    int r = setxattr(host.c_str(), name, value.data(), value.size(), 0) == 0 ? 0 : errno;
    chmod(host.c_str(), st.st_mode & 07777);
    return r;
}

static int remove_xattr(const std::string& host, const char* name, const struct stat& st) {
    if (removexattr(host.c_str(), name) == 0 || errno == ENODATA) return 0;
    int e = errno;
    if (e == ENOTSUP || (e != EACCES && e != EPERM) || (st.st_mode & S_IWUSR)) return e;
    if (chmod(host.c_str(), (st.st_mode | S_IWUSR) & 07777) != 0) return e;
    int r = removexattr(host.c_str(), name) == 0 || errno == ENODATA ? 0 : errno;
    chmod(host.c_str(), st.st_mode & 07777);
    return r;
}

// True when host's xattr name holds exactly value. Most runs find a file's
// attributes and stamp as the last run left them: reading them costs far
// less than storing them again (a journalled metadata change each).
static bool xattr_holds(const std::string& host, const char* name, const std::string& value) {
    char held[96];
    if (value.size() >= sizeof held) return false;
    ssize_t n = getxattr(host.c_str(), name, held, value.size() + 1);  // ERANGE when longer: not the same
    return n == ssize_t(value.size()) && memcmp(held, value.data(), value.size()) == 0;
}

// Stores value as user.DOSATTRIB (unless value_held: the xattr already
// holds exactly that) and, when A is clear in attributes, the archive stamp.
// A value already held is left as it is.
static uint16_t store_dosattrib(const std::string& host, const std::string& value, uint16_t attributes,
                                const struct stat& st, bool value_held) {
    if (!value_held)
        if (int e = set_xattr(host, DOSATTRIB_XATTR, value, st)) return xattr_code(e);
    int e = 0;
    if (attributes & ATTR_ARCHIVE) {
        bool absent = getxattr(host.c_str(), ARCHIVED_XATTR, nullptr, 0) < 0 && errno == ENODATA;
        if (!absent) e = remove_xattr(host, ARCHIVED_XATTR, st);
    } else {
        std::string stamp = clearing_stamp(st);
        if (!xattr_holds(host, ARCHIVED_XATTR, stamp)) e = set_xattr(host, ARCHIVED_XATTR, stamp, st);
    }
    return e ? xattr_code(e) : uint16_t(NO_ERROR);
}

// Applies the read-only bit: set clears every write bit, clear restores the owner's.
static uint16_t apply_read_only(const std::string& host, bool read_only, const struct stat& st) {
    mode_t mode = st.st_mode & 07777;
    mode_t want = read_only ? mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH) : mode | S_IWUSR;
    if (want == mode) return NO_ERROR;
    if (chmod(host.c_str(), want) != 0) return errno == EROFS ? ERROR_WRITE_PROTECT : ERROR_ACCESS_DENIED;
    return NO_ERROR;
}

// attributes_write for host whose status (links followed) the caller has
// just taken as st.
static uint16_t attributes_write_status(const std::string& host, const struct stat& st, uint16_t attributes,
                                        const std::string& name) {
    uint16_t implied = ATTR_ARCHIVE | (dosattrib_hidden_name(name) ? ATTR_HIDDEN : 0);
    uint16_t wanted = attributes & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE);
    // Attributes that differ from what the file implies are stored in any
    // case; only the implied ones depend on whether the xattr is there. One
    // read says both whether it is there and whether it already holds them.
    // A value in Samba's binary form is written back in that form.
    uint8_t held[DOSATTRIB_MAX];
    ssize_t n = getxattr(host.c_str(), DOSATTRIB_XATTR, held, sizeof held);
    bool present = n >= 0 || errno == ERANGE;
    DosAttrib found = DosAttrib();
    bool readable = n >= 0 && dosattrib_decode(held, size_t(n), &found);
    std::string value = dosattrib_encode(readable || found.binary ? &found : nullptr, attributes, DOS_STORED_BITS);
    bool value_held = n == ssize_t(value.size()) && memcmp(held, value.data(), value.size()) == 0;
    bool store = wanted != implied || present;
    uint16_t code = store ? store_dosattrib(host, value, attributes, st, value_held) : uint16_t(NO_ERROR);
    uint16_t r = apply_read_only(host, attributes & ATTR_READ_ONLY, st);
    return code ? code : r;
}

uint16_t attributes_write(const std::string& host, uint16_t attributes, const std::string& name) {
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
    return attributes_write_status(host, st, attributes, name);
}

uint16_t attributes_for_new_file(const std::string& host, uint16_t attribute, const std::string& name) {
    return attributes_write(host, uint16_t((attribute & (ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM)) | ATTR_ARCHIVE),
                            name);
}

// ---------------------------------------------------------------------------
// Operations.

uint16_t sys_query_file_mode(const char* path) {
    CallFrame call("query_file_mode");
    EmuPath p;
    uint16_t code = path_parse(path, &p);
    bool traced = call.traced();
    std::string emu = path_for_call(call, path, code, p);
    if (uint16_t f = call.fault(emu)) {
        call.end(f, emu);
        return 0;
    }
    if (code) {
        call.end(code, emu);
        return 0;
    }
    Medium m;
    Located l;
    if ((code = path_look(p, false, &m, &l))) {
        call.end(code, emu);
        return 0;
    }
    if (l.kind != ENTRY_FILE && l.kind != ENTRY_DIR) {
        call.end(located_missing_code(l), emu);
        return 0;
    }
    uint16_t a = m.ops ? m.ops->attributes(m, l) : attributes_read(l.host, l.st, p.parts.empty() ? "" : l.names.back());
    if (!traced) {
        call.end(NO_ERROR, "");
        return a;
    }
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02X", a);
    call.end(NO_ERROR, path_emulated(p.drive, l.names) + " " + hex);
    return a;
}

void sys_set_file_mode(const char* path, uint16_t attributes) {
    CallFrame call("set_file_mode");
    EmuPath p;
    uint16_t code = path_parse(path, &p);
    bool traced = call.traced();
    std::string emu = path_for_call(call, path, code, p);
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02X", attributes);
    std::string args = traced ? emu + " " + hex : std::string();
    if (uint16_t f = call.fault(emu)) {
        call.end(f, args);
        return;
    }
    if (code) {
        call.end(code, args);
        return;
    }
    Medium m;
    Located l;
    if ((code = path_look(p, true, &m, &l))) {
        call.end(code, args);
        return;
    }
    if (l.kind == ENTRY_SPECIAL || p.parts.empty())
        code = ERROR_ACCESS_DENIED;  // NOLINT(bugprone-branch-clone): each cause in its place in the order
    else if (l.kind == ENTRY_MISSING)
        code = located_missing_code(l);
    else if (l.via_link && !host_inside(m.root, l.host))
        code = ERROR_ACCESS_DENIED;  // the link's target is outside the drive
    else if (m.ops)
        code = m.ops->set_attributes(m, l, attributes & DOS_STORED_BITS);
    else
        code = attributes_write_status(l.host, l.st, attributes & DOS_STORED_BITS, l.names.back());
    call.end(code, traced ? path_emulated(p.drive, l.names) + " " + hex : std::string());
}
