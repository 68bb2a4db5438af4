// The mount's index: one walk of the set into flat arrays. See mount_index.h.
#include "mount_index.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "sys/name_shown.h"

namespace {

// A set's path as the host path below the mount ("SRC\DOCS" as "SRC/DOCS"),
// its names shown as veldar shows them, so that no name can break a line
// of ls or of the problems text.
std::string host_path(const std::string& path) {
    std::string out;
    size_t start = 0;
    while (true) {
        size_t end = path.find('\\', start);
        out += name_shown(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        out += '/';
        start = end + 1;
    }
    return out;
}

// A file left out of the tree, kept until the runs are known.
struct LeftOut {
    unsigned run;      // run of the copy
    std::string path;  // host path below the mount ("" for damage of the set itself)
    std::string text;  // what is wrong, as the problems text says it
};

// Hears the walk and builds the index: the walk says which run wrote each
// record and delivers only files whose bytes stand where the writer lays
// them (the rest it reports), so every file it hands over whole is shown.
class IndexBuilder : public SetVisitor {
public:
    IndexBuilder(DiskSource& source, MountIndex& index, bool (*stop)()) : source_(source), ix_(index), stop_(stop) {
        ix_.nodes.push_back(MountNode{});
        ix_.nodes[0].kind = NODE_DIR;
        ix_.nodes[0].attributes = 0x10;
        ix_.disks.assign(256, MountDisk{});
    }

    void disk(unsigned number, const DiskImage& image) override {
        MountDisk& d = ix_.disks[number & 0xFF];
        d.control_size = image.control_size;
        d.data_size = image.data_size;
        d.seen = true;
        if (!control_fingerprint(source_, image.control_size, &d.fingerprint)) d.fingerprint = 0;
    }

    void directory(const DirectoryFound& d) override {
        run_ = std::max(run_, d.run);
        unsigned run = d.run ? d.run : run_;
        std::string unsafe = unsafe_entry_reason(d.path, "");
        if (!unsafe.empty()) {
            left(run, host_path(d.path) + "/", "refused: " + unsafe);
            return;
        }
        uint32_t ea_at = 0;
        uint16_t ea_length = 0;
        if (!d.ea.bytes.empty()) {
            ea_at = uint32_t(ix_.eas.size());
            ea_length = uint16_t(d.ea.bytes.size());
            ix_.eas.append(reinterpret_cast<const char*>(d.ea.bytes.data()), d.ea.bytes.size());
        }
        for (unsigned tree : {0u, run}) {
            MountNode& n = ix_.nodes[folder(tree, d.path)];
            n.ea_at = ea_at;
            n.ea_length = ea_length;
        }
    }

    void part(const PartFound& p) override {
        if (p.part_number == 1) {
            parts_.clear();
            ea_.clear();
        }
        run_ = std::max(run_, p.run);
        if (!p.ea.bytes.empty()) ea_.assign(reinterpret_cast<const char*>(p.ea.bytes.data()), p.ea.bytes.size());
        parts_.push_back(MountPart{p.data_offset, p.part_length, uint8_t(p.disk)});
    }

    void file_done(const PartFound& last, FileState state, const std::string& why) override {
        run_ = std::max(run_, last.run);
        unsigned run = last.run ? last.run : run_;
        // A name is shown whole: a backslash in it stays one.
        std::string path = last.dir.empty() ? name_shown(last.name) : host_path(last.dir) + "/" + name_shown(last.name);
        std::string unsafe = unsafe_entry_reason(last.dir, last.name);
        if (!unsafe.empty()) {
            left(run, path, "refused: " + unsafe);
        } else if (state == FileState::CUT_OFF) {
            left(run, path, "cut off: " + why);
        } else if (state == FileState::INCOMPLETE) {
            left(run, path, "incomplete: " + why);
        } else if (state == FileState::DAMAGED) {
            left(run, path, "damaged: " + why);
        } else {
            add_file(last, run);
        }
        parts_.clear();
        ea_.clear();
    }

    void problem(const SetProblem& p) override {
        std::string where;
        if (p.disk) where += "disk " + std::to_string(p.disk);
        if (!p.file.empty()) where += (where.empty() ? "" : ", ") + name_shown(p.file);
        if (p.offset >= 0) where += (where.empty() ? "" : ", ") + std::string("offset ") + std::to_string(p.offset);
        problems_.push_back(LeftOut{run_, "", where + (where.empty() ? "" : ": ") + name_shown(p.text)});
    }

    bool stop_requested() override { return stop_ && stop_(); }

    // Puts the tree together once the walk is over.
    void finish() {
        ix_.runs = run_;
        if (run_ > 1) {
            uint32_t versions = new_node(NODE_DIR, VERSIONS_NAME, 0);
            for (unsigned r = 1; r <= run_; r++) {
                auto it = folders_.find(key(r, ""));
                if (it != folders_.end()) edges_.push_back({versions, it->second});
            }
            edges_.push_back({0, versions});
        } else {
            // One run: its tree would only repeat the main one.
            edges_.erase(std::remove_if(edges_.begin(), edges_.end(),
                                        [&](const auto& e) { return ix_.nodes[e.first].run != 0; }),
                         edges_.end());
        }
        link_children();
        // Say which copy stands in for one that is not whole, and write the text.
        std::string text;
        for (const LeftOut& l : problems_) {
            std::string line = l.path.empty() ? l.text : l.path + ": " + l.text;
            if (run_ > 1 && !l.path.empty()) {
                line += " (run " + std::to_string(l.run) + ")";
                int64_t shown = ix_.find_path(("/" + l.path).c_str());
                if (shown >= 0 && ix_.nodes[size_t(shown)].kind == NODE_FILE && ix_.nodes[size_t(shown)].run < l.run)
                    line += "; the tree shows the copy of run " + std::to_string(ix_.nodes[size_t(shown)].run);
            }
            text += line + "\n";
        }
        ix_.problems = text;
        if (!text.empty()) {
            uint32_t node = new_node(NODE_PROBLEMS, PROBLEMS_NAME, 0);
            ix_.nodes[node].size = uint32_t(std::min<size_t>(text.size(), 0xFFFFFFFFu));
            ix_.nodes[node].attributes = 0x01;
            relink_root(node);
        }
        ix_.nodes.shrink_to_fit();
        ix_.children.shrink_to_fit();
        ix_.parts.shrink_to_fit();
        ix_.names.shrink_to_fit();
        ix_.eas.shrink_to_fit();
        ix_.built_at = time(nullptr);
    }

private:
    DiskSource& source_;
    MountIndex& ix_;
    bool (*stop_)();
    unsigned run_ = 1;                                   // the highest run the walk has reached
    std::vector<MountPart> parts_;                       // the parts of the file being walked
    std::string ea_;                                     // its list
    std::unordered_map<std::string, uint32_t> folders_;  // folder node by key(tree, path)
    std::vector<std::pair<uint32_t, uint32_t>> edges_;   // (folder, child) as found
    std::vector<LeftOut> problems_;                      // what the text will say

    static std::string key(unsigned tree, const std::string& path) { return std::to_string(tree) + '\0' + path; }

    // Notes what the tree leaves out: path is the host path it would have.
    void left(unsigned run, const std::string& path, const std::string& text) {
        ix_.files_left_out++;
        problems_.push_back(LeftOut{run, path, name_shown(text)});
    }

    uint32_t new_node(uint8_t kind, const std::string& name, unsigned run) {
        MountNode n{};
        n.parent = NO_PARENT;
        n.kind = kind;
        n.name_at = uint32_t(ix_.names.size());
        n.name_length = uint16_t(name.size());
        n.run = uint16_t(run);
        n.attributes = kind == NODE_DIR ? 0x10 : 0;
        ix_.names += name;
        ix_.nodes.push_back(n);
        return uint32_t(ix_.nodes.size() - 1);
    }

    // The shown name of a set's name in a folder: the index's own names at
    // the root of the main tree are taken, so a set's entry of that name
    // shows its dot escaped.
    static std::string shown(const std::string& name, bool at_main_root) {
        std::string n = name_shown(name);
        if (at_main_root && (n == VERSIONS_NAME || n == PROBLEMS_NAME)) n = "\\x2E" + n.substr(1);
        return n;
    }

    // The folder node of path in tree (0 the main tree, else a run's),
    // made with the folders above it when missing.
    uint32_t folder(unsigned tree, const std::string& path) {
        auto it = folders_.find(key(tree, path));
        if (it != folders_.end()) return it->second;
        uint32_t node;
        if (path.empty()) {
            if (tree == 0) return 0;
            node = new_node(NODE_DIR, "run-" + std::to_string(tree), tree);
        } else {
            size_t cut = path.rfind('\\');
            std::string up = cut == std::string::npos ? "" : path.substr(0, cut);
            uint32_t parent = folder(tree, up);
            node = new_node(NODE_DIR,
                            shown(path.substr(cut == std::string::npos ? 0 : cut + 1), tree == 0 && up.empty()), tree);
            edges_.push_back({parent, node});
        }
        folders_[key(tree, path)] = node;
        return node;
    }

    void add_file(const PartFound& last, unsigned run) {
        uint32_t node = new_node(NODE_FILE, shown(last.name, last.dir.empty()), run);
        MountNode& n = ix_.nodes[node];
        n.size = last.file_size;
        n.attributes = last.attributes & 0x27;
        n.write_date = last.write_date;
        n.write_time = last.write_time;
        n.first = uint32_t(ix_.parts.size());
        n.count = uint32_t(parts_.size());
        ix_.parts.insert(ix_.parts.end(), parts_.begin(), parts_.end());
        if (!ea_.empty()) {
            n.ea_at = uint32_t(ix_.eas.size());
            n.ea_length = uint16_t(ea_.size());
            ix_.eas += ea_;
        }
        ix_.copies++;
        // The run's tree takes the file as it is; the main tree keeps the
        // newest copy of each name (link_children sorts it out).
        edges_.push_back({folder(0, last.dir), node});
        edges_.push_back({folder(run, last.dir), node});
    }

    int compare_names(uint32_t a, uint32_t b) const {
        const MountNode& x = ix_.nodes[a];
        const MountNode& y = ix_.nodes[b];
        int c =
            memcmp(ix_.names.data() + x.name_at, ix_.names.data() + y.name_at, std::min(x.name_length, y.name_length));
        return c != 0 ? c : int(x.name_length) - int(y.name_length);
    }

    // Turns the edges into each folder's sorted children. Of several
    // entries of one name the folder wins, else the newest copy (the
    // highest node, made last).
    void link_children() {
        std::sort(edges_.begin(), edges_.end(), [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            int c = compare_names(a.second, b.second);
            return c != 0 ? c < 0 : a.second < b.second;
        });
        ix_.children.clear();
        ix_.children.reserve(edges_.size());
        for (size_t i = 0; i < edges_.size();) {
            uint32_t parent = edges_[i].first;
            MountNode& p = ix_.nodes[parent];
            p.first = uint32_t(ix_.children.size());
            size_t j = i;
            while (j < edges_.size() && edges_[j].first == parent) {
                size_t k = j;
                while (k + 1 < edges_.size() && edges_[k + 1].first == parent &&
                       compare_names(edges_[k + 1].second, edges_[j].second) == 0)
                    k++;
                uint32_t pick = edges_[k].second;
                for (size_t m = j; m <= k; m++)
                    if (ix_.nodes[edges_[m].second].kind == NODE_DIR) pick = edges_[m].second;
                for (size_t m = j; m <= k; m++) {
                    uint32_t other = edges_[m].second;
                    if (ix_.nodes[other].kind == NODE_FILE && ix_.nodes[pick].kind == NODE_DIR &&
                        parent_is_main(parent))
                        problems_.push_back(LeftOut{
                            ix_.nodes[other].run, "",
                            "a file and a folder share the name " + ix_.name_of(other) + "; the folder is shown"});
                }
                ix_.children.push_back(pick);
                if (ix_.nodes[pick].kind == NODE_FILE && ix_.nodes[parent].run == 0) ix_.files_shown++;
                // Its place in the main tree wins over the one in a run's.
                MountNode& c = ix_.nodes[pick];
                if (c.parent == NO_PARENT || ix_.nodes[parent].run == 0) c.parent = parent;
                j = k + 1;
            }
            p.count = uint32_t(ix_.children.size() - p.first);
            i = j;
        }
        std::vector<std::pair<uint32_t, uint32_t>>().swap(edges_);
        std::unordered_map<std::string, uint32_t>().swap(folders_);
    }

    bool parent_is_main(uint32_t parent) const { return ix_.nodes[parent].run == 0; }

    // Adds node to the root's children, which link_children laid out
    // already: the root's range is moved to the end with node in its place.
    void relink_root(uint32_t node) {
        MountNode& root = ix_.nodes[0];
        std::vector<uint32_t> kids(ix_.children.begin() + root.first, ix_.children.begin() + root.first + root.count);
        auto at = std::lower_bound(kids.begin(), kids.end(), node,
                                   [&](uint32_t a, uint32_t b) { return compare_names(a, b) < 0; });
        kids.insert(at, node);
        ix_.nodes[node].parent = 0;
        root.first = uint32_t(ix_.children.size());
        root.count = uint32_t(kids.size());
        ix_.children.insert(ix_.children.end(), kids.begin(), kids.end());
    }
};

}  // namespace

int64_t MountIndex::find_child(uint32_t folder, const char* name, size_t length) const {
    const MountNode& f = nodes[folder];
    if (f.kind != NODE_DIR) return -1;
    size_t lo = f.first, hi = size_t(f.first) + f.count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        const MountNode& c = nodes[children[mid]];
        int r = memcmp(names.data() + c.name_at, name, std::min<size_t>(c.name_length, length));
        if (r == 0) r = int(c.name_length) - int(length);
        if (r == 0) return children[mid];
        if (r < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

int64_t MountIndex::find_path(const char* path) const {
    uint32_t node = 0;
    const char* p = path;
    while (*p) {
        while (*p == '/') p++;
        if (!*p) break;
        const char* end = strchr(p, '/');
        size_t length = end ? size_t(end - p) : strlen(p);
        int64_t next = find_child(node, p, length);
        if (next < 0) return -1;
        node = uint32_t(next);
        p += length;
    }
    return node;
}

std::string MountIndex::path_of(uint32_t node) const {
    std::vector<uint32_t> up;
    for (uint32_t at = node; at != 0 && at != NO_PARENT && up.size() < nodes.size(); at = nodes[at].parent)
        up.push_back(at);
    std::string path;
    for (size_t i = up.size(); i-- > 0;) path.append("/").append(names, nodes[up[i]].name_at, nodes[up[i]].name_length);
    return path.empty() ? "/" : path;
}

void build_mount_index(DiskSource& source, MountIndex* index, bool (*stop)()) {
    IndexBuilder builder(source, *index, stop);
    WalkSummary s = walk_set(source, builder);
    index->stopped = s.stopped;
    index->disks_read = s.disks_read;
    builder.finish();
}

bool control_fingerprint(DiskSource& source, uint64_t size, uint64_t* fingerprint) {
    std::vector<uint8_t> chunk(CONTROL_WINDOW);
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (uint64_t at = 0; at < size;) {
        uint32_t n = uint32_t(std::min<uint64_t>(CONTROL_WINDOW, size - at));
        if (!source.read_control(at, chunk.data(), n)) return false;
        for (uint32_t i = 0; i < n; i++) h = (h ^ chunk[i]) * 1099511628211ull;
        at += n;
    }
    *fingerprint = h;
    return true;
}
