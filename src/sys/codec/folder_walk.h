// The folder walk that never follows a symbolic link: a folder below an
// open folder reached one component at a time, each opened with no-follow,
// so a link planted anywhere on the way cannot lead a restore or a compare
// outside the tree it was given; and the names a folder holds.
#ifndef VELDAR_SYS_CODEC_FOLDER_WALK_H
#define VELDAR_SYS_CODEC_FOLDER_WALK_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Opens the folder dir ('\' separated, "" for root_fd itself) below root_fd,
// one component at a time, never through a symbolic link; with create,
// missing folders are made; *made (when given) tells whether the last one
// was. Returns the folder's descriptor, or -1 with *why.
int open_folder_below(int root_fd, const std::string& dir, bool create, std::string* why, bool* made = nullptr);

// open_folder_below for a walk that moves from folder to folder: the
// folders of the path last opened stay open every KEPT_EVERY levels, so a
// folder near the last one costs the components that differ, however deep
// both lie, and a set of deep folders is handled in time linear in depth.
class FolderChain {
public:
    explicit FolderChain(int root_fd) : root_fd_(root_fd) {}
    ~FolderChain();
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;
    // As open_folder_below below the root the chain was made with.
    int open(const std::string& dir, bool create, std::string* why, bool* made = nullptr);

private:
    static constexpr size_t KEPT_EVERY = 256;   // a folder kept open per this many levels
    int root_fd_;                               // the folder paths start from
    std::vector<std::string> parts_;            // the components of the path last opened
    std::vector<std::pair<size_t, int>> kept_;  // (depth, descriptor) of folders on it, deepest last
};

// The names in the folder open as dir_fd, "." and ".." left out, sorted;
// dir_fd stays open and the caller's. False with errno when the folder
// cannot be read.
bool folder_entry_names(int dir_fd, std::vector<std::string>* names);

// The names in the folder at path (links followed), as above.
bool folder_entry_names(const std::string& path, std::vector<std::string>* names);

#endif
