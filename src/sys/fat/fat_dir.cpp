// The FAT driver's directories: slots, 8.3 and long names, lookups, making
// and removing entries, attributes and the label.
#include <algorithm>
#include <cstring>

#include "sys/codec/byte_order.h"
#include "sys/fat/fat.h"

namespace fat {

namespace {

// Turns the 32-byte slots of a directory into entries and writes entries back. A search runs
// through read_slots, parse_slots and match, and reads the directory from disk again each time.
// Directory number 0 stands for the fixed root area, any other number for the first cluster of a
// chain. An Entry carries the disk offsets of its own slot and its long-name slots, so write_entry
// and remove need no second search, but it must not outlive a change to those slots. Creation
// writes the slot last and removal clears it before the FAT, so a torn operation costs lost
// clusters at worst.
constexpr uint8_t SLOT_FREE = 0x00;     // never used (fsck.fat still reads on past it)
constexpr uint8_t SLOT_DELETED = 0xE5;  // a removed entry
constexpr uint8_t SLOT_E5_NAME = 0x05;  // a name whose first byte is 0xE5
// Bits of slot byte 12: the base or the extension is stored in capitals but shown in small
// letters. parse_slots applies them to the displayed name and leaves raw_name alone.
constexpr uint8_t CASE_LOWER_BASE = 0x08;
constexpr uint8_t CASE_LOWER_EXT = 0x10;

// The checksum of a short name that its long-name slots carry.
uint8_t name_checksum(const uint8_t* raw) {
    // Each step rotates the 8-bit sum right by one and adds the next byte, wrapping at 256: a sum
    // of 0x03 becomes 0x81 before the addition. The caller passes the name as it stands on disk,
    // with 0x05 still in place of 0xE5.
    uint8_t sum = 0;
    for (int i = 0; i < 11; i++) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + raw[i]);
    return sum;
}

std::string trimmed(const uint8_t* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The characters of one long-name slot, in order (13 UCS-2 units).
void long_slot_chars(const uint8_t* slot, std::vector<uint16_t>* out) {
    // The gaps in the offsets jump over the attributes at 11, the checksum at 13 and the cluster
    // word at 26, which sit where they do in a short slot.
    static const int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int k : at) out->push_back(get_le16(slot + k));
}

}  // namespace

Error Volume::short_name(const std::string& name, uint8_t out[11]) const {
    // Padding comes first, so the parts are copied without a length: given a table that raises
    // ASCII letters, "readme.txt" becomes "README  TXT". The buffer is changed even when the name
    // is refused.
    memset(out, ' ', 11);
    if (name.empty() || name == "." || name == "..") return BAD_NAME;
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    // The split is at the first dot, so "a.b.c" leaves a dot in the extension and is refused, as
    // is ".x" for its empty base. Names that are too long are refused, not shortened.
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos) return BAD_NAME;
    if (dot != std::string::npos && ext.empty()) return BAD_NAME;
    auto put = [this](const std::string& part, uint8_t* to) {
        for (size_t i = 0; i < part.size(); i++) {
            uint8_t c = uint8_t(part[i]);
            // The comparison with 0x21 refuses spaces and control bytes, and has to come before
            // strchr, which would find a zero byte at the end of its list. Bytes from 0x80 up pass
            // and go through the table.
            if (c < 0x21 || c == 0x7F || strchr("\"*+,./:;<=>?[\\]|", c)) return false;
            to[i] = upper_[c];
        }
        return true;
    };
    if (!put(base, out) || !put(ext, out + 8)) return BAD_NAME;
    // A first byte of 0xE5 would mark the slot as deleted, so it is stored as 0x05. parse_slots
    // turns it back.
    if (out[0] == SLOT_DELETED) out[0] = SLOT_E5_NAME;
    return OK;
}

Error Volume::read_slots(uint32_t dir, Slots* out) const {
    // The two vectors run in parallel: slot i is the 32 bytes at bytes[i * 32], and offsets[i] is
    // its place on the disk. After an error they may be partly filled.
    out->bytes.clear();
    out->offsets.clear();
    uint32_t bps = layout_.bytes_per_sector;
    // The root lies in front of the data area and has no chain, so its size comes from the boot
    // sector and cannot grow.
    if (dir == 0) {
        uint64_t base = uint64_t(layout_.root_sector) * bps;
        out->bytes.resize(size_t(layout_.root_entries) * 32);
        if (!read_at(base, out->bytes.data(), out->bytes.size())) return IO;
        for (uint32_t i = 0; i < layout_.root_entries; i++) out->offsets.push_back(base + uint64_t(i) * 32);
        return OK;
    }
    std::vector<uint32_t> c;
    if (!cluster_valid(dir) || chain(dir, &c) != OK) return DAMAGED;
    uint32_t cb = layout_.cluster_bytes();
    out->bytes.resize(c.size() * cb);
    for (size_t i = 0; i < c.size(); i++) {
        uint64_t base = cluster_offset(c[i]);
        if (!read_at(base, &out->bytes[i * cb], cb)) return IO;
        // Clusters of a chain need not be neighbours, so each slot's offset is worked out from its
        // own cluster.
        for (uint32_t k = 0; k < cb / 32; k++) out->offsets.push_back(base + uint64_t(k) * 32);
    }
    return OK;
}

Error Volume::parse_slots(uint32_t dir, const Slots& s, std::vector<Entry>* out, bool with_label) const {
    out->clear();
    std::vector<size_t> pending;  // long-name slots seen since the last short one
    for (size_t i = 0; i < s.offsets.size(); i++) {
        const uint8_t* p = &s.bytes[i * 32];
        if (p[0] == SLOT_FREE || p[0] == SLOT_DELETED) {
            // A free or deleted slot breaks a run of long-name slots, so what was gathered before
            // it must not attach to a later entry.
            pending.clear();
            continue;
        }
        if ((p[11] & 0x3F) == ATTR_LONG_NAME) {
            // Bit 0x40 marks the slot that opens a set, the one with the highest number. Whatever
            // was pending before it is an orphan.
            if (p[0] & 0x40) pending.clear();
            pending.push_back(i);
            continue;
        }
        Entry e = {};
        memcpy(e.raw_name, p, 11);
        // Only the copy is decoded. The checksum below is taken from p, the undecoded bytes.
        if (e.raw_name[0] == SLOT_E5_NAME) e.raw_name[0] = SLOT_DELETED;
        e.attributes = p[11];
        e.created = {get_le16(p + 16), get_le16(p + 14)};
        e.access_date = get_le16(p + 18);
        e.written = {get_le16(p + 24), get_le16(p + 22)};
        // The high word of the first cluster means nothing on FAT12/16.
        e.first_cluster = get_le16(p + 26);
        e.size = get_le32(p + 28);
        e.dir_cluster = dir;
        e.offset = s.offsets[i];
        std::string base = trimmed(e.raw_name, 8), ext = trimmed(e.raw_name + 8, 3);
        if (p[12] & CASE_LOWER_BASE) base = ascii_lower(base);
        if (p[12] & CASE_LOWER_EXT) ext = ascii_lower(ext);
        e.name = ext.empty() ? base : base + "." + ext;
        // Long-name slots belong to this entry when they count down to 1
        // without a gap and carry its checksum; others are orphans.
        uint8_t sum = name_checksum(p);
        // A name in three slots has first bytes 0x43, 0x02, 0x01. At indexes 10, 11 and 12 with
        // the short slot at 13, k = 0 needs number 3 and 10 + 3 == 13, k = 1 needs number 2 and 11
        // + 2 == 13. One failed slot drops the whole long name, and the entry keeps its short one.
        bool whole = !pending.empty() && (s.bytes[pending[0] * 32] & 0x40) &&
                     size_t(s.bytes[pending[0] * 32] & 0x1F) == pending.size();
        for (size_t k = 0; whole && k < pending.size(); k++) {
            const uint8_t* l = &s.bytes[pending[k] * 32];
            whole = l[13] == sum && size_t(l[0] & 0x1F) == pending.size() - k && pending[k] + (pending.size() - k) == i;
        }
        if (whole) {
            std::vector<uint16_t> units;
            // The slots are stored last part first, so they are read backwards to get the
            // characters in order.
            for (size_t k = pending.size(); k-- > 0;) long_slot_chars(&s.bytes[pending[k] * 32], &units);
            for (uint16_t u : units) {
                // A zero ends the name and 0xFFFF fills the rest of the slot. A name that fills
                // its slots exactly has neither, and the loop ends with the units.
                if (u == 0 || u == 0xFFFF) break;
                e.long_name += u < 0x80 ? char(u) : '?';
            }
            for (size_t k : pending) e.long_slots.push_back(s.offsets[k]);
        }
        pending.clear();
        // The label bit together with the directory bit does not count as a label here.
        bool is_label = (e.attributes & ATTR_LABEL) && !(e.attributes & ATTR_DIR);
        if (is_label && !with_label) continue;
        // Leaving out the dot entries lets dir_empty test for an empty list and keeps check_tree
        // from walking back to the parent.
        if (!is_label && (e.name == "." || e.name == "..")) continue;
        out->push_back(e);
    }
    return OK;
}

bool Volume::match(const Entry& e, const std::string& name) const {
    // Both sides are folded byte by byte through the volume's table, so case is ignored as far as
    // that table knows it. Either the short or the long name may match.
    auto same = [this](const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); i++)
            if (upper_[uint8_t(a[i])] != upper_[uint8_t(b[i])]) return false;
        return true;
    };
    return same(e.name, name) || (!e.long_name.empty() && same(e.long_name, name));
}

Error Volume::list(uint32_t dir, std::vector<Entry>* out) const {
    Slots s;
    if (Error r = read_slots(dir, &s)) return r;
    return parse_slots(dir, s, out, false);
}

Error Volume::lookup(const std::vector<std::string>& path, Entry* out) const {
    *out = Entry();
    // An empty path succeeds with this entry: a directory with first cluster 0, which the other
    // methods take as the root.
    out->attributes = ATTR_DIR;
    uint32_t dir = 0;
    std::vector<Entry> entries;
    // A tree deeper than the disk has clusters is a loop, whatever the check said.
    if (path.size() > layout_.clusters + 1) return PATH_NOT_FOUND;
    for (size_t i = 0; i < path.size(); i++) {
        bool last = i + 1 == path.size();
        if (Error r = list(dir, &entries)) return r;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return match(e, path[i]); });
        // A missing last part is NOT_FOUND, a missing parent PATH_NOT_FOUND. With NOT_FOUND, out
        // still holds the parent directory, since it is updated at each step.
        if (it == entries.end()) return last ? NOT_FOUND : PATH_NOT_FOUND;
        if (!last && !it->is_dir()) return PATH_NOT_FOUND;
        *out = *it;
        dir = it->first_cluster;
    }
    return OK;
}

bool Volume::dir_empty(uint32_t dir) const {
    std::vector<Entry> entries;
    // A directory that cannot be read counts as not empty, so remove refuses it.
    return list(dir, &entries) == OK && entries.empty();
}

Error Volume::write_entry(const Entry& e) const {
    uint8_t p[32];
    // The slot is read first because bytes 12 and 13 are not part of Entry and must survive the
    // rewrite.
    if (!read_at(e.offset, p, sizeof p)) return IO;
    uint8_t raw[11];
    memcpy(raw, e.raw_name, 11);
    if (raw[0] == SLOT_DELETED) raw[0] = SLOT_E5_NAME;
    memcpy(p, raw, 11);
    p[11] = e.attributes;
    put_le16(p + 14, e.created.time);
    put_le16(p + 16, e.created.date);
    put_le16(p + 18, e.access_date);
    put_le16(p + 20, 0);
    put_le16(p + 22, e.written.time);
    put_le16(p + 24, e.written.date);
    put_le16(p + 26, uint16_t(e.first_cluster));
    put_le32(p + 28, e.size);
    return write_at(e.offset, p, sizeof p) ? OK : IO;
}

// Finds a slot but does not reserve it: a second call before the slot is written gives the same
// offset.
Error Volume::free_slot(uint32_t dir, uint64_t* offset) {
    Slots s;
    if (Error r = read_slots(dir, &s)) return r;
    for (size_t i = 0; i < s.offsets.size(); i++) {
        uint8_t b = s.bytes[i * 32];
        if (b == SLOT_DELETED || b == SLOT_FREE) {
            *offset = s.offsets[i];
            return OK;
        }
    }
    if (dir == 0) return DIR_FULL;
    // A full subdirectory grows by a zeroed cluster, chained before use.
    std::vector<uint32_t> have, fresh;
    if (chain(dir, &have) != OK) return DAMAGED;
    if (Error r = allocate(1, &fresh)) return r;
    std::vector<uint8_t> zeros(layout_.cluster_bytes(), 0);
    if (!write_at(cluster_offset(fresh[0]), zeros.data(), zeros.size())) return IO;
    Entry owner = {};
    owner.first_cluster = dir;
    if (Error r = extend_chain(&owner, have, fresh)) return r;
    *offset = cluster_offset(fresh[0]);
    return OK;
}

Error Volume::create(uint32_t dir, const std::string& name, uint8_t attributes, Stamp now, Entry* out) {
    if (!writable()) return DAMAGED;
    Entry e = {};
    if (Error r = short_name(name, e.raw_name)) return r;
    std::vector<Entry> entries;
    if (Error r = list(dir, &entries)) return r;
    // Comparing the raw names as well as the displayed ones keeps two slots with the same 11 bytes
    // out of one directory.
    for (const Entry& x : entries)
        if (match(x, name) || memcmp(x.raw_name, e.raw_name, 11) == 0) return EXISTS;
    // The label bit is masked out: with it, a caller could make a label or a slot that reads as
    // part of a long name.
    e.attributes = attributes & (ATTR_RDONLY | ATTR_HIDE | ATTR_SYS | ATTR_ARCH | ATTR_DIR);
    e.created = e.written = now;
    e.access_date = now.date;
    e.dir_cluster = dir;
    if (e.is_dir()) {
        std::vector<uint32_t> fresh;
        if (Error r = allocate(1, &fresh)) return r;
        std::vector<uint8_t> block(layout_.cluster_bytes(), 0);
        auto dot = [&](uint8_t* p, const char* n, uint32_t cluster) {
            memset(p, ' ', 11);
            std::copy_n(n, strlen(n), p);
            p[11] = ATTR_DIR;
            put_le16(p + 14, now.time);
            put_le16(p + 16, now.date);
            put_le16(p + 18, now.date);
            put_le16(p + 22, now.time);
            put_le16(p + 24, now.date);
            put_le16(p + 26, uint16_t(cluster));
        };
        dot(block.data(), ".", fresh[0]);
        // A parent that is the root is recorded as cluster 0, the same number the rest of the
        // driver uses for it.
        dot(block.data() + 32, "..", dir);
        if (!write_at(cluster_offset(fresh[0]), block.data(), block.size())) return IO;
        // The cluster holds its dot entries and is marked used before any slot points to it.
        if (Error r = extend_chain(&e, {}, fresh)) return r;
    }
    if (Error r = free_slot(dir, &e.offset)) {
        // No slot for it: the new directory's cluster is free again.
        if (e.is_dir()) {
            fat_put(e.first_cluster, 0);
            free_++;
            flush_fat();
        }
        return r;
    }
    // The slot is all zeros or a deleted entry: write_entry keeps byte 12
    // (the case byte) and 13, so clear them first.
    uint8_t blank[32] = {};
    if (!write_at(e.offset + 12, blank, 2)) return IO;
    if (Error r = write_entry(e)) return r;
    e.name = trimmed(e.raw_name, 8);
    std::string ext = trimmed(e.raw_name + 8, 3);
    if (!ext.empty()) e.name += "." + ext;
    *out = e;
    return OK;
}

Error Volume::remove(const Entry& e) {
    if (!writable()) return DAMAGED;
    // IS_DIR here means a directory that still has entries. An empty one goes on like a file.
    if (e.is_dir() && !dir_empty(e.first_cluster)) return IS_DIR;
    std::vector<uint32_t> c;
    // The chain is collected before anything is written, so a damaged one leaves the entry
    // untouched.
    if (chain(e.first_cluster, &c) != OK) return DAMAGED;
    const uint8_t gone = SLOT_DELETED;
    for (uint64_t at : e.long_slots)
        if (!write_at(at, &gone, 1)) return IO;
    if (!write_at(e.offset, &gone, 1)) return IO;
    // The clusters are freed after the slot is gone. The other order could leave a live entry
    // pointing at clusters that a new file may take.
    for (uint32_t k : c) fat_put(k, 0);
    free_ += uint32_t(c.size());
    return flush_fat();
}

Error Volume::set_attributes(Entry* e, uint8_t attributes) {
    if (!writable()) return DAMAGED;
    // Whether the entry is a directory or a label stays as it was; the caller controls just the
    // other four bits.
    e->attributes = uint8_t((e->attributes & (ATTR_DIR | ATTR_LABEL)) |
                            (attributes & (ATTR_RDONLY | ATTR_HIDE | ATTR_SYS | ATTR_ARCH)));
    return write_entry(*e);
}

Error Volume::set_label(const std::string& label, Stamp now) {
    if (!writable()) return DAMAGED;
    uint8_t raw[11];
    memset(raw, ' ', sizeof raw);
    for (size_t i = 0; i < label.size() && i < 11; i++) raw[i] = upper_[uint8_t(label[i])];
    // An empty label and one of spaces both mean removing the label. Characters after the eleventh
    // are dropped.
    bool clear = trimmed(raw, 11).empty();
    Slots s;
    if (Error r = read_slots(0, &s)) return r;
    std::vector<Entry> entries;
    parse_slots(0, s, &entries, true);
    const Entry* old = nullptr;
    for (const Entry& e : entries)
        if ((e.attributes & ATTR_LABEL) && !(e.attributes & ATTR_DIR)) {
            old = &e;
            break;
        }
    const uint8_t gone = SLOT_DELETED;
    if (old) {
        // Long names in front of a label spell the old one.
        for (uint64_t at : old->long_slots)
            if (!write_at(at, &gone, 1)) return IO;
        if (clear) {
            if (!write_at(old->offset, &gone, 1)) return IO;
        } else {
            // Starting from a copy of the old entry keeps its slot offset and creation stamp.
            Entry e = *old;
            memcpy(e.raw_name, raw, 11);
            e.written = now;
            if (Error r = write_entry(e)) return r;
        }
    } else if (!clear) {
        Entry e = {};
        memcpy(e.raw_name, raw, 11);
        e.attributes = ATTR_LABEL;
        e.written = e.created = now;
        if (Error r = free_slot(0, &e.offset)) return r;
        // The free slot may be a deleted entry, and write_entry would keep its bytes 12 and 13.
        uint8_t blank[32] = {};
        if (!write_at(e.offset, blank, sizeof blank)) return IO;
        if (Error r = write_entry(e)) return r;
    }
    // The boot sector has a second copy of the label at byte 43, present only with the extended
    // fields. It is written after the root entry, the one that mount reads.
    if (layout_.extended) {
        static const uint8_t no_name[12] = "NO NAME    ";
        if (!write_at(43, clear ? no_name : raw, 11)) return IO;
    }
    label_ = clear ? "" : trimmed(raw, 11);
    return OK;
}

}  // namespace fat
