// The FAT driver's formatter: the standard geometry of each diskette size.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "sys/codec/byte_order.h"
#include "sys/fat/fat.h"

namespace fat {

bool standard_geometry(uint16_t size_kb, Geometry* out) {
    static const Geometry table[] = {
        {360, 2, 112, 0xFD, 2, 9, 2, 354},    {720, 2, 112, 0xF9, 3, 9, 2, 713},
        {1200, 1, 224, 0xF9, 7, 15, 2, 2371}, {1440, 1, 224, 0xF0, 9, 18, 2, 2847},
        {2880, 2, 240, 0xF0, 9, 36, 2, 2863},
    };
    for (const Geometry& g : table)
        if (g.size_kb == size_kb) {
            *out = g;
            return true;
        }
    return false;
}

Error format(int fd, uint64_t device_bytes, uint16_t size_kb, const std::string& label, uint32_t serial,
             const uint8_t* upper, Stamp now) {
    Geometry g;
    if (!standard_geometry(size_kb, &g)) return BAD_NAME;
    const uint32_t bps = 512;
    uint32_t total = uint32_t(size_kb) * 2;
    if (device_bytes < uint64_t(total) * bps) return DISK_FULL;
    uint8_t name[11];
    memset(name, ' ', sizeof name);
    for (size_t i = 0; i < label.size() && i < 11; i++) name[i] = upper[uint8_t(label[i])];
    bool labelled = !label.empty();

    uint8_t boot[512] = {};
    boot[0] = 0xEB;
    boot[1] = 0x3C;
    boot[2] = 0x90;
    std::copy_n("VELDAR  ", 8, boot + 3);
    put_le16(boot + 11, uint16_t(bps));
    boot[13] = g.sectors_per_cluster;
    put_le16(boot + 14, 1);
    boot[16] = 2;
    put_le16(boot + 17, g.root_entries);
    put_le16(boot + 19, uint16_t(total));
    boot[21] = g.media;
    put_le16(boot + 22, g.fat_sectors);
    put_le16(boot + 24, g.sectors_per_track);
    put_le16(boot + 26, g.heads);
    boot[38] = 0x29;
    put_le32(boot + 39, serial);
    if (labelled)
        memcpy(boot + 43, name, 11);
    else
        std::copy_n("NO NAME    ", 11, boot + 43);
    std::copy_n("FAT12   ", 8, boot + 54);
    // A diskette that is not a system disk stops the machine that boots it.
    boot[62] = 0xF4;  // hlt
    boot[63] = 0xEB;  // jmp back to it
    boot[64] = 0xFD;
    boot[510] = 0x55;
    boot[511] = 0xAA;

    std::vector<uint8_t> fat_copy(size_t(g.fat_sectors) * bps, 0);
    fat_copy[0] = g.media;
    fat_copy[1] = 0xFF;
    fat_copy[2] = 0xFF;
    std::vector<uint8_t> root(size_t(g.root_entries) * 32, 0);
    if (labelled) {
        memcpy(root.data(), name, 11);
        root[11] = ATTR_LABEL;
        put_le16(root.data() + 22, now.time);
        put_le16(root.data() + 24, now.date);
    }
    // The FATs and the root before the boot sector: a format torn on the way
    // leaves an empty volume of the old layout, never the old layout's
    // chains under a new boot sector.
    for (uint32_t copy = 0; copy < 2; copy++)
        if (!write_all(fd, (1 + uint64_t(copy) * g.fat_sectors) * bps, fat_copy.data(), fat_copy.size())) return IO;
    if (!write_all(fd, (1 + 2 * uint64_t(g.fat_sectors)) * bps, root.data(), root.size())) return IO;
    if (!write_all(fd, 0, boot, sizeof boot)) return IO;
    int r;
    do r = fdatasync(fd);
    while (r != 0 && errno == EINTR);
    return r == 0 || errno == EINVAL ? OK : IO;
}

}  // namespace fat
