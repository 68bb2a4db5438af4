// The mounted set: FUSE operations over the index, data read from the
// disks under one lock, since a source has one current disk.
#define FUSE_USE_VERSION 312
#include "mount.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fuse_lowlevel.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "commands.h"
#include "host_files.h"
#include "mount_index.h"
#include "sys/codec/dosattrib.h"
#include "sys/codec/folder_walk.h"
#include "sys/codec/packed_time.h"
#include "sys/ea_names.h"

namespace {

// How long a read waits, by default, for a diskette it asked for.
constexpr unsigned DEFAULT_DISK_WAIT = 10;
// File-system type shown in the mount table: "fuse." and this.
constexpr char SUBTYPE[] = "veldar";

// The set being served.
struct Mounted {
    MountIndex index;                                      // the tree
    CopyingSource* source;                                 // where its disks are read
    std::mutex disk_lock;                                  // held while the source is used
    unsigned current = 0;                                  // disk the source has current and checked, 0 for none
    bool foreground = false;                               // messages go to standard error, else to the system log
    unsigned disk_wait = 0;                                // seconds a read waits for a diskette it asked for
    uid_t uid = 0;                                         // owner shown for every entry
    gid_t gid = 0;                                         // group shown for every entry
    mode_t umask = 022;                                    // taken off every mode, as restore does
    std::mutex say_lock;                                   // one message at a time
    std::string last_said;                                 // the last message, not repeated at once
    std::chrono::steady_clock::time_point last_said_at{};  // when it was said
};

Mounted* served = nullptr;

// A message of the running mount. The same line again within two seconds
// is left out, so a program that retries a failing read cannot flood the log.
void say(const std::string& line) {
    std::lock_guard<std::mutex> hold(served->say_lock);
    auto now = std::chrono::steady_clock::now();
    if (line == served->last_said && now - served->last_said_at < std::chrono::seconds(2)) return;
    served->last_said = line;
    served->last_said_at = now;
    if (served->foreground)
        fprintf(stderr, "veldar-restore: %s\n", line.c_str());
    else
        syslog(LOG_WARNING, "%s", line.c_str());
}

// Makes disk current, when it is the very disk the index was read from;
// "" then, else why not. Caller holds disk_lock.
std::string take_disk(unsigned disk) {
    Mounted& m = *served;
    if (m.current == disk && m.source->disk_in_place()) return "";
    m.current = 0;
    DiskImage image{};
    if (m.source->open_disk(disk, "", &image) != DiskOutcome::READY)
        return image.why.empty() ? "disk " + std::to_string(disk) + " cannot be read" : image.why;
    const MountDisk& want = m.index.disks[disk & 0xFF];
    uint64_t fingerprint = 0;
    if (image.control_size != want.control_size || image.data_size != want.data_size ||
        !control_fingerprint(*m.source, image.control_size, &fingerprint) || fingerprint != want.fingerprint)
        return "disk " + std::to_string(disk) + " is not the disk the set was mounted from";
    m.current = disk;
    return "";
}

// Reads size bytes at offset of the file node into buf; the count, or
// -EIO after saying why. Every part is read from its own disk, so a read
// returns the file's bytes or none.
int read_file(const char* path, const MountNode& node, char* buf, size_t size, uint64_t offset) {
    Mounted& m = *served;
    if (offset >= node.size) return 0;
    size = size_t(std::min<uint64_t>(size, node.size - offset));
    std::lock_guard<std::mutex> hold(m.disk_lock);
    uint64_t file_at = 0;
    size_t done = 0;
    for (uint32_t i = 0; i < node.count && done < size; i++) {
        const MountPart& p = m.index.parts[node.first + i];
        uint64_t want = offset + done;
        if (want >= file_at + p.length) {
            file_at += p.length;
            continue;
        }
        std::string why = take_disk(p.disk);
        if (!why.empty() && m.source->removable_disks() && m.disk_wait > 0) {
            say("Insert diskette " + std::to_string(p.disk) + " of the set in drive " + m.source->describe() + " for " +
                path + " (waiting " + std::to_string(m.disk_wait) + " s).");
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(m.disk_wait);
            while (!why.empty() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                why = take_disk(p.disk);
            }
        }
        if (!why.empty()) {
            say("a read of " + std::string(path) + " fails: " + why);
            return -EIO;
        }
        uint32_t n = uint32_t(std::min<uint64_t>(size - done, file_at + p.length - want));
        if (!m.source->read_data(p.data_offset + (want - file_at), reinterpret_cast<uint8_t*>(buf) + done, n)) {
            m.current = 0;
            say("a read of " + std::string(path) + " fails: disk " + std::to_string(p.disk) +
                " cannot be read at offset " + std::to_string(p.data_offset + (want - file_at)));
            return -EIO;
        }
        done += n;
        file_at += p.length;
    }
    return int(done);
}

void fill_stat(uint32_t id, struct stat* st) {
    const Mounted& m = *served;
    const MountNode& n = m.index.nodes[id];
    memset(st, 0, sizeof *st);
    st->st_ino = ino_t(id) + 1;
    st->st_uid = m.uid;
    st->st_gid = m.gid;
    st->st_blksize = 65536;
    time_t when = m.index.built_at;
    if (n.kind == NODE_DIR) {
        st->st_mode = S_IFDIR | (0777 & ~m.umask);
        st->st_nlink = 2;
        for (uint32_t i = 0; i < n.count; i++)
            if (m.index.nodes[m.index.children[n.first + i]].kind == NODE_DIR) st->st_nlink++;
    } else {
        bool read_only = n.kind == NODE_PROBLEMS || (n.attributes & 0x01);
        st->st_mode = S_IFREG | ((read_only ? 0444 : 0666) & ~m.umask);
        st->st_nlink = 1;
        st->st_size = off_t(n.kind == NODE_PROBLEMS ? m.index.problems.size() : n.size);
        st->st_blocks = (st->st_size + 511) / 512;
        if (n.kind == NODE_FILE && !packed_to_time(n.write_date, n.write_time, &when)) when = m.index.built_at;
    }
    st->st_mtim.tv_sec = st->st_atim.tv_sec = st->st_ctim.tv_sec = when;
}

// --- the operations ---------------------------------------------------------
//
// The kernel's inode numbers are the index's node numbers plus one (the
// root is 1), so nothing is kept per inode the kernel has seen: forgetting
// one costs nothing, and memory stays what the index takes.

// The tree never changes while it is mounted: the kernel may keep names,
// attributes and pages for as long as it likes.
constexpr double FOREVER = 86400;

// The node of a kernel inode number, or -1.
int64_t node_of(fuse_ino_t ino) {
    return ino >= 1 && ino <= served->index.nodes.size() ? int64_t(ino - 1) : -1;
}

fuse_entry_param entry_of(uint32_t id) {
    fuse_entry_param e{};
    e.ino = fuse_ino_t(id) + 1;
    e.attr_timeout = FOREVER;
    e.entry_timeout = FOREVER;
    fill_stat(id, &e.attr);
    return e;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    int64_t folder = node_of(parent);
    int64_t id = folder < 0 ? -1 : served->index.find_child(uint32_t(folder), name, strlen(name));
    if (id < 0) {
        // A name that is not there stays not there: the kernel may remember that.
        fuse_entry_param e{};
        e.entry_timeout = FOREVER;
        fuse_reply_entry(req, &e);
        return;
    }
    fuse_entry_param e = entry_of(uint32_t(id));
    fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)fi;
    int64_t id = node_of(ino);
    if (id < 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fill_stat(uint32_t(id), &st);
    fuse_reply_attr(req, &st, FOREVER);
}

// One listing of a folder, from entry offset on: "." and ".." are entries
// 0 and 1, child i is entry i + 2. With plus, each entry carries its
// attributes, so ls -l needs no lookup of its own.
void list_folder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, bool plus) {
    const MountIndex& ix = served->index;
    int64_t id = node_of(ino);
    if (id < 0 || ix.nodes[size_t(id)].kind != NODE_DIR) {
        fuse_reply_err(req, id < 0 ? ENOENT : ENOTDIR);
        return;
    }
    const MountNode& n = ix.nodes[size_t(id)];
    std::vector<char> buf(size);
    size_t used = 0;
    for (uint64_t at = uint64_t(std::max<off_t>(offset, 0)); at < uint64_t(n.count) + 2; at++) {
        std::string name;
        fuse_entry_param e{};
        if (at < 2) {
            name = at == 0 ? "." : "..";
            e.ino = at == 0
                        ? ino
                        : fuse_ino_t(ix.nodes[size_t(id)].parent == NO_PARENT ? 0 : ix.nodes[size_t(id)].parent) + 1;
            e.attr.st_ino = e.ino;
            e.attr.st_mode = S_IFDIR;
        } else {
            uint32_t child = ix.children[n.first + uint32_t(at - 2)];
            name = ix.name_of(child);
            // The versions stay out of listings, so that tar, du and diff -r
            // of the mount see the set's tree once; they are there by name.
            if (id == 0 && name == VERSIONS_NAME) continue;
            e = entry_of(child);
        }
        size_t need =
            plus ? fuse_add_direntry_plus(req, buf.data() + used, size - used, name.c_str(), &e, off_t(at + 1))
                 : fuse_add_direntry(req, buf.data() + used, size - used, name.c_str(), &e.attr, off_t(at + 1));
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)fi;
    list_folder(req, ino, size, offset, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)fi;
    list_folder(req, ino, size, offset, true);
}

void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    int64_t id = node_of(ino);
    if (id < 0) {
        fuse_reply_err(req, ENOENT);
    } else if (served->index.nodes[size_t(id)].kind == NODE_DIR) {
        fuse_reply_err(req, EISDIR);
    } else if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) {
        fuse_reply_err(req, EROFS);
    } else {
        fi->keep_cache = 1;
        fuse_reply_open(req, fi);
    }
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)fi;
    const MountIndex& ix = served->index;
    int64_t id = node_of(ino);
    if (id < 0 || offset < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    const MountNode& n = ix.nodes[size_t(id)];
    if (n.kind == NODE_PROBLEMS) {
        size_t at = size_t(std::min<uint64_t>(uint64_t(offset), ix.problems.size()));
        fuse_reply_buf(req, ix.problems.data() + at, std::min(size, ix.problems.size() - at));
        return;
    }
    std::vector<char> buf(size);
    int got = read_file(ix.path_of(uint32_t(id)).c_str(), n, buf.data(), size, uint64_t(offset));
    if (got < 0)
        fuse_reply_err(req, -got);
    else
        fuse_reply_buf(req, buf.data(), size_t(got));
}

// The node's attributes as xattrs: its stored list (as restore puts it
// back), and user.DOSATTRIB for a file.
std::vector<EaPair> node_xattrs(const MountNode& n) {
    const MountIndex& ix = served->index;
    std::vector<EaPair> out;
    if (n.ea_length) {
        std::vector<uint8_t> list(ix.eas.begin() + n.ea_at, ix.eas.begin() + n.ea_at + n.ea_length);
        std::vector<EaPair> pairs;
        std::string why;
        if (parse_ea_list(list, &pairs, &why))
            for (const EaPair& p : pairs) {
                // The platform's own names are never part of a list; one
                // that claims such a name would stand for what the set
                // says itself.
                if (p.name == "DOSATTRIB" || p.name.compare(0, 7, "veldar.") == 0) continue;
                out.push_back(EaPair{ea_host_name(p.name), p.value});
            }
    }
    if (n.kind == NODE_FILE) out.push_back(EaPair{"user.DOSATTRIB", dosattrib_text(n.attributes & DOS_STORED_BITS)});
    return out;
}

// Answers an xattr request with bytes: their size when size is 0, ERANGE
// when they do not fit.
void reply_xattr_bytes(fuse_req_t req, const std::string& bytes, size_t size) {
    if (size == 0)
        fuse_reply_xattr(req, bytes.size());
    else if (size < bytes.size())
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, bytes.data(), bytes.size());
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    int64_t id = node_of(ino);
    if (id < 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    for (const EaPair& p : node_xattrs(served->index.nodes[size_t(id)]))
        if (p.name == name) {
            reply_xattr_bytes(req, p.value, size);
            return;
        }
    fuse_reply_err(req, ENODATA);
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    int64_t id = node_of(ino);
    if (id < 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    std::string names;
    for (const EaPair& p : node_xattrs(served->index.nodes[size_t(id)])) names += p.name + '\0';
    reply_xattr_bytes(req, names, size);
}

void op_statfs(fuse_req_t req, fuse_ino_t ino) {
    (void)ino;
    const MountIndex& ix = served->index;
    struct statvfs st {};
    uint64_t bytes = 0;
    for (const MountPart& p : ix.parts) bytes += p.length;
    st.f_bsize = st.f_frsize = 4096;
    st.f_blocks = (bytes + 4095) / 4096;
    st.f_files = ix.nodes.size();
    st.f_namemax = 255;
    st.f_flag = ST_RDONLY;
    fuse_reply_statfs(req, &st);
}

// Every change is refused: a set is read, never written. (The mount is
// read-only, so the kernel refuses most of them before they come here.)
void refuse(fuse_req_t req) {
    fuse_reply_err(req, EROFS);
}

}  // namespace

std::string check_mount_request(const MountOptions& options) {
    struct stat st;
    const std::string& at = options.mountpoint;
    if (lstat(at.c_str(), &st) != 0) return at + ": " + strerror(errno);
    if (!S_ISDIR(st.st_mode)) return at + ": not a folder";
    std::vector<std::string> names;
    if (!folder_entry_names(at, &names)) return at + ": " + strerror(errno);
    // A set mounted over files would hide them, and over its own disks
    // would hide the set from itself.
    if (!names.empty()) return at + ": not an empty folder";
    size_t start = 0;
    const std::string& o = options.options;
    while (start <= o.size() && !o.empty()) {
        size_t end = o.find(',', start);
        std::string one = o.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (one == "rw" || one == "suid" || one == "dev")
            return "-o " + one + " is not offered: a set is mounted read-only, without devices or set-user-ID files";
        if (one.compare(0, 5, "wait=") == 0 &&
            (one.size() == 5 || one.find_first_not_of("0123456789", 5) != std::string::npos))
            return "-o wait= needs a number of seconds";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

int mount_set(CopyingSource& source, const MountOptions& options) {
    static Mounted m;
    served = &m;
    m.source = &source;
    m.foreground = options.foreground;
    m.uid = getuid();
    m.gid = getgid();
    m.umask = umask(0);
    umask(m.umask);
    m.disk_wait = DEFAULT_DISK_WAIT;

    // The options the file system itself takes, and the ones that are ours.
    // auto_unmount: a mount whose process is killed is taken off by
    // fusermount3, instead of leaving a dead mount point behind.
    std::string fuse_options =
        std::string("ro,default_permissions,auto_unmount,fsname=veldar-restore,subtype=") + SUBTYPE;
    size_t start = 0;
    const std::string& o = options.options;
    while (!o.empty() && start <= o.size()) {
        size_t end = o.find(',', start);
        std::string one = o.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (one.compare(0, 5, "wait=") == 0)
            m.disk_wait = unsigned(std::min(strtoul(one.c_str() + 5, nullptr, 10), 3600ul));
        else if (!one.empty() && one != "ro")
            fuse_options += "," + one;
        if (end == std::string::npos) break;
        start = end + 1;
    }

    build_mount_index(source, &m.index, [] { return stop_now.load(); });
    // What the build needed beside the index goes back to the system: the
    // mount lives long, and its memory should be the index's.
    malloc_trim(0);
    if (m.index.stopped || stop_now.load()) {
        fprintf(stderr, "veldar-restore: stopped; nothing is mounted.\n");
        return EXIT_INTERRUPTED;
    }
    if (m.index.disks_read == 0) {
        // An empty mount would only hide that nothing could be read.
        fprintf(stderr, "veldar-restore: no disk of the set could be read; nothing is mounted.\n");
        return EXIT_DAMAGED;
    }
    source.ask_for_disks(false);
    m.current = 0;
    // What the mount shows, in one line: the tree, the runs, what is left out.
    std::string line = "veldar-restore: " + std::to_string(m.index.files_shown) + " files at " + options.mountpoint;
    if (m.index.runs > 1)
        line += " (" + std::to_string(m.index.copies) + " copies from " + std::to_string(m.index.runs) + " runs in " +
                VERSIONS_NAME + ")";
    if (!m.index.problems.empty())
        line += "; " + std::to_string(m.index.files_left_out) +
                " left out, and what is wrong with the set, listed in " + PROBLEMS_NAME;
    fprintf(stderr, "%s.\n", line.c_str());

    struct fuse_lowlevel_ops ops = {};
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.readdir = op_readdir;
    ops.readdirplus = op_readdirplus;
    ops.open = op_open;
    ops.read = op_read;
    ops.getxattr = op_getxattr;
    ops.listxattr = op_listxattr;
    ops.statfs = op_statfs;
    ops.setattr = [](fuse_req_t req, fuse_ino_t, struct stat*, int, struct fuse_file_info*) { refuse(req); };
    ops.mknod = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { refuse(req); };
    ops.mkdir = [](fuse_req_t req, fuse_ino_t, const char*, mode_t) { refuse(req); };
    ops.unlink = [](fuse_req_t req, fuse_ino_t, const char*) { refuse(req); };
    ops.rmdir = [](fuse_req_t req, fuse_ino_t, const char*) { refuse(req); };
    ops.symlink = [](fuse_req_t req, const char*, fuse_ino_t, const char*) { refuse(req); };
    ops.rename = [](fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned int) { refuse(req); };
    ops.link = [](fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { refuse(req); };
    ops.write = [](fuse_req_t req, fuse_ino_t, const char*, size_t, off_t, struct fuse_file_info*) { refuse(req); };
    ops.setxattr = [](fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) { refuse(req); };
    ops.removexattr = [](fuse_req_t req, fuse_ino_t, const char*) { refuse(req); };
    ops.create = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, struct fuse_file_info*) { refuse(req); };

    std::string program = "veldar-restore";
    std::string dash_o = "-o";
    char* argv[] = {program.data(), dash_o.data(), fuse_options.data(), nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);
    struct fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (!session) {
        fprintf(stderr, "veldar-restore: the mount options are not understood: %s\n", options.options.c_str());
        return EXIT_DAMAGED;
    }
    if (fuse_session_mount(session, options.mountpoint.c_str()) != 0) {
        fprintf(stderr, "veldar-restore: %s cannot be mounted (is fuse3 installed, and /dev/fuse usable?)\n",
                options.mountpoint.c_str());
        fuse_session_destroy(session);
        return EXIT_DAMAGED;
    }
    // The stop handling of the walk gives way to the file system's own:
    // Ctrl+C, Ctrl+Break (SIGQUIT), SIGTERM and SIGHUP end the loop, which
    // unmounts.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    int status = EXIT_WHOLE;
    bool handled = fuse_set_signal_handlers(session) == 0;
    struct sigaction stop_action {};
    if (handled && sigaction(SIGINT, nullptr, &stop_action) == 0) sigaction(SIGQUIT, &stop_action, nullptr);
    if (!handled || fuse_daemonize(options.foreground ? 1 : 0) != 0) {
        fprintf(stderr, "veldar-restore: the mount cannot be served\n");
        status = EXIT_DAMAGED;
    } else {
        if (!options.foreground) openlog("veldar-restore", LOG_PID, LOG_USER);
        // The loop ends with 0 on an unmount and with the signal's number
        // on Ctrl+C, SIGTERM or SIGHUP: both are a mount's normal end.
        struct fuse_loop_config* loop = fuse_loop_cfg_create();
        if (!loop || fuse_session_loop_mt(session, loop) < 0) status = EXIT_DAMAGED;
        if (loop) fuse_loop_cfg_destroy(loop);
        fuse_remove_signal_handlers(session);
    }
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    fuse_opt_free_args(&args);
    return status;
}

int unmount_set(const std::string& mountpoint) {
    char resolved[PATH_MAX];
    if (!realpath(mountpoint.c_str(), resolved)) {
        fprintf(stderr, "veldar-restore: %s: %s\n", mountpoint.c_str(), strerror(errno));
        return EXIT_DAMAGED;
    }
    // Only a mounted set is unmounted: the mount table must show this
    // program's file system type at that very place.
    FILE* table = fopen("/proc/self/mountinfo", "re");
    bool ours = false;
    if (table) {
        char line[8192];
        while (!ours && fgets(line, sizeof line, table)) {
            char point[4096], type[256];
            // ID PARENT MAJ:MIN ROOT POINT OPTIONS [FIELDS...] - TYPE SOURCE ...
            if (sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1) continue;
            const char* dash = strstr(line, " - ");
            if (!dash || sscanf(dash + 3, "%255s", type) != 1) continue;
            std::string p;
            for (const char* c = point; *c; c++) {
                if (c[0] == '\\' && c[1] >= '0' && c[1] <= '7' && c[2] && c[3]) {
                    p += char((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
                    c += 3;
                } else {
                    p += *c;
                }
            }
            ours = p == resolved && type == std::string("fuse.") + SUBTYPE;
        }
        fclose(table);
    }
    if (!ours) {
        fprintf(stderr, "veldar-restore: %s: no set is mounted there\n", mountpoint.c_str());
        return EXIT_DAMAGED;
    }
    pid_t child = fork();
    if (child == 0) {
        execlp("fusermount3", "fusermount3", "-u", resolved, static_cast<char*>(nullptr));
        fprintf(stderr, "veldar-restore: fusermount3 cannot be run: %s\n", strerror(errno));
        _exit(127);
    }
    int wstatus = 0;
    if (child < 0 || waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        fprintf(stderr, "veldar-restore: %s is still mounted\n", mountpoint.c_str());
        return EXIT_DAMAGED;
    }
    return EXIT_WHOLE;
}
