// The FAT driver's mount and walk: an input is a diskette image. Mounting
// either refuses it (blank or damaged) or checks it whole; walking the tree
// of any image, damaged ones included, ends, and reading every file stays
// inside it. On an image that mounts as formatted, making, writing and
// removing a file must leave an image that mounts as formatted again with
// the same free count.
//
// An input of even length stands for the image padded with zeros up to
// the size its boot sector gives (at most 4 MiB), so that small seeds reach
// whole file systems; an input of odd length is the image as it is, so that
// truncated ones are reached too.
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "sys/codec/byte_order.h"
#include "sys/fat/fat.h"

static const fat::Stamp WHEN = {0x5821, 0x6000};

// Lists directories depth first, at most budget of them: a damaged tree
// may loop, and the walk must end all the same.
static void walk(const fat::Volume& v, uint32_t budget) {
    std::vector<uint32_t> todo = {0};
    while (!todo.empty() && budget--) {
        uint32_t dir = todo.back();
        todo.pop_back();
        std::vector<fat::Entry> entries;
        if (v.list(dir, &entries) != fat::OK) continue;
        for (const fat::Entry& e : entries) {
            if (e.is_dir()) {
                todo.push_back(e.first_cluster);
                continue;
            }
            char buf[4096];
            uint32_t got = 0;
            for (uint64_t at = 0; at < e.size && at < (1u << 20); at += sizeof buf)
                if (v.read(e, at, buf, sizeof buf, &got) != fat::OK || got == 0) break;
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 22)) return 0;
    static int fd = memfd_create("fat-image", 0);
    if (fd < 0) __builtin_trap();
    if (ftruncate(fd, 0) != 0 || (size && pwrite(fd, data, size, 0) != ssize_t(size))) __builtin_trap();
    uint64_t bytes = size;
    if (size % 2 == 0 && size >= 512) {
        uint64_t want =
            uint64_t(get_le16(data + 11)) * (get_le16(data + 19) ? get_le16(data + 19) : get_le32(data + 32));
        if (want > bytes && want <= (1u << 22)) {
            if (ftruncate(fd, off_t(want)) != 0) __builtin_trap();
            bytes = want;
        }
    }
    uint8_t upper[256];
    for (int i = 0; i < 256; i++) upper[i] = uint8_t(i >= 'a' && i <= 'z' ? i - 32 : i);
    fat::Volume v;
    std::string why;
    fat::MountState state = v.mount(fd, bytes, true, upper, &why);
    if (state != fat::MOUNT_FORMATTED && why.empty()) __builtin_trap();
    if (state == fat::MOUNT_BLANK) return 0;
    walk(v, 256);
    fat::Entry e;
    v.lookup({"A", "B", "C.D"}, &e);
    if (state == fat::MOUNT_DAMAGED) {
        if (v.create(0, "NEW.DAT", fat::ATTR_ARCH, WHEN, &e) != fat::DAMAGED) __builtin_trap();
        return 0;
    }
    uint32_t free_before = v.free_clusters();
    if (v.create(0, "NEW.DAT", fat::ATTR_ARCH, WHEN, &e) == fat::OK) {
        static const char text[3000] = "fuzz";
        uint32_t done;
        v.write(&e, 0, text, sizeof text, WHEN, &done);
        fat::Volume again;
        if (again.mount(fd, bytes, true, upper, &why) != fat::MOUNT_FORMATTED) __builtin_trap();
        if (again.free_clusters() != v.free_clusters()) __builtin_trap();
        if (v.remove(e) != fat::OK) __builtin_trap();
        if (v.free_clusters() != free_before) __builtin_trap();
        if (again.mount(fd, bytes, true, upper, &why) != fat::MOUNT_FORMATTED) __builtin_trap();
    }
    return 0;
}
