// The FAT driver's volume: the boot sector, the FAT, the check of the whole
// tree at mount, and file data.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "sys/codec/byte_order.h"
#include "sys/fat/fat.h"

namespace fat {

// Mounts a FAT12 or FAT16 volume and moves file data through its cluster chains. mount parses the
// boot sector, loads the first FAT copy into fat_, and lets check_tree walk every directory before
// writing is allowed. From then on fat_get and fat_put work on that copy in memory, and flush_fat
// carries the changed sectors to each copy on disk. A write picks clusters with allocate, fills
// them, joins them with extend_chain and updates the directory slot last. Because free_ and fat_
// must agree, code that frees or chains clusters has to change both.
static bool power_of_two(uint32_t v) {
    // v & (v - 1) clears the lowest set bit, so just a single-bit value gives 0. Zero would pass
    // that test too and is ruled out first, which matters because the callers' values are used as
    // divisors.
    return v && !(v & (v - 1));
}

bool parse_boot_sector(const uint8_t* b, size_t size, Layout* out, std::string* why) {
    *out = Layout();
    auto fail = [why](const char* text) {
        *why = text;
        return false;
    };
    if (size < 512) return fail("shorter than a boot sector");
    // A jump over the BPB: EB xx (90) or E9 xx xx.
    if (!(b[0] == 0xEB || b[0] == 0xE9)) return fail("no jump instruction at the start of the boot sector");
    // The fields gather in a local layout that is copied out at the end, so a refused sector
    // leaves out empty and why filled.
    Layout l = {};
    l.bytes_per_sector = get_le16(b + 11);
    l.sectors_per_cluster = b[13];
    l.reserved_sectors = get_le16(b + 14);
    l.fat_count = b[16];
    l.root_entries = get_le16(b + 17);
    l.total_sectors = get_le16(b + 19);
    l.media = b[21];
    l.fat_sectors = get_le16(b + 22);
    // The 16-bit sector count is 0 when the number does not fit in it, and the 32-bit field then
    // holds it.
    if (l.total_sectors == 0) l.total_sectors = get_le32(b + 32);
    if (l.bytes_per_sector < 512 || l.bytes_per_sector > 4096 || !power_of_two(l.bytes_per_sector))
        return fail("impossible bytes per sector");
    if (!power_of_two(l.sectors_per_cluster) || l.sectors_per_cluster > 128)
        return fail("impossible sectors per cluster");
    if (l.cluster_bytes() > 65536) return fail("clusters larger than 64 KiB");
    if (l.reserved_sectors == 0) return fail("no reserved sector for the boot sector");
    if (l.fat_count < 1 || l.fat_count > 2) return fail("impossible number of FAT copies");
    if (l.root_entries == 0) return fail("no root directory");
    if (l.media != 0xF0 && l.media < 0xF8) return fail("impossible media descriptor");
    if (l.fat_sectors == 0) return fail("FAT size 0 (no FAT12/FAT16 volume)");
    if (l.total_sectors == 0) return fail("total sectors 0");
    // For a 1440 KB diskette with 1 reserved sector, 2 FATs of 9 and 224 root entries, the root
    // starts at sector 19 and takes 224 * 32 / 512 = 14 sectors. Data starts at 33, which leaves
    // 2880 - 33 = 2847 clusters.
    l.root_sector = l.reserved_sectors + l.fat_count * l.fat_sectors;
    l.root_sectors = (l.root_entries * 32 + l.bytes_per_sector - 1) / l.bytes_per_sector;
    l.data_sector = l.root_sector + l.root_sectors;
    if (l.data_sector >= l.total_sectors) return fail("no room for data after the FAT and the root directory");
    l.clusters = (l.total_sectors - l.data_sector) / l.sectors_per_cluster;
    if (l.clusters == 0) return fail("no data cluster");
    if (l.clusters >= 65525) return fail("more clusters than FAT16 can hold");
    // The cluster count alone decides the FAT's width; the type text in the boot sector is not
    // consulted. 4084 clusters are FAT12, 4085 are FAT16.
    l.fat16 = l.clusters >= 4085;
    uint64_t fat_bytes = uint64_t(l.fat_sectors) * l.bytes_per_sector;
    // The 2 stands for the reserved entries 0 and 1. A FAT12 entry takes a byte and a half,
    // rounded up: 2847 clusters need (2849 * 3 + 1) / 2 = 4274 bytes, which fit in 9 sectors of
    // 512.
    uint64_t needed = l.fat16 ? (uint64_t(l.clusters) + 2) * 2 : ((uint64_t(l.clusters) + 2) * 3 + 1) / 2;
    if (fat_bytes < needed) return fail("FAT too small for the disk's clusters");
    l.extended = b[38] == 0x29;
    *out = l;
    return true;
}

// The loop of read_all and write_all around one positional call.
template <class Byte, class Call>
static bool transfer_all(int fd, uint64_t offset, Byte* p, size_t count, Call call) {
    // A short transfer goes on with the rest, and an interrupted call is repeated. A result of 0,
    // such as the end of the file, is a failure, so success means that all count bytes were moved.
    while (count) {
        ssize_t n = call(fd, p, count, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += uint64_t(n);
        count -= size_t(n);
    }
    return true;
}

bool read_all(int fd, uint64_t offset, void* buffer, size_t count) {
    return transfer_all(fd, offset, static_cast<uint8_t*>(buffer), count, pread);
}

bool write_all(int fd, uint64_t offset, const void* buffer, size_t count) {
    return transfer_all(fd, offset, static_cast<const uint8_t*>(buffer), count, pwrite);
}

bool Volume::read_at(uint64_t offset, void* buffer, size_t count) const {
    // Subtracting from the device size avoids offset + count, which could wrap around and pass the
    // test.
    if (offset > device_bytes_ || count > device_bytes_ - offset) return false;
    return read_all(fd_, offset, buffer, count);
}

bool Volume::write_at(uint64_t offset, const void* buffer, size_t count) const {
    if (!writable() || offset > device_bytes_ || count > device_bytes_ - offset || writes_left_ == 0) return false;
    // UINT32_MAX means no limit and is not counted down. Any other value allows that many writes,
    // after which write_at refuses.
    if (writes_left_ != UINT32_MAX) writes_left_--;
    writes_made_++;
    return write_all(fd_, offset, buffer, count);
}

uint64_t Volume::cluster_offset(uint32_t cluster) const {
    // Cluster numbers start at 2, so a smaller one would wrap around here and must be kept out by
    // the caller. With data at sector 33 and one 512-byte sector per cluster, cluster 3 is at 34 *
    // 512 = 17408.
    return (uint64_t(layout_.data_sector) + uint64_t(cluster - 2) * layout_.sectors_per_cluster) *
           layout_.bytes_per_sector;
}

uint32_t Volume::fat_get(uint32_t cluster) const {
    // A FAT that could not be read (a damaged volume) ends every chain.
    size_t at = layout_.fat16 ? size_t(cluster) * 2 : size_t(cluster) * 3 / 2;
    if (at + 2 > fat_.size()) return end_mark();
    if (layout_.fat16) return get_le16(&fat_[at]);
    // Two FAT12 entries share three bytes. Cluster 4 reads bytes 6 and 7 and takes the low 12
    // bits; cluster 5 reads bytes 7 and 8 and takes the high 12.
    uint32_t pair = get_le16(&fat_[at]);
    return cluster & 1 ? pair >> 4 : pair & 0xFFF;
}

void Volume::fat_put(uint32_t cluster, uint32_t value) {
    // There is no range check as in fat_get, so the cluster has to come from a checked chain or
    // from allocate. The change stays in memory until flush_fat.
    size_t at;
    if (layout_.fat16) {
        at = size_t(cluster) * 2;
        put_le16(&fat_[at], uint16_t(value));
    } else {
        at = size_t(cluster) * 3 / 2;
        uint32_t pair = get_le16(&fat_[at]);
        // Half a byte of the pair belongs to the neighbour and is kept. Storing 0xABC for an odd
        // cluster over the pair 0x1237 gives 0xABC7.
        pair = cluster & 1 ? (pair & 0x000F) | (value & 0xFFF) << 4 : (pair & 0xF000) | (value & 0xFFF);
        put_le16(&fat_[at], uint16_t(pair));
    }
    // The range covers every change since the last flush, including the untouched bytes between
    // distant entries.
    dirty_lo_ = std::min<uint32_t>(dirty_lo_, uint32_t(at));
    dirty_hi_ = std::max<uint32_t>(dirty_hi_, uint32_t(at + 2));
}

bool Volume::is_end(uint32_t value) const {
    // Every value from the threshold up ends a chain, not only the mark this driver writes.
    return value >= (layout_.fat16 ? 0xFFF8u : 0xFF8u);
}

Error Volume::flush_fat() {
    if (dirty_lo_ >= dirty_hi_) return OK;
    uint32_t bps = layout_.bytes_per_sector;
    // dirty_hi_ is one past the last byte, hence the - 1. FAT12 cluster 341 takes bytes 511 and
    // 512, so with 512-byte sectors the range 511 to 513 gives sectors 0 and 1, and both are
    // written.
    uint32_t first = dirty_lo_ / bps, last = (dirty_hi_ - 1) / bps;
    dirty_lo_ = UINT32_MAX;
    dirty_hi_ = 0;
    // The copies in their order, each the same sectors: a tear leaves the
    // first copy ahead of the second, never the other way round.
    for (uint32_t copy = 0; copy < layout_.fat_count; copy++) {
        uint64_t base = (uint64_t(layout_.reserved_sectors) + uint64_t(copy) * layout_.fat_sectors) * bps;
        if (!write_at(base + uint64_t(first) * bps, &fat_[size_t(first) * bps], size_t(last - first + 1) * bps))
            return IO;
    }
    return OK;
}

Error Volume::chain(uint32_t first, std::vector<uint32_t>* out) const {
    out->clear();
    // First cluster 0 belongs to an empty file and gives an empty chain, not an error.
    if (first == 0) return OK;
    uint32_t c = first;
    while (true) {
        // A chain without a loop cannot hold more clusters than the disk has, so the length limit
        // stops a loop without marking what was visited.
        if (!cluster_valid(c) || out->size() >= layout_.clusters) return DAMAGED;
        out->push_back(c);
        uint32_t next = fat_get(c);
        if (is_end(next)) return OK;
        c = next;
    }
}

MountState Volume::mount(int fd, uint64_t device_bytes, bool writable, const uint8_t* upper, std::string* why) {
    // The descriptor and size go in first because read_at needs them. writable_ stays false until
    // the last check has passed.
    fd_ = fd;
    device_bytes_ = device_bytes;
    writable_ = false;
    damaged_ = false;
    memcpy(upper_, upper, sizeof upper_);
    fat_.clear();
    label_.clear();
    writes_left_ = UINT32_MAX;
    writes_made_ = 0;
    free_ = 0;
    next_free_ = 2;
    why->clear();
    if (device_bytes < 512) {
        *why = device_bytes ? "shorter than a boot sector" : "empty";
        return MOUNT_BLANK;
    }
    uint8_t boot[512];
    if (!read_at(0, boot, sizeof boot)) {
        *why = "the boot sector cannot be read";
        return MOUNT_BLANK;
    }
    if (!parse_boot_sector(boot, sizeof boot, &layout_, why)) return MOUNT_BLANK;
    damaged_ = true;  // until every check has passed
    uint64_t fs_bytes = uint64_t(layout_.total_sectors) * layout_.bytes_per_sector;
    if (fs_bytes > device_bytes) {
        *why = "truncated: the boot sector promises " + std::to_string(fs_bytes) + " bytes, the image has " +
               std::to_string(device_bytes);
        return MOUNT_DAMAGED;
    }
    fat_.resize(size_t(layout_.fat_sectors) * layout_.bytes_per_sector);
    if (!read_at(uint64_t(layout_.reserved_sectors) * layout_.bytes_per_sector, fat_.data(), fat_.size())) {
        *why = "the FAT cannot be read";
        return MOUNT_DAMAGED;
    }
    // A bad-cluster mark is accepted in the table: it is neither free space nor a link. The loop
    // also counts free_, on which allocate and write rely.
    uint32_t bad = layout_.fat16 ? 0xFFF7 : 0xFF7;
    for (uint32_t c = 2; c < layout_.clusters + 2; c++) {
        uint32_t v = fat_get(c);
        if (v == 0) {
            free_++;
        } else if (v != bad && !is_end(v) && !cluster_valid(v)) {
            *why = "the FAT chain at cluster " + std::to_string(c) + " leaves the disk";
            return MOUNT_DAMAGED;
        }
    }
    // The tree walk needs fat_ loaded, as it follows chains through fat_get.
    MountState state = check_tree(why);
    if (state != MOUNT_FORMATTED) return state;
    damaged_ = false;
    writable_ = writable;
    return MOUNT_FORMATTED;
}

// Walks every directory from the root, following each chain once: a cluster
// reached twice is a loop, a cross-link, or a directory inside itself.
MountState Volume::check_tree(std::string* why) {
    std::vector<uint8_t> seen(size_t(layout_.clusters) + 2, 0);
    // Indexed by cluster number, hence the two extra places for the unused numbers 0 and 1.
    std::vector<uint32_t> todo = {0};
    uint32_t cb = layout_.cluster_bytes();
    bool root = true;
    while (!todo.empty()) {
        uint32_t dir = todo.back();
        todo.pop_back();
        Slots s;
        if (read_slots(dir, &s) != OK) {
            *why = "a directory cannot be read";
            return MOUNT_DAMAGED;
        }
        std::vector<Entry> entries;
        // Labels are asked for only in the root, the first directory taken from the list.
        parse_slots(dir, s, &entries, root);
        if (root) {
            for (const Entry& e : entries)
                if ((e.attributes & ATTR_LABEL) && !(e.attributes & ATTR_DIR)) {
                    std::string l(reinterpret_cast<const char*>(e.raw_name), 11);
                    while (!l.empty() && l.back() == ' ') l.pop_back();
                    label_ = l;
                    break;
                }
        }
        root = false;
        for (const Entry& e : entries) {
            if (e.attributes & ATTR_LABEL) continue;
            std::vector<uint32_t> c;
            // chain catches a loop within one chain; seen catches clusters shared between entries.
            // An empty file gives an empty chain and passes both.
            if (chain(e.first_cluster, &c) != OK) {
                *why = "the FAT chain of " + e.name + " loops or leaves the disk";
                return MOUNT_DAMAGED;
            }
            for (uint32_t k : c) {
                if (seen[k]) {
                    *why = e.is_dir()
                               ? "the directory " + e.name + " shares its clusters (cross-linked, or inside itself)"
                               : "the file " + e.name + " is cross-linked";
                    return MOUNT_DAMAGED;
                }
                // Since a cluster can be claimed once, no directory enters the list twice and the
                // walk ends.
                seen[k] = 1;
            }
            if (e.is_dir()) {
                // Cluster 0 would be read as the root, and the walk would start over from the top.
                if (e.first_cluster == 0) {
                    *why = "the directory " + e.name + " has no cluster";
                    return MOUNT_DAMAGED;
                }
                todo.push_back(e.first_cluster);
            } else if (uint64_t(c.size()) * cb < e.size) {
                *why = "the file " + e.name + " is larger than its chain";
                // A chain longer than the size is accepted; only one too short to hold the file is
                // damage. A file of 1025 bytes with 1024-byte clusters needs two.
                return MOUNT_DAMAGED;
            }
        }
    }
    return MOUNT_FORMATTED;
}

Error Volume::read(const Entry& e, uint64_t pos, void* buffer, uint32_t count, uint32_t* got) const {
    *got = 0;
    if (e.is_dir()) return IS_DIR;
    // Reading at or past the end succeeds with got at 0. A read that crosses the end is cut to
    // what the file holds.
    if (pos >= e.size || count == 0) return OK;
    count = uint32_t(std::min<uint64_t>(count, e.size - pos));
    std::vector<uint32_t> c;
    if (chain(e.first_cluster, &c) != OK) return DAMAGED;
    uint32_t cb = layout_.cluster_bytes();
    auto* out = static_cast<uint8_t*>(buffer);
    while (*got < count) {
        uint64_t index = pos / cb;
        // The size promises more than the chain holds. Bytes read before this point stay counted
        // in got.
        if (index >= c.size()) return DAMAGED;
        uint32_t in = uint32_t(pos % cb);
        uint32_t n = std::min<uint32_t>(cb - in, count - *got);
        // Runs of adjacent clusters go in one read.
        while (n < count - *got && index + 1 < c.size() && c[index + 1] == c[index] + 1 && in + n == cb) {
            index++;
            in = 0;
            n += std::min<uint32_t>(cb, count - *got - n);
        }
        // The position still stands at the start of this piece, though index may have moved on, so
        // the offset is worked out from pos.
        if (!read_at(cluster_offset(c[pos / cb]) + pos % cb, out + *got, n)) return IO;
        *got += n;
        pos += n;
    }
    return OK;
}

// Only picks clusters: neither fat_ nor free_ changes until extend_chain. A caller that fails in
// between has nothing to undo, and a second call before then would pick the same ones.
Error Volume::allocate(uint32_t count, std::vector<uint32_t>* out) const {
    out->clear();
    if (count > free_) return DISK_FULL;
    uint32_t total = layout_.clusters;
    // The search starts after the last cluster handed out and wraps to 2, looking at each cluster
    // at most once. next_free_ may be one past the end, when the last cluster was taken.
    uint32_t c = next_free_ >= 2 && next_free_ < total + 2 ? next_free_ : 2;
    for (uint32_t looked = 0; looked < total && out->size() < count; looked++) {
        if (fat_get(c) == 0) out->push_back(c);
        c = c + 1 < total + 2 ? c + 1 : 2;
    }
    return out->size() == count ? OK : DISK_FULL;
}

// Chains fresh clusters (their data already written) after have, the file's
// chain: their own entries first (lost clusters while the link is not
// there), then the link from the old last cluster or the entry's first
// cluster.
Error Volume::extend_chain(Entry* e, const std::vector<uint32_t>& have, const std::vector<uint32_t>& fresh) {
    if (fresh.empty()) return OK;
    // With fresh = {7, 8, 12}, entry 7 gets 8, entry 8 gets 12 and entry 12 the end mark.
    for (size_t i = 0; i < fresh.size(); i++) fat_put(fresh[i], i + 1 < fresh.size() ? fresh[i + 1] : end_mark());
    free_ -= uint32_t(fresh.size());
    next_free_ = fresh.back() + 1;
    if (Error r = flush_fat()) return r;
    if (have.empty()) {
        // This changes the entry in memory alone. The caller has to write its slot, or the
        // clusters stay unreachable on disk.
        e->first_cluster = fresh[0];
    } else {
        fat_put(have.back(), fresh[0]);
        if (Error r = flush_fat()) return r;
    }
    return OK;
}

Error Volume::write(Entry* e, uint64_t pos, const void* buffer, uint32_t count, Stamp written, uint32_t* done) {
    *done = 0;
    if (!writable()) return DAMAGED;
    if (e->is_dir()) return IS_DIR;
    if (count == 0) return OK;
    if (pos > 0xFFFFFFFFull) return DISK_FULL;
    uint32_t cb = layout_.cluster_bytes();
    std::vector<uint32_t> have;
    if (chain(e->first_cluster, &have) != OK) return DAMAGED;
    // What fits: the clusters the file has and every free one; a file's size
    // is 32 bits.
    uint64_t limit = std::min<uint64_t>((uint64_t(have.size()) + free_) * cb, 0xFFFFFFFFull);
    if (pos >= limit) return DISK_FULL;
    count = uint32_t(std::min<uint64_t>(count, limit - pos));
    uint64_t start = std::min<uint64_t>(pos, e->size);  // a gap after the end is written as zeros
    uint64_t end = pos + count;
    // Clusters needed for the whole file up to end, rounded up. A file may already have more, and
    // then nothing is allocated.
    uint64_t need = (end + cb - 1) / cb;
    std::vector<uint32_t> fresh;
    if (need > have.size())
        if (Error r = allocate(uint32_t(need - have.size()), &fresh)) return r;
    std::vector<uint32_t> all = have;
    all.insert(all.end(), fresh.begin(), fresh.end());
    // The data, cluster by cluster, the tail of a fresh cluster zeroed so
    // that nothing stale of the disk ever becomes part of a file.
    const auto* in = static_cast<const uint8_t*>(buffer);
    std::vector<uint8_t> block(cb);
    // With 1024-byte clusters, a file of 1000 bytes in one cluster and a write of 100 bytes at
    // 3000: the loop starts at 1000 and zeroes 24 bytes of the old cluster, then a whole fresh
    // one. The third cluster gets 952 zeros and 72 bytes of data, the fourth the last 28 and
    // zeros.
    for (uint64_t at = start; at < end;) {
        uint64_t index = at / cb;
        uint32_t off = uint32_t(at % cb);
        uint32_t n = uint32_t(std::min<uint64_t>(cb - off, end - at));
        bool is_fresh = index >= have.size();
        uint64_t where = cluster_offset(all[index]);
        bool ok;
        if (is_fresh || at < pos) {
            // Zeros for the gap, then the caller's bytes; a fresh cluster is
            // written whole.
            uint32_t from = is_fresh ? 0 : off, to = is_fresh ? cb : off + n;
            std::fill(block.begin() + from, block.begin() + to, 0);
            for (uint64_t p = std::max(at, pos); p < at + n; p++) block[off + (p - at)] = in[p - pos];
            ok = write_at(where + from, block.data() + from, to - from);
        } else {
            ok = write_at(where + off, in + (at - pos), n);
        }
        if (!ok) return IO;
        at += n;
    }
    // Data, FAT and slot go out in this order. Up to here a failure leaves the new clusters free
    // in the FAT, though bytes overwritten inside the old file are already changed.
    if (Error r = extend_chain(e, have, fresh)) return r;
    // Writing inside the file does not shrink it.
    if (end > e->size) e->size = uint32_t(end);
    e->written = written;
    e->attributes |= ATTR_ARCH;
    if (Error r = write_entry(*e)) return r;
    *done = count;
    return OK;
}

Error Volume::truncate(Entry* e, Stamp written) {
    if (!writable()) return DAMAGED;
    if (e->is_dir()) return IS_DIR;
    std::vector<uint32_t> c;
    if (chain(e->first_cluster, &c) != OK) return DAMAGED;
    // The chain was collected above, because this line drops the only reference to it.
    e->first_cluster = 0;
    e->size = 0;
    e->written = written;
    // The slot stops pointing at the clusters before they are freed, the same order as in remove.
    // A tear in between leaves lost clusters, not a file whose data others can take.
    if (Error r = write_entry(*e)) return r;
    for (uint32_t k : c) fat_put(k, 0);
    free_ += uint32_t(c.size());
    return flush_fat();
}

Error Volume::sync() const {
    // Flushes what earlier writes handed to the system; FAT changes still in memory are not
    // written here. A call broken off by a signal is repeated.
    if (fd_ < 0) return IO;
    int r;
    do r = fdatasync(fd_);
    while (r != 0 && errno == EINTR);
    // A device or file that cannot be flushed (EINVAL) holds its writes in
    // order already.
    return r == 0 || errno == EINVAL || errno == EROFS ? OK : IO;
}

}  // namespace fat
