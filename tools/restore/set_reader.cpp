// The set reader: walks the disks of a set in order and checks every field
// before it is used. See set_reader.h for the contract.
#include "set_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

// Field offsets within the records, from the one definition of the layouts.
constexpr size_t DIR_COUNT = offsetof(DirectoryRecord, file_count);
constexpr size_t DIR_NEXT = offsetof(DirectoryRecord, next_dir_offset);
constexpr size_t DIR_MARK = offsetof(DirectoryRecord, dir_marker);
constexpr size_t DIR_EA_OFFSET = offsetof(DirectoryRecord, ea_offset);
constexpr size_t DIR_EA_LENGTH = offsetof(DirectoryRecord, ea_length);
constexpr size_t DIR_PATH_LENGTH = offsetof(DirectoryRecord, path_length);
constexpr size_t DIR_PATH = offsetof(DirectoryRecord, path);
constexpr size_t FILE_FLAG = offsetof(FileRecord, part_flag);
constexpr size_t FILE_SIZE = offsetof(FileRecord, file_size);
constexpr size_t FILE_PART_NUMBER = offsetof(FileRecord, part_number);
constexpr size_t FILE_DATA_OFFSET = offsetof(FileRecord, data_offset);
constexpr size_t FILE_PART_LENGTH = offsetof(FileRecord, part_length);
constexpr size_t FILE_ATTRIBUTES = offsetof(FileRecord, attributes);
constexpr size_t FILE_TIME = offsetof(FileRecord, write_time);
constexpr size_t FILE_DATE = offsetof(FileRecord, write_date);
constexpr size_t FILE_EA_OFFSET = offsetof(FileRecord, ea_offset);
constexpr size_t FILE_EA_LENGTH = offsetof(FileRecord, ea_length);
constexpr size_t FILE_NAME_LENGTH = offsetof(FileRecord, name_length);
constexpr size_t FILE_NAME = offsetof(FileRecord, name);
constexpr unsigned MAX_DISKS = 255;      // the disk number is one byte
constexpr uint32_t EA_LIST_MAX = 65535;  // a list never exceeds one buffer

// The part of the current control file the walk holds: it moves forward
// with the walk, keeping the bytes it already has that are still ahead, and
// holds a record longer than its capacity whole.
class ControlWindow {
public:
    ControlWindow(DiskSource& source, uint64_t size, uint32_t capacity)
        : source_(source), size_(size), capacity_(std::max<uint32_t>(capacity, 1)) {}

    uint64_t size() const { return size_; }

    // The length bytes at offset, which the caller has checked lie inside
    // the file; null when the source cannot read them. Good until the next
    // call.
    const uint8_t* bytes(uint64_t offset, uint32_t length) {
        if (offset >= start_ && offset + length <= start_ + held_) return buffer_.data() + (offset - start_);
        uint64_t keep = held_ && offset >= start_ && offset < start_ + held_ ? start_ + held_ - offset : 0;
        // Never fewer than asked for: bytes past the end are asked of the
        // source too, which fails, so the caller gets none.
        uint64_t ahead = offset < size_ ? size_ - offset : 0;
        uint64_t want = std::max<uint64_t>({std::min<uint64_t>(std::max(capacity_, length), ahead), length, keep});
        if (buffer_.size() < want) buffer_.resize(size_t(want));
        if (keep) memmove(buffer_.data(), buffer_.data() + (offset - start_), size_t(keep));
        start_ = offset;
        held_ = 0;
        if (!source_.read_control(offset + keep, buffer_.data() + keep, uint32_t(want - keep))) return nullptr;
        held_ = want;
        return buffer_.data();
    }

private:
    DiskSource& source_;
    uint64_t size_;                // bytes in the control file
    uint32_t capacity_;            // bytes read at a time
    std::vector<uint8_t> buffer_;  // the bytes held
    uint64_t start_ = 0;           // offset of the first of them
    uint64_t held_ = 0;            // how many there are
};

// The walk of one set: the visitor, the source and the file left open by a
// continued part.
struct Walk {
    DiskSource* source;   // where disks come from
    SetVisitor* visitor;  // who hears the walk
    uint32_t window;      // bytes of control file held at a time
    WalkSummary summary;  // what is known so far
    bool open;            // a file's last delivered part was continued
    PartFound open_part;  // that part
    uint64_t open_bytes;  // bytes of that file delivered so far
    // Telling the runs of an appended set apart.
    unsigned run = 1;                // the run being read
    std::set<std::string> run_dirs;  // directories that run has written
    bool have_dir = false;           // a DirectoryRecord has been read
    std::string last_dir;            // the path of the last one
};

// The walk of one disk.
struct DiskWalk {
    Walk* walk;              // the set's walk
    unsigned number;         // this disk's number
    const DiskImage* image;  // its files
    ControlWindow* control;  // its control file
    bool at_start;           // no counted FileRecord of this disk has been read yet
    bool unreadable;         // a read of its control file failed (and was reported)
    // The data file's layout: where the next list or part must begin.
    uint64_t cursor = 0;     // where the bytes of the last sound record end
    bool slack = false;      // an uncounted record came last: the next may begin up to slack_end
    uint64_t slack_end = 0;  // the end of what that record may have written
    bool resync = false;     // the last record was damaged: where its bytes end is not known
    bool broken = false;     // the walk of the disk broke off: its data's end is not checked
};

std::string hex(unsigned v) {
    char text[16];
    snprintf(text, sizeof text, "0x%02X", v);
    return text;
}

void report(Walk& w, unsigned disk, const std::string& file, int64_t offset, const std::string& text) {
    w.summary.problems++;
    w.visitor->problem(SetProblem{disk, file, offset, text});
}

void control_problem(DiskWalk& d, int64_t offset, const std::string& text) {
    report(*d.walk, d.number, d.image->control_name, offset, text);
}

std::string entry_path(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "\\" + name;
}

// Whether a list or part may begin at start of d's data file: directly
// where the bytes before it end, anywhere up to the end of what an
// uncounted record before it may have written, or, after a damaged record,
// anywhere not before the bytes of the last sound one. "" when it may,
// else what is wrong.
std::string layout_misfit(const DiskWalk& d, uint64_t start) {
    if (d.slack ? d.cursor <= start && start <= d.slack_end : d.resync ? start >= d.cursor : start == d.cursor)
        return "";
    std::string at = "its bytes at data offset " + std::to_string(start);
    if (d.slack)
        return at + " lie outside " + std::to_string(d.cursor) + ".." + std::to_string(d.slack_end) +
               ", what the uncounted record before it may have written";
    return at + (start < d.cursor ? " overlap" : " leave a gap after") + " the bytes before them, which end at " +
           std::to_string(d.cursor);
}

// Moves the layout past a record whose bytes run from start to end: a
// sound one ends where the next must begin; a damaged one tells nothing
// of where its bytes end, so the next is judged by the last sound one.
void settle_layout(DiskWalk& d, uint64_t end, bool damaged) {
    d.slack = false;
    d.resync = damaged;
    if (!damaged) d.cursor = end;
}

// Moves the layout past an uncounted record that may have written its
// bytes from start to end, some of them or none.
void settle_uncounted(DiskWalk& d, uint64_t start, uint64_t end) {
    d.slack = true;
    d.resync = false;
    d.cursor = start;
    d.slack_end = std::max(start, end);
}

// Case-insensitive order of two names, ties by bytes: how a run's walk
// orders the directories it visits.
int name_order(const std::string& a, const std::string& b) {
    auto up = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : int(c); };
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++)
        if (up(a[i]) != up(b[i])) return up(a[i]) < up(b[i]) ? -1 : 1;
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

// Whether the walk of one run could reach directory b after a: in depth-first
// order a directory comes after its parent and after the subtrees of the
// siblings before it, which is component by component.
bool walk_order_after(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return a.empty() && !b.empty();  // the root comes first
    size_t i = 0, j = 0;
    while (true) {
        size_t ie = a.find('\\', i), je = b.find('\\', j);
        if (ie == std::string::npos) ie = a.size();
        if (je == std::string::npos) je = b.size();
        int c = name_order(a.substr(i, ie - i), b.substr(j, je - j));
        if (c != 0) return c < 0;
        bool a_ends = ie == a.size(), b_ends = je == b.size();
        if (a_ends || b_ends) return a_ends && !b_ends;  // below a comes after it
        i = ie + 1;
        j = je + 1;
    }
}

// Notes the DirectoryRecord dir in the run count: one that the current run
// wrote already, or that its walk could not reach after the one before,
// begins a new run. A disk's first record repeating the directory the
// previous disk ended in belongs to the run it continues.
void note_run(Walk& w, const std::string& path, bool disk_first) {
    bool repeat = disk_first && w.have_dir && path == w.last_dir;
    if (!repeat && w.have_dir && (w.run_dirs.count(path) || !walk_order_after(w.last_dir, path))) {
        w.run++;
        w.run_dirs.clear();
    }
    w.run_dirs.insert(path);
    w.have_dir = true;
    w.last_dir = path;
}

// The length bytes of d's control file at offset (checked to lie inside
// it), or null after reporting that they cannot be read.
const uint8_t* control_bytes(DiskWalk& d, uint32_t offset, uint32_t length) {
    const uint8_t* p = d.control->bytes(offset, length);
    if (!p && !d.unreadable) {
        d.unreadable = true;
        control_problem(d, offset, "the control file cannot be read");
    }
    return p;
}

// Ends the open file with state.
void close_open_file(Walk& w, FileState state, const std::string& why) {
    if (!w.open) return;
    w.open = false;
    w.visitor->file_done(w.open_part, state, why);
}

// Reads and checks the list at offset, length of the current disk for the
// record at record_offset. False (reported) when it cannot be used.
bool read_ea(DiskWalk& d, uint32_t record_offset, uint32_t offset, uint32_t length, EaList* ea) {
    ea->disk = 0;
    ea->offset = 0;
    ea->bytes.clear();
    if (length == 0) return true;
    const std::string& data = d.image->data_name;
    if (length <= EA_LIST_EMPTY || length > EA_LIST_MAX) {
        control_problem(d, record_offset,
                        "extended-attribute list of " + std::to_string(length) + " bytes is not a list");
        return false;
    }
    if (uint64_t(offset) + length > d.image->data_size) {
        control_problem(d, record_offset,
                        "extended-attribute list at " + std::to_string(offset) + " (" + std::to_string(length) +
                            " bytes) lies past the end of " + data + " (" + std::to_string(d.image->data_size) +
                            " bytes)");
        return false;
    }
    ea->bytes.resize(length);
    if (!d.walk->source->read_data(offset, ea->bytes.data(), length)) {
        report(*d.walk, d.number, data, offset, "extended-attribute list cannot be read");
        ea->bytes.clear();
        return false;
    }
    std::string why;
    if (get_le32(ea->bytes.data()) != length || !parse_ea_list(ea->bytes, nullptr, &why)) {
        if (why.empty())
            why = "its length field reads " + std::to_string(get_le32(ea->bytes.data())) + ", the record says " +
                  std::to_string(length);
        report(*d.walk, d.number, data, offset, "extended-attribute list is damaged: " + why);
        ea->bytes.clear();
        return false;
    }
    ea->disk = d.number;
    ea->offset = offset;
    return true;
}

// The text of a NUL-terminated field of length characters at p, or false
// when the terminator is missing or a NUL stands inside.
bool field_text(const uint8_t* p, size_t length, std::string* out) {
    if (p[length] != 0 || memchr(p, 0, length) != nullptr) return false;
    out->assign(reinterpret_cast<const char*>(p), length);
    return true;
}

// The fixed fields of the FileRecord r at off of disk d, under dir, into *p.
void read_part_fields(const DiskWalk& d, const std::string& dir, uint32_t off, const uint8_t* r, PartFound* p) {
    p->disk = d.number;
    p->record_offset = off;
    p->dir = dir;
    p->part_flag = r[FILE_FLAG];
    p->file_size = get_le32(r + FILE_SIZE);
    p->part_number = get_le16(r + FILE_PART_NUMBER);
    p->data_offset = get_le32(r + FILE_DATA_OFFSET);
    p->part_length = get_le32(r + FILE_PART_LENGTH);
    p->attributes = get_le16(r + FILE_ATTRIBUTES);
    p->write_time = get_le16(r + FILE_TIME);
    p->write_date = get_le16(r + FILE_DATE);
}

// Reads the counted FileRecord at off under dir; *end receives the offset
// after it. False when the record cannot be read at all (the rest of the
// directory cannot be trusted then).
bool read_file_record(DiskWalk& d, const std::string& dir, uint32_t off, uint32_t limit, uint32_t* end) {
    Walk& w = *d.walk;
    if (uint64_t(off) + FILE_RECORD_FIXED > limit) {
        control_problem(
            d, off, "counted FileRecord runs past the end of its directory's records (" + std::to_string(limit) + ")");
        return false;
    }
    const uint8_t* r = control_bytes(d, off, FILE_RECORD_FIXED);
    if (!r) return false;
    uint16_t record_length = get_le16(r);
    uint16_t name_length = get_le16(r + FILE_NAME_LENGTH);
    if (record_length != name_length + FILE_RECORD_FIXED) {
        control_problem(d, off,
                        "FileRecord length " + std::to_string(record_length) + " does not match its name length " +
                            std::to_string(name_length));
        return false;
    }
    if (uint64_t(off) + record_length > limit) {
        control_problem(d, off,
                        "FileRecord of " + std::to_string(record_length) +
                            " bytes runs past the end of its directory's records (" + std::to_string(limit) + ")");
        return false;
    }
    r = control_bytes(d, off, record_length);
    if (!r) return false;
    PartFound p;
    *end = off + record_length;
    read_part_fields(d, dir, off, r, &p);
    p.run = w.run;
    uint32_t ea_offset = get_le32(r + FILE_EA_OFFSET);
    uint32_t ea_length = get_le32(r + FILE_EA_LENGTH);
    // Its bytes are claimed whatever else is wrong with it, so the records
    // after it are judged by where they stand, not by this one.
    uint64_t data_end = uint64_t(p.data_offset) + p.part_length;
    uint64_t data_start = ea_length != 0 ? ea_offset : p.data_offset;
    std::string misplaced = layout_misfit(d, data_start);
    if (name_length == 0 || !field_text(r + FILE_NAME, name_length, &p.name)) {
        settle_layout(d, data_end, true);
        // Its lengths still say where the next record begins: only this one is lost.
        control_problem(d, off,
                        name_length == 0
                            ? std::string("FileRecord has an empty name")
                            : "FileRecord name is not " + std::to_string(name_length) + " characters and a NUL");
        if (w.open && d.at_start) close_open_file(w, FileState::DAMAGED, "the record of its next part is damaged");
        d.at_start = false;
        return true;
    }
    std::string path = entry_path(dir, p.name);

    // Does this record continue the file the previous disk left open?
    bool first_here = d.at_start;
    d.at_start = false;
    if (w.open) {
        const PartFound& o = w.open_part;
        if (first_here && o.disk + 1 == d.number && o.dir == dir && o.name == p.name && o.file_size == p.file_size &&
            o.part_number + 1 == p.part_number) {
            // continues it
        } else {
            close_open_file(w, FileState::INCOMPLETE,
                            "its next part is not at the start of disk " + std::to_string(o.disk + 1));
        }
    }
    bool continues = w.open;

    std::string bad;
    if (p.part_flag != PART_LAST && p.part_flag != PART_CONTINUED && p.part_flag != PART_CUT_OFF)
        bad = "part_flag " + hex(p.part_flag) + " is none of 1, 2, 3";
    else if (p.part_number == 0)
        bad = "part number 0";
    else if (!continues && p.part_number != 1)
        bad = "part " + std::to_string(p.part_number) + " of " + path + " follows no earlier part";
    else if (p.part_length > p.file_size)
        bad = "part of " + std::to_string(p.part_length) + " bytes of a file of " + std::to_string(p.file_size);
    else if (uint64_t(p.data_offset) + p.part_length > d.image->data_size)
        bad = "the part's bytes at " + std::to_string(p.data_offset) + " (" + std::to_string(p.part_length) +
              " bytes) lie past the end of " + d.image->data_name + " (" + std::to_string(d.image->data_size) +
              " bytes)";
    else if (p.part_number > 1 && ea_length != 0)
        bad = "a later part carries an extended-attribute list";
    else if (ea_length == 0 && ea_offset != 0)
        bad = "ea_offset " + std::to_string(ea_offset) + " without an extended-attribute list";
    else if (ea_length != 0 && uint64_t(ea_offset) + ea_length != p.data_offset)
        bad = "extended-attribute list at " + std::to_string(ea_offset) + " does not end where the data begins (" +
              std::to_string(p.data_offset) + ")";
    uint64_t so_far = (continues ? w.open_bytes : 0) + p.part_length;
    if (bad.empty() && p.part_flag == PART_LAST && so_far != p.file_size)
        bad = "its parts hold " + std::to_string(so_far) + " bytes of " + std::to_string(p.file_size);
    if (bad.empty() && p.part_flag == PART_CONTINUED && so_far >= p.file_size)
        bad = "it is marked as continued, yet its parts hold all " + std::to_string(p.file_size) + " bytes";
    if (bad.empty() && !misplaced.empty()) bad = misplaced;
    if (bad.empty() && !read_ea(d, off, ea_offset, ea_length, &p.ea)) bad = "its extended-attribute list is damaged";
    settle_layout(d, data_end, !bad.empty());
    if (!bad.empty()) {
        control_problem(d, off, path + ": " + bad);
        if (continues) close_open_file(w, FileState::DAMAGED, bad);
        return true;
    }

    w.visitor->part(p);
    w.open_part = p;
    w.open_bytes = so_far;
    w.open = true;
    if (p.part_flag == PART_LAST)
        close_open_file(w, FileState::WHOLE, "");
    else if (p.part_flag == PART_CUT_OFF)
        close_open_file(w, FileState::CUT_OFF,
                        "a full fixed disk cut it off after " + std::to_string(so_far) + " of " +
                            std::to_string(p.file_size) + " bytes");
    return true;
}

// Looks at the records between the counted ones and limit. They belong to
// no file on this disk: the last record of a disk that is not the set's
// last is a file whose first bytes went whole to the next disk; any other is
// a file that a run stopped inside, which the user hears about. Bytes that
// form no record are a gap in the control file.
void skip_uncounted(DiskWalk& d, const std::string& dir, uint32_t at, uint32_t limit, bool last_disk) {
    while (at < limit) {
        const uint8_t* r = nullptr;
        PartFound p;
        size_t record_length = 0;
        if (limit - at >= FILE_RECORD_FIXED) {
            if (!(r = control_bytes(d, at, FILE_RECORD_FIXED))) return;
            record_length = get_le16(r);
        }
        bool fits = record_length >= FILE_RECORD_FIXED && record_length <= limit - at &&
                    record_length == size_t(get_le16(r + FILE_NAME_LENGTH)) + FILE_RECORD_FIXED;
        if (fits && !(r = control_bytes(d, at, uint32_t(record_length)))) return;
        if (!fits) {
            control_problem(d, at, std::to_string(limit - at) + " bytes belong to no record");
            d.broken = true;
            return;
        }
        uint32_t end = at + uint32_t(record_length);
        read_part_fields(d, dir, at, r, &p);
        p.run = d.walk->run;
        p.ea = EaList{};
        uint32_t ea_offset = get_le32(r + FILE_EA_OFFSET), ea_length = get_le32(r + FILE_EA_LENGTH);
        uint64_t start = ea_length != 0 ? ea_offset : p.data_offset, data_end = uint64_t(p.data_offset) + p.part_length;
        std::string bad = layout_misfit(d, start);
        if (bad.empty())
            settle_uncounted(d, start, data_end);
        else
            settle_layout(d, data_end, true);
        if (ea_length == 0 && ea_offset != 0)
            bad = "ea_offset " + std::to_string(ea_offset) + " without an extended-attribute list";
        else if (ea_length != 0 && uint64_t(ea_offset) + ea_length != p.data_offset)
            bad = "extended-attribute list at " + std::to_string(ea_offset) + " does not end where the data begins (" +
                  std::to_string(p.data_offset) + ")";
        bool named = field_text(r + FILE_NAME, record_length - FILE_RECORD_FIXED, &p.name);
        if (!named)
            bad = "its name is not " + std::to_string(record_length - FILE_RECORD_FIXED) + " characters and a NUL";
        // A continued part is the last record of its disk: one after it
        // contradicts it. The continued file still goes on, and is
        // restored whole when the next disk holds the rest.
        if (named && d.walk->open && d.walk->open_part.disk == d.number)
            bad = "it follows " + entry_path(d.walk->open_part.dir, d.walk->open_part.name) +
                  ", which is marked as continued on the next disk";
        if (!bad.empty()) {
            control_problem(d, at, "uncounted FileRecord" + (named ? " " + entry_path(dir, p.name) : "") + ": " + bad);
            at = end;
            continue;
        }
        bool ends_disk = end == d.image->control_size;
        if (!(ends_disk && !last_disk)) {
            // A full fixed disk marks the file it cut off even when the cut
            // came before any of its data, inside its list.
            bool cut = p.part_flag == PART_CUT_OFF;
            std::string of = std::to_string(p.part_length) + " of " + std::to_string(p.file_size) + " bytes";
            d.walk->visitor->file_done(p, cut ? FileState::CUT_OFF : FileState::INCOMPLETE,
                                       cut ? "a full fixed disk cut it off after " + of
                                           : "a run stopped while copying it (" + of + " stored)");
        }
        at = end;
    }
}

// disk_belongs on a window of the control file. False with *why "" when the
// file cannot be read.
bool belongs(ControlWindow& window, unsigned number, const std::string& continuing, std::string* why) {
    why->clear();
    uint64_t size = window.size();
    if (size < CONTROL_HEADER_LENGTH) {
        *why = "control file of " + std::to_string(size) + " bytes is shorter than its " +
               std::to_string(CONTROL_HEADER_LENGTH) + "-byte header";
        return false;
    }
    const uint8_t* c =
        window.bytes(0, size <= FIRST_DIR_MARKER_OFFSET ? CONTROL_HEADER_LENGTH : FIRST_DIR_MARKER_OFFSET + 1);
    if (!c) return false;
    if (c[0] != CONTROL_HEADER_LENGTH || memcmp(&c[1], CONTROL_SIGNATURE, 8) != 0) {
        *why = "the header is not that of a control file of this format";
        return false;
    }
    if (c[DISK_NUMBER_OFFSET] != number) {
        *why = "it is disk " + std::to_string(c[DISK_NUMBER_OFFSET]) + ", not disk " + std::to_string(number);
        return false;
    }
    if (size <= FIRST_DIR_MARKER_OFFSET || c[FIRST_DIR_MARKER_OFFSET] != DIR_MARKER) {
        *why = "it holds no DirectoryRecord of this format at offset " + std::to_string(CONTROL_HEADER_LENGTH);
        return false;
    }
    if (continuing.empty()) return true;
    // The first DirectoryRecord and its first FileRecord must take up the
    // continued file: that tells a disk of this set from one of another.
    std::string dir, name;
    if (size >= uint64_t(CONTROL_HEADER_LENGTH) + DIRECTORY_RECORD_FIXED) {
        const uint8_t* r = window.bytes(CONTROL_HEADER_LENGTH, DIRECTORY_RECORD_FIXED);
        if (!r) return false;
        size_t record_length = get_le16(r);
        size_t path_length = get_le16(r + DIR_PATH_LENGTH);
        uint16_t count = get_le16(r + DIR_COUNT);
        size_t file_at = CONTROL_HEADER_LENGTH + record_length;
        bool dir_fits = record_length == path_length + DIRECTORY_RECORD_FIXED && file_at + FILE_RECORD_FIXED <= size;
        if (dir_fits && !(r = window.bytes(CONTROL_HEADER_LENGTH, uint32_t(record_length)))) return false;
        if (dir_fits && field_text(r + DIR_PATH, path_length, &dir) && count > 0) {
            const uint8_t* f = window.bytes(file_at, FILE_RECORD_FIXED);
            if (!f) return false;
            size_t name_length = get_le16(f + FILE_NAME_LENGTH);
            uint16_t part_number = get_le16(f + FILE_PART_NUMBER);
            bool file_fits = file_at + FILE_RECORD_FIXED + name_length <= size;
            if (file_fits && !(f = window.bytes(file_at, uint32_t(FILE_RECORD_FIXED + name_length)))) return false;
            if (file_fits && field_text(f + FILE_NAME, name_length, &name) && part_number > 1 &&
                entry_path(dir, name) == continuing)
                return true;
        }
    }
    *why = "it is disk " + std::to_string(number) + " of another set: it does not continue " + continuing;
    return false;
}

// Reads the header and the chain of one disk. Returns true when the disk
// says it is the last of the set.
bool walk_disk(Walk& w, unsigned number, const DiskImage& image) {
    ControlWindow window(*w.source, image.control_size, w.window);
    DiskWalk d{&w, number, &image, &window, true, false};
    std::string why;
    const uint8_t* c = nullptr;
    if (!belongs(window, number, "", &why) || !(c = window.bytes(0, CONTROL_HEADER_LENGTH))) {
        control_problem(d, -1, why.empty() ? "the control file cannot be read" : why);
        close_open_file(w, FileState::INCOMPLETE, "disk " + std::to_string(number) + " cannot be read");
        return false;
    }
    bool last = c[LAST_DISK_FLAG_OFFSET] == LAST_DISK;
    if (c[LAST_DISK_FLAG_OFFSET] != 0 && !last)
        control_problem(d, LAST_DISK_FLAG_OFFSET, "last_disk_flag is " + hex(c[LAST_DISK_FLAG_OFFSET]));
    for (size_t i = DISK_NUMBER_OFFSET + 1; i < LAST_DISK_FLAG_OFFSET; i++)
        if (c[i] != 0) {
            control_problem(d, int64_t(i), "reserved header byte is not zero");
            break;
        }

    uint32_t size = uint32_t(std::min<uint64_t>(image.control_size, 0xFFFFFFFFu));
    uint32_t off = CONTROL_HEADER_LENGTH;
    bool first_dir = true;
    bool clean_end = false;  // the chain ended where it says it does
    while (true) {
        if (w.visitor->stop_requested()) {
            w.summary.stopped = true;
            return last;
        }
        if (uint64_t(off) + DIRECTORY_RECORD_FIXED > size) {
            control_problem(
                d, off, "DirectoryRecord runs past the end of the control file (" + std::to_string(size) + " bytes)");
            break;
        }
        const uint8_t* r = control_bytes(d, off, DIRECTORY_RECORD_FIXED);
        if (!r) break;
        uint16_t record_length = get_le16(r);
        uint16_t count = get_le16(r + DIR_COUNT);
        const uint16_t counted = count;
        uint32_t next = get_le32(r + DIR_NEXT);
        uint16_t path_length = get_le16(r + DIR_PATH_LENGTH);
        if (r[DIR_MARK] != DIR_MARKER) {
            control_problem(d, off, "no DirectoryRecord here (marker " + hex(r[DIR_MARK]) + ")");
            break;
        }
        if (record_length != path_length + DIRECTORY_RECORD_FIXED) {
            control_problem(d, off,
                            "DirectoryRecord length " + std::to_string(record_length) +
                                " does not match its path length " + std::to_string(path_length));
            break;
        }
        if (uint64_t(off) + record_length > size) {
            control_problem(d, off,
                            "DirectoryRecord of " + std::to_string(record_length) +
                                " bytes runs past the end of the control file (" + std::to_string(size) + ")");
            break;
        }
        if (!(r = control_bytes(d, off, record_length))) break;
        DirectoryFound dir;
        if (!field_text(r + DIR_PATH, path_length, &dir.path)) {
            control_problem(d, off, "DirectoryRecord path is not terminated");
            break;
        }
        dir.disk = number;
        dir.record_offset = off;
        dir.file_count = count;
        uint32_t ea_offset = get_le32(r + DIR_EA_OFFSET), ea_length = get_le32(r + DIR_EA_LENGTH);
        if (ea_length == 0 && ea_offset != 0)
            control_problem(d, off,
                            "directory " + dir.path + ": ea_offset " + std::to_string(ea_offset) +
                                " without an extended-attribute list");
        std::string misplaced = ea_length != 0 ? layout_misfit(d, ea_offset) : "";
        if (!misplaced.empty())
            control_problem(d, off, "directory " + dir.path + ": extended-attribute list: " + misplaced);
        bool listed = misplaced.empty() && read_ea(d, off, ea_offset, ea_length, &dir.ea);
        if (ea_length != 0) settle_layout(d, uint64_t(ea_offset) + ea_length, !listed);
        if (first_dir && w.open && w.open_part.dir != dir.path)
            close_open_file(w, FileState::INCOMPLETE,
                            "disk " + std::to_string(number) + " does not begin with its directory");
        note_run(w, dir.path, first_dir);
        dir.run = w.run;
        first_dir = false;
        w.visitor->directory(dir);

        // The counted records follow at once and end before the next
        // DirectoryRecord; records after them are uncounted and skipped.
        uint32_t limit = next != NO_NEXT_RECORD && next > off && next <= size ? next : size;
        uint32_t at = off + record_length;
        for (unsigned i = 0; i < count; i++) {
            if (w.visitor->stop_requested()) {
                w.summary.stopped = true;
                return last;
            }
            uint32_t end = at;
            if (!read_file_record(d, dir.path, at, limit, &end)) {
                if (i < count && !d.unreadable)
                    control_problem(d, off,
                                    "file_count " + std::to_string(count) + " counts more records than follow (" +
                                        std::to_string(i) + " read)");
                count = 0;
                next = NO_NEXT_RECORD;  // nothing after a broken directory can be trusted
                d.broken = true;
                break;
            }
            at = end;
        }
        if (count == counted) skip_uncounted(d, dir.path, at, limit, last);
        if (d.unreadable) break;
        if (next == NO_NEXT_RECORD) {
            clean_end = !d.broken;
            break;
        }
        if (next <= off || next < at) {
            control_problem(d, int64_t(off + DIR_NEXT),
                            "next_dir_offset " + std::to_string(next) + " points backwards");
            break;
        }
        if (next >= size) {
            control_problem(d, int64_t(off + DIR_NEXT),
                            "next_dir_offset " + std::to_string(next) + " points past the end of the control file (" +
                                std::to_string(size) + ")");
            break;
        }
        off = next;
    }
    // What the records claim must be all the data file holds: bytes beyond
    // it belong to no file, and a file that ends short of them was written
    // elsewhere. A record a run left uncounted may have written any part
    // of its bytes.
    uint64_t data_size = image.data_size;
    bool accounted = d.slack    ? d.cursor <= data_size && data_size <= d.slack_end
                     : d.resync ? data_size >= d.cursor
                                : data_size == d.cursor;
    if (clean_end && !accounted)
        report(w, number, image.data_name, int64_t(std::min(data_size, d.cursor)),
               "the data file holds " + std::to_string(data_size) + " bytes, its records account for " +
                   std::to_string(d.cursor));
    // A file continued from an earlier disk that this one did not take up.
    if (w.open && w.open_part.disk + 1 == number && d.at_start)
        close_open_file(w, FileState::INCOMPLETE, "disk " + std::to_string(number) + " does not continue it");
    // A file still open continues on the next disk, unless this one ends the set.
    if (w.open && w.open_part.disk == number && last) {
        control_problem(d, w.open_part.record_offset,
                        entry_path(w.open_part.dir, w.open_part.name) + ": marked as continued on the set's last disk");
        close_open_file(w, FileState::INCOMPLETE, "the set ends inside it");
    }
    return last;
}

}  // namespace

bool parse_ea_list(const std::vector<uint8_t>& list, std::vector<EaPair>* pairs, std::string* why) {
    if (pairs) pairs->clear();
    if (list.size() < 4 || get_le32(list.data()) != list.size()) {
        *why = "its length field does not match its size";
        return false;
    }
    size_t at = 4;
    while (at < list.size()) {
        if (list.size() - at < 4) {
            *why = "an entry runs past the end at " + std::to_string(at);
            return false;
        }
        size_t name_length = list[at + 1];
        size_t value_length = get_le16(&list[at + 2]);
        size_t need = 4 + name_length + 1 + value_length;
        if (list.size() - at < need) {
            *why = "an entry runs past the end at " + std::to_string(at);
            return false;
        }
        if (name_length == 0 || list[at + 4 + name_length] != 0 || memchr(&list[at + 4], 0, name_length) != nullptr) {
            *why = "an entry's name is malformed at " + std::to_string(at);
            return false;
        }
        if (pairs)
            pairs->push_back(
                EaPair{std::string(reinterpret_cast<const char*>(&list[at + 4]), name_length),
                       std::string(reinterpret_cast<const char*>(&list[at + 5 + name_length]), value_length)});
        at += need;
    }
    return true;
}

bool disk_belongs(DiskSource& source, uint64_t control_size, unsigned number, const std::string& continuing,
                  std::string* why) {
    // Enough for the header and a first directory and file of usual names;
    // longer records are read whole all the same.
    ControlWindow window(source, control_size, 1024);
    if (belongs(window, number, continuing, why)) return true;
    if (why->empty()) *why = "the control file cannot be read";
    return false;
}

WalkSummary walk_set(DiskSource& source, SetVisitor& visitor, uint32_t window) {
    Walk w{&source, &visitor, window, WalkSummary{}, false, PartFound{}, 0};
    for (unsigned n = 1;; n++) {
        if (visitor.stop_requested()) {
            w.summary.stopped = true;
            break;
        }
        if (n > MAX_DISKS) {
            report(w, 0, "", -1, "no disk up to disk " + std::to_string(MAX_DISKS) + " is marked as the set's last");
            close_open_file(w, FileState::INCOMPLETE, "the set ends inside it");
            break;
        }
        std::string continuing = w.open ? entry_path(w.open_part.dir, w.open_part.name) : "";
        DiskImage image{};
        DiskOutcome got = source.open_disk(n, continuing, &image);
        if (got != DiskOutcome::READY) {
            if (visitor.stop_requested()) {
                w.summary.stopped = true;
                break;
            }
            std::string why = image.why.empty() ? "disk " + std::to_string(n) + " is missing" : image.why;
            if (got == DiskOutcome::STOP && n > 1) why += "; no disk marked as the set's last was read";
            report(w, n, image.control_name, -1, why);
            close_open_file(w, FileState::INCOMPLETE, "disk " + std::to_string(n) + " is missing");
            if (got == DiskOutcome::STOP) break;
            continue;
        }
        w.summary.disks_read++;
        visitor.disk(n, image);
        bool last = walk_disk(w, n, image);
        if (w.summary.stopped) break;
        if (last) {
            w.summary.last_disk = n;
            for (unsigned extra : source.disks_above(n))
                report(w, extra, disk_file_name("CONTROL", extra), -1,
                       "disk " + std::to_string(extra) + " follows disk " + std::to_string(n) +
                           ", which is marked as the set's last");
            break;
        }
    }
    return w.summary;
}

std::string disk_file_name(const char* word, unsigned number) {
    char text[32];
    snprintf(text, sizeof text, "%s.%03u", word, number);
    return text;
}

unsigned control_file_number(const std::string& name) {
    if (name.size() < 11 || name.size() > 11) return 0;
    static const char word[] = "CONTROL.";
    for (size_t i = 0; i < 8; i++) {
        char ch = name[i];
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
        if (ch != word[i]) return 0;
    }
    unsigned n = 0;
    for (size_t i = 8; i < 11; i++) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + unsigned(name[i] - '0');
    }
    return n >= 1 && n <= MAX_DISKS ? n : 0;
}

std::string unsafe_entry_reason(const std::string& dir, const std::string& name) {
    auto check = [](const std::string& part, bool is_name) -> std::string {
        if (part.empty()) return is_name ? "an empty name" : "an empty path component";
        if (part == "." || part == "..") return "a component \"" + part + "\"";
        if (part.size() > 255) return "a component longer than 255 bytes";
        if (part.size() >= 2 && part[1] == ':') return "a drive";
        if (part.find('/') != std::string::npos || (is_name && part.find('\\') != std::string::npos))
            return "a separator inside a name";
        return "";
    };
    if (!dir.empty()) {
        if (dir[0] == '\\' || dir[0] == '/') return "a path from the root";
        size_t start = 0;
        while (true) {
            size_t end = dir.find('\\', start);
            std::string why =
                check(dir.substr(start, end == std::string::npos ? std::string::npos : end - start), false);
            if (!why.empty()) return why;
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return name.empty() && dir.empty() ? "" : (name.empty() ? "" : check(name, true));
}

DiskOutcome MemorySource::open_disk(unsigned number, const std::string& continuing, DiskImage* image) {
    (void)continuing;
    current = nullptr;
    for (const Disk& d : disks)
        if (d.number == number) current = &d;
    image->control_name = disk_file_name("CONTROL", number);
    image->data_name = disk_file_name("VELDAR", number);
    if (!current) {
        unsigned top = 0;
        for (const Disk& d : disks) top = std::max(top, d.number);
        return number > top ? DiskOutcome::STOP : DiskOutcome::MISSING;
    }
    image->control_size = current->control.size();
    image->data_size = current->data.size();
    return DiskOutcome::READY;
}

bool MemorySource::read_control(uint64_t offset, uint8_t* buffer, uint32_t length) {
    if (!current || offset > current->control.size() || current->control.size() - offset < length) return false;
    if (length) memcpy(buffer, current->control.data() + offset, length);
    return true;
}

bool MemorySource::read_data(uint64_t offset, uint8_t* buffer, uint32_t length) {
    if (!current || offset > current->data.size() || current->data.size() - offset < length) return false;
    if (length) memcpy(buffer, current->data.data() + offset, length);
    return true;
}

std::vector<unsigned> MemorySource::disks_above(unsigned number) {
    std::vector<unsigned> out;
    for (const Disk& d : disks)
        if (d.number > number) out.push_back(d.number);
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

uint64_t path_hash(const std::string& dir, const std::string& name) {
    uint64_t h = 14695981039346656037ull;
    auto add = [&h](unsigned char c) { h = (h ^ c) * 1099511628211ull; };
    for (unsigned char c : dir) add(c);
    add(0);  // "A\B" + "C" and "A" + "B\C" stay apart
    for (unsigned char c : name) add(c);
    return h;
}

uint64_t place_of(const PartFound& p) {
    return uint64_t(p.disk) << 32 | p.record_offset;
}

// Hears the files of a set for the index: the place, the hash and whether
// it is whole of each; with paths set, the paths of the places it lists.
class IndexVisitor : public SetVisitor {
public:
    SetVisitor* stop = nullptr;                           // asked whether to stop
    std::vector<VersionIndex::Entry>* entries;            // filled in walk order
    const std::vector<uint64_t>* wanted = nullptr;        // sorted places whose paths are wanted
    std::vector<std::pair<uint64_t, std::string>> paths;  // the paths of those places
    uint64_t bytes = 0;

    bool in_file = false;  // a part of the current file was delivered
    uint64_t first = 0;    // the place of its first

    void directory(const DirectoryFound&) override {}
    void part(const PartFound& p) override {
        bytes += p.part_length;
        if (!in_file) first = place_of(p);
        in_file = true;
    }
    void file_done(const PartFound& last, FileState state, const std::string&) override {
        uint64_t place = in_file ? first : place_of(last);
        in_file = false;
        if (wanted) {
            if (std::binary_search(wanted->begin(), wanted->end(), place))
                paths.emplace_back(place, last.dir + '\0' + last.name);
            return;
        }
        entries->push_back(VersionIndex::Entry{place, path_hash(last.dir, last.name), uint32_t(entries->size()),
                                               state == FileState::WHOLE, FileVersion{1, 1, 0}});
    }
    void problem(const SetProblem&) override {}
    bool stop_requested() override { return stop && stop->stop_requested(); }
};

}  // namespace

WalkSummary VersionIndex::build(DiskSource& source, SetVisitor* stop) {
    entries_.clear();
    IndexVisitor v;
    v.stop = stop;
    v.entries = &entries_;
    WalkSummary summary = walk_set(source, v);
    files = entries_.size();
    bytes = v.bytes;
    // Files whose hashes agree are versions of one path only when their
    // paths agree too: those paths are fetched by a second walk, which only
    // a set that holds some path twice needs.
    std::vector<Entry*> by_hash;
    by_hash.reserve(entries_.size());
    for (Entry& e : entries_) by_hash.push_back(&e);
    std::sort(by_hash.begin(), by_hash.end(), [](const Entry* a, const Entry* b) {
        return a->hash != b->hash ? a->hash < b->hash : a->order < b->order;
    });
    std::vector<uint64_t> wanted;
    for (size_t i = 0; i < by_hash.size();) {
        size_t j = i;
        while (j < by_hash.size() && by_hash[j]->hash == by_hash[i]->hash) j++;
        if (j - i > 1)
            for (size_t k = i; k < j; k++) wanted.push_back(by_hash[k]->place);
        i = j;
    }
    if (!wanted.empty() && !summary.stopped) {
        std::sort(wanted.begin(), wanted.end());
        IndexVisitor named;
        named.stop = stop;
        named.entries = &entries_;
        named.wanted = &wanted;
        summary.stopped = walk_set(source, named).stopped;
        std::sort(named.paths.begin(), named.paths.end());
        auto path_of = [&](const Entry* e) -> const std::string* {
            auto it = std::lower_bound(named.paths.begin(), named.paths.end(), std::make_pair(e->place, std::string()));
            return it != named.paths.end() && it->first == e->place ? &it->second : nullptr;
        };
        for (size_t i = 0; i < by_hash.size();) {
            size_t j = i;
            while (j < by_hash.size() && by_hash[j]->hash == by_hash[i]->hash) j++;
            // Within one hash, each path's versions in set order.
            static const std::string unknown;
            auto key = [&](const Entry* e) -> const std::string& {
                const std::string* p = path_of(e);
                return p ? *p : unknown;
            };
            std::stable_sort(by_hash.begin() + long(i), by_hash.begin() + long(j),
                             [&](const Entry* x, const Entry* y) { return key(x) < key(y); });
            for (size_t a = i; a < j;) {
                size_t b = a;
                while (b < j && key(by_hash[b]) == key(by_hash[a])) b++;
                unsigned newest_whole = 0;
                for (size_t k = a; k < b; k++)
                    if (by_hash[k]->whole) newest_whole = unsigned(k - a + 1);
                for (size_t k = a; k < b; k++)
                    by_hash[k]->version = FileVersion{unsigned(k - a + 1), unsigned(b - a), newest_whole};
                a = b;
            }
            i = j;
        }
    }
    for (Entry& e : entries_)
        if (e.version.count == 1) e.version.newest_whole = e.whole ? 1 : 0;
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.place < b.place; });
    return summary;
}

FileVersion VersionIndex::find(const PartFound& first) const {
    uint64_t place = place_of(first);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), place,
                               [](const Entry& e, uint64_t p) { return e.place < p; });
    if (it == entries_.end() || it->place != place) return FileVersion{1, 1, 1};
    return it->version;
}
