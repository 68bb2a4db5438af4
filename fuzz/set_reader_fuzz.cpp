// Fuzz target of the set reader: any bytes, read as the disks of a set,
// must walk to an end without a crash, a hang or a read out of bounds.
//
// Input: a sequence of disks, each a u8 disk number, a u32 control-file
// length, the control file, a u32 data-file length and the data file
// (little-endian; lengths are cut to what is left).
#include <cstddef>
#include <cstdint>
#include <cstring>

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
    void directory(const DirectoryFound& d) override { (void)unsafe_entry_reason(d.path, ""); }
    void part(const PartFound& p) override {
        (void)unsafe_entry_reason(p.dir, p.name);
        std::vector<EaPair> pairs;
        std::string why;
        if (!p.ea.bytes.empty()) parse_ea_list(p.ea.bytes, &pairs, &why);
        for (uint64_t at = 0; at < p.part_length;) {
            uint32_t n = uint32_t(p.part_length - at < sizeof buffer ? p.part_length - at : sizeof buffer);
            if (!source->read_data(p.data_offset + at, buffer, n)) __builtin_trap();  // the reader checked the range
            at += n;
        }
    }
    void file_done(const PartFound&, FileState, const std::string&) override {}
    void problem(const SetProblem&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemorySource source;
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
    Reader reader;
    reader.source = &source;
    walk_set(source, reader);
    return 0;
}
