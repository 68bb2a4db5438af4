// Media kept in host folders: a fixed or network drive's directory, a
// diskette that is a folder, a FAT file system mounted at the bay. Their
// files are host files: the record opens them and hands the platform their
// descriptors, which it then reads, writes and commits itself (its writer
// thread, held tail and write-back work on descriptors); every other
// operation is a host call made here.
//
// File attributes on the host: read-only is the owner's missing write
// permission. Hidden, system and archive live in the xattr user.DOSATTRIB
// as the text "0x" and the hex value of R|H|S|A, which Samba and Wine read
// too; Samba's binary forms are read as well, and written back in the form
// and version found, every field Samba keeps there left as it was. Without
// that xattr a file has the archive bit (it has never been backed up), and
// a name beginning with '.' reads as hidden. The forms and these rules are
// the host codec's (sys/codec), which the restore reads host files with too.
//
// When the archive bit is cleared the platform also stamps the file with its
// size and modification time (user.veldar.archived). A file whose size or
// time no longer matches was changed after its backup by some program that
// knows nothing of attributes, so it reads as having the archive bit again.
//
// The platform runs as root, which ignores permission bits: it refuses the
// writes a read-only file forbids itself (fs/files.cpp), and where it needs
// to store an xattr on a read-only file it lifts the write bit for that
// moment.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "sys/codec/dosattrib.h"
#include "sys/codec/host_attributes.h"
#include "sys/media/media.h"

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
// it was opened for the copy (opened), so a change made while it was copied
// (or after the copy and before the clearing) still shows as one.
static std::string clearing_stamp(const struct stat& st, const OpenStamp* opened) {
    if (opened) return archive_stamp_text(opened->size, opened->mtime);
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
                                const struct stat& st, bool value_held, const OpenStamp* opened) {
    if (!value_held)
        if (int e = set_xattr(host, DOSATTRIB_XATTR, value, st)) return xattr_code(e);
    int e = 0;
    if (attributes & ATTR_ARCHIVE) {
        bool absent = getxattr(host.c_str(), ARCHIVED_XATTR, nullptr, 0) < 0 && errno == ENODATA;
        if (!absent) e = remove_xattr(host, ARCHIVED_XATTR, st);
    } else {
        std::string stamp = clearing_stamp(st, opened);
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
// just taken as st; a cleared archive bit is stamped with opened (see
// clearing_stamp).
static uint16_t attributes_write_status(const std::string& host, const struct stat& st, uint16_t attributes,
                                        const std::string& name, const OpenStamp* opened) {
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
    uint16_t code = store ? store_dosattrib(host, value, attributes, st, value_held, opened) : uint16_t(NO_ERROR);
    uint16_t r = apply_read_only(host, attributes & ATTR_READ_ONLY, st);
    return code ? code : r;
}

uint16_t attributes_write(const std::string& host, uint16_t attributes, const std::string& name) {
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
    return attributes_write_status(host, st, attributes, name, nullptr);
}

uint16_t attributes_for_new_file(const std::string& host, uint16_t attribute, const std::string& name) {
    return attributes_write(host, uint16_t((attribute & (ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM)) | ATTR_ARCHIVE),
                            name);
}

// ---------------------------------------------------------------------------
// Opening a host file.

// Host flags for access alone.
static int access_flags(uint16_t access) {
    return access == OPEN_ACCESS_READ ? O_RDONLY : access == OPEN_ACCESS_WRITE ? O_WRONLY : O_RDWR;
}

// Host flags for access with the locks it holds: the read locks on the
// access bytes need a descriptor open for reading, a write lock one open for
// writing.
static int lock_flags(uint16_t access, short hold) {
    int flags = access_flags(access);
    if (flags == O_WRONLY || (hold == F_WRLCK && flags == O_RDONLY)) flags = O_RDWR;
    return flags;
}

// Opens the object l locates (relative to its directory when the lookup
// held that open) with flags, retrying EINTR; a descriptor that a lock needs
// wider than the access asks falls back to the access alone (*can_hold then
// false). O_NONBLOCK keeps a FIFO swapped in under the name from hanging the
// open.
static int open_host(const Located& l, int flags, int base_flags, int extra, mode_t mode, bool* can_hold) {
    *can_hold = true;
    int fd;
    int used = flags | extra | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    do fd = openat(l.at_dir(), l.at_name(), used, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && flags != base_flags && (errno == EACCES || errno == EROFS || errno == ETXTBSY || errno == EPERM)) {
        *can_hold = false;
        used = base_flags | extra | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        do fd = openat(l.at_dir(), l.at_name(), used, mode);
        while (fd < 0 && errno == EINTR);
    }
    // O_NONBLOCK stays on: it changes nothing for a regular file, and the
    // caller closes anything else at once.
    return fd;
}

// The host's side of an open: the file l locates opened (made anew when
// create), tested against what stands in its way, cut to nothing when
// replace, and given its attribute when new or replaced.
static uint16_t folder_open(const Medium& m, const EmuPath& p, const Located& l, bool create, bool replace,
                            uint16_t attribute, bool writing, uint16_t access, uint16_t share,
                            std::shared_ptr<MediumFile>* out, uint64_t* dev, uint64_t* ino) {
    (void)writing;  // the descriptor's access says it
    short hold = share_held_lock(share);
    int base = access_flags(access), flags = lock_flags(access, hold);
    bool can_hold = true;
    int fd;
    if (!create) {
        fd = open_host(l, flags, base, l.via_link ? 0 : O_NOFOLLOW, 0, &can_hold);
    } else {
        if (medium_name_reserved(m, p)) return ERROR_ACCESS_DENIED;
        fd = open_host(l, flags, base, O_CREAT | O_EXCL | O_NOFOLLOW, 0666, &can_hold);
    }
    if (fd < 0) return errno_code(errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (!create && (st.st_dev != l.st.st_dev || st.st_ino != l.st.st_ino))) {
        // Something else took the name between the lookup and the open.
        close(fd);
        return ERROR_ACCESS_DENIED;
    }
    uint16_t code = NO_ERROR;
    // Another process's open of the file stands in the way of replacing it
    // as much as one of this process.
    if (replace && files_held_elsewhere(fd)) code = ERROR_SHARING_VIOLATION;
    if (code || (code = share_locks_take(fd, host_share_place, access, share, can_hold))) {
        close(fd);
        return code;
    }
    std::shared_ptr<MediumUsage> usage = medium_usage(m);
    if (replace && st.st_size > 0) {
        if (ftruncate(fd, 0) != 0) {
            code = errno_code(errno);
            close(fd);
            return code;
        }
        if (usage) {
            std::lock_guard<std::mutex> g(usage_mutex());
            usage_resize(*usage, uint64_t(st.st_size), 0);
        }
    }
    if (create || replace) {
        // The new file's attribute; where xattrs are missing only R sticks,
        // which leaves the file usable.
        attributes_for_new_file(l.host, attribute, create ? p.parts.back() : l.names.back());
    }
    auto file = std::make_shared<MediumFile>(&folder_ops);
    file->fd = fd;
    file->st = st;
    file->usage = usage;
    *dev = uint64_t(st.st_dev);
    *ino = uint64_t(st.st_ino);
    *out = file;
    return NO_ERROR;
}

static uint16_t folder_may_open(const Medium& m, const Located& l, bool writing) {
    if (l.via_link && writing && !host_inside(m.root, l.host)) return ERROR_ACCESS_DENIED;
    if (uint64_t(l.st.st_size) > 0xFFFFFFFFull) return ERROR_ACCESS_DENIED;
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// The rest of the record.

static uint16_t folder_remove(const Medium& m, const Located& l) {
    return medium_remove_file(m, l, !l.via_link && !(l.st.st_mode & S_IWUSR));
}

static uint16_t folder_make_dir(const Medium&, const EmuPath&, const Located& l) {
    return mkdir(l.host.c_str(), 0777) != 0 ? errno_code(errno) : uint16_t(NO_ERROR);
}

static uint16_t folder_dir_refusal(const Medium&, const Located& l) {
    return host_dir_unreadable(l.host, l.st) ? uint16_t(ERROR_ACCESS_DENIED) : uint16_t(NO_ERROR);
}

static uint16_t folder_attributes(const Medium&, const Located& l) {
    return attributes_read(l.host, l.st, l.names.empty() ? "" : l.names.back());
}

static uint16_t folder_set_attributes(const Medium& m, const Located& l, uint16_t attributes, const OpenStamp* opened) {
    if (l.via_link && !host_inside(m.root, l.host))
        return ERROR_ACCESS_DENIED;  // the link's target is outside the drive
    return attributes_write_status(l.host, l.st, attributes, l.names.back(), opened);
}

static uint16_t folder_set_label(const Medium& m, const std::string& label) {
    return volume_write(m.root, label, m.size_kb, m.write_protected);
}

static std::string folder_identity(const Medium& m) {
    return m.type == DRIVE_DISKETTE ? m.root : std::string();
}

const MediumOps folder_ops = {
    .locate = folder_locate,
    .open = folder_open,
    .may_open = folder_may_open,
    .read = nullptr,
    .write = nullptr,
    .size = nullptr,
    .commit = nullptr,
    .remove = folder_remove,
    .make_dir = folder_make_dir,
    .list = folder_list,
    .dir_refusal = folder_dir_refusal,
    .attributes = folder_attributes,
    .set_attributes = folder_set_attributes,
    .set_label = folder_set_label,
    .allocation = folder_allocation,
    .survey = folder_survey,
    .format = folder_format,
    .identity = folder_identity,
    .keeps_eas = true,
};
