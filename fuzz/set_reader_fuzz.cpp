// Fuzz target of the set reader: any bytes, read as the disks of a set,
// must walk to an end without a crash, a hang or a read out of bounds, and
// the walk must tell the same through a window of control file a few bytes
// wide as through the usual one (the window moves and grows on its own);
// the check of an inserted diskette must read no byte out of bounds either.
// What the walk delivers must keep the data file's layout: no two lists or
// parts it hands out share a byte, and each lies inside its data file. The
// versions of the set are counted the same way twice, and list and verify,
// which judge the set by the same walk, must end with the same status.
// The mount's index is built from the same disks, and every file it shows
// must lie inside the disks it was read from, under a name a host can hold.
//
// Input: a sequence of disks, each a u8 disk number, a u32 control-file
// length, the control file, a u32 data-file length and the data file
// (little-endian; lengths are cut to what is left).
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "mount_index.h"
#include "commands.h"
#include "set_reader.h"

namespace {

uint32_t take_u32(const uint8_t*& p, size_t& left) {
    uint32_t v = 0;
    for (int i = 0; i < 4 && left; i++, left--) v |= uint32_t(*p++) << (8 * i);
    return v;
}

// Reads every byte the walk offers and checks every name, the way verify does.
class Reader : public SetVisitor {
public:
    DiskSource* source = nullptr;
    uint8_t buffer[4096];
    std::string heard;                       // everything the walk told, in order
    std::map<unsigned, uint64_t> data_size;  // each disk's data file
    // Every stretch of a data file the walk handed out: (disk, start, end).
    std::vector<std::tuple<unsigned, uint64_t, uint64_t>> claimed;

    void claim(unsigned disk, uint64_t start, uint64_t length) {
        if (start + length > data_size[disk]) __builtin_trap();  // outside its data file
        if (length) claimed.emplace_back(disk, start, start + length);
    }
    // No byte of a data file belongs to two lists or parts.
    void check_layout() {
        std::sort(claimed.begin(), claimed.end());
        for (size_t i = 1; i < claimed.size(); i++)
            if (std::get<0>(claimed[i]) == std::get<0>(claimed[i - 1]) &&
                std::get<1>(claimed[i]) < std::get<2>(claimed[i - 1]))
                __builtin_trap();
    }
    void disk(unsigned number, const DiskImage& image) override { data_size[number] = image.data_size; }
    void directory(const DirectoryFound& d) override {
        if (!d.ea.bytes.empty()) claim(d.disk, d.ea.offset, d.ea.bytes.size());
        (void)unsafe_entry_reason(d.path, "");
        heard += "D" + std::to_string(d.disk) + ":" + std::to_string(d.record_offset) + ":" + d.path + ":" +
                 std::to_string(d.file_count) + ":" + std::to_string(d.ea.bytes.size()) + "\n";
    }
    void part(const PartFound& p) override {
        if (!p.ea.bytes.empty()) claim(p.disk, p.ea.offset, p.ea.bytes.size());
        claim(p.disk, p.data_offset, p.part_length);
        (void)unsafe_entry_reason(p.dir, p.name);
        heard += "P" + std::to_string(p.disk) + ":" + std::to_string(p.record_offset) + ":" + p.dir + ":" + p.name +
                 ":" + std::to_string(p.part_number) + ":" + std::to_string(p.data_offset) + ":" +
                 std::to_string(p.part_length) + ":" + std::to_string(p.ea.bytes.size()) + "\n";
        std::vector<EaPair> pairs;
        std::string why;
        if (!p.ea.bytes.empty()) parse_ea_list(p.ea.bytes, &pairs, &why);
        for (uint64_t at = 0; at < p.part_length;) {
            uint32_t n = uint32_t(p.part_length - at < sizeof buffer ? p.part_length - at : sizeof buffer);
            if (!source->read_data(p.data_offset + at, buffer, n)) __builtin_trap();  // the reader checked the range
            at += n;
        }
    }
    void file_done(const PartFound& last, FileState state, const std::string& why) override {
        heard += "F" + std::to_string(last.record_offset) + ":" + last.name + ":" + std::to_string(int(state)) + ":" +
                 why + "\n";
    }
    void problem(const SetProblem& p) override {
        heard += "X" + std::to_string(p.disk) + ":" + p.file + ":" + std::to_string(p.offset) + ":" + p.text + "\n";
    }
};

// Bytes in memory never fail to read: a control read past the end means the
// reader asked for bytes it had not checked lie inside the file.
class StrictSource : public MemorySource {
public:
    bool read_control(uint64_t offset, uint8_t* buffer, uint32_t length) override {
        if (!MemorySource::read_control(offset, buffer, length)) __builtin_trap();
        return true;
    }
};

// Numbers each path's files by counting them, and holds the index to it.
class VersionCheck : public SetVisitor {
public:
    const VersionIndex* index = nullptr;
    std::map<std::string, unsigned> seen;    // files of each path so far
    std::map<std::string, unsigned> counts;  // the count the index gives each path
    uint64_t files = 0;
    bool in_file = false;
    PartFound first;
    void directory(const DirectoryFound&) override {}
    void part(const PartFound& p) override {
        if (!in_file) first = p;
        in_file = true;
    }
    void file_done(const PartFound& last, FileState state, const std::string&) override {
        FileVersion v = index->find(in_file ? first : last);
        in_file = false;
        files++;
        std::string path = last.dir + '\0' + last.name;
        unsigned n = ++seen[path];
        if (v.number != n || v.count < n || v.newest_whole > v.count) __builtin_trap();
        if (state == FileState::WHOLE && v.newest_whole < n) __builtin_trap();
        counts[path] = v.count;
    }
    void problem(const SetProblem&) override {}
};

// The memory source as the commands take it.
class CommandSource : public CopyingSource {
public:
    explicit CommandSource(DiskSource& inner) : inner_(inner) {}
    DiskOutcome open_disk(unsigned number, const std::string& continuing, DiskImage* image) override {
        return inner_.open_disk(number, continuing, image);
    }
    bool read_control(uint64_t offset, uint8_t* buffer, uint32_t length) override {
        return inner_.read_control(offset, buffer, length);
    }
    bool read_data(uint64_t offset, uint8_t* buffer, uint32_t length) override {
        return inner_.read_data(offset, buffer, length);
    }
    std::vector<unsigned> disks_above(unsigned number) override { return inner_.disks_above(number); }
    std::string describe() const override { return "memory"; }

private:
    DiskSource& inner_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StrictSource source;
    const uint8_t* p = data;
    size_t left = size;
    while (left > 0 && source.disks.size() < 8) {
        MemorySource::Disk d;
        d.number = *p++;
        left--;
        uint32_t n = take_u32(p, left);
        if (n > left) n = uint32_t(left);
        d.control.assign(p, p + n);
        p += n;
        left -= n;
        n = take_u32(p, left);
        if (n > left) n = uint32_t(left);
        d.data.assign(p, p + n);
        p += n;
        left -= n;
        source.disks.push_back(std::move(d));
    }
    Reader usual, narrow;
    usual.source = narrow.source = &source;
    WalkSummary a = walk_set(source, usual);
    WalkSummary b = walk_set(source, narrow, 7);
    if (usual.heard != narrow.heard || a.disks_read != b.disks_read || a.last_disk != b.last_disk ||
        a.problems != b.problems)
        __builtin_trap();  // what the walk tells must not depend on its window
    usual.check_layout();
    // Versions: the index numbers each path's files in set order, as
    // counting the paths themselves does.
    VersionIndex index;
    index.build(source);
    VersionCheck check;
    check.index = &index;
    walk_set(source, check);
    for (const auto& seen : check.seen)
        if (check.counts[seen.first] != seen.second) __builtin_trap();
    if (index.files != check.files) __builtin_trap();
    // list and verify judge the set by the same walk: the same status.
    CommandSource commands(source);
    Options options;
    int listed = list_set(commands, options);
    int verified = verify_set(commands, options);
    if (listed != verified) __builtin_trap();
    // The check of an inserted diskette, as for one that must continue a file.
    for (const MemorySource::Disk& d : source.disks) {
        DiskImage image{};
        std::string why;
        if (source.open_disk(d.number, "", &image) == DiskOutcome::READY)
            (void)disk_belongs(source, image.control_size, d.number, "DIR\\NAME", &why);
    }
    // The mount's index: a tree of sorted, findable, host-safe names whose
    // files lie inside the data the walk saw.
    MountIndex tree;
    build_mount_index(source, &tree, nullptr);
    for (uint32_t id = 0; id < tree.nodes.size(); id++) {
        const MountNode& n = tree.nodes[id];
        if (n.kind == NODE_DIR) {
            for (uint32_t i = 0; i < n.count; i++) {
                uint32_t child = tree.children[n.first + i];
                std::string name = tree.name_of(child);
                if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
                    name.find('\0') != std::string::npos || name.find('\n') != std::string::npos)
                    __builtin_trap();  // no host could hold it, or it forges a line
                if (i > 0 && tree.name_of(tree.children[n.first + i - 1]) >= name) __builtin_trap();
                if (tree.find_child(id, name.data(), name.size()) != int64_t(child)) __builtin_trap();
            }
        } else if (n.kind == NODE_FILE) {
            uint64_t bytes = 0;
            for (uint32_t i = 0; i < n.count; i++) {
                const MountPart& p = tree.parts[n.first + i];
                const MountDisk& d = tree.disks[p.disk];
                if (!d.seen || uint64_t(p.data_offset) + p.length > d.data_size) __builtin_trap();
                bytes += p.length;
            }
            if (bytes != n.size || uint64_t(n.ea_at) + n.ea_length > tree.eas.size()) __builtin_trap();
        }
    }
    return 0;
}
