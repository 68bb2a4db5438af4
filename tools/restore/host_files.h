// The host side of restoring and comparing: folders reached without
// following symbolic links, the platform's attribute and extended-attribute
// forms on host files, and packed dates and times.
#ifndef VELDAR_TOOLS_RESTORE_HOST_FILES_H
#define VELDAR_TOOLS_RESTORE_HOST_FILES_H

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "set_reader.h"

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

// The host time of a packed date and time in local time; false when the
// fields name no real date or time (31 February, 29 February of a year that
// is no leap year, hour 24).
bool packed_to_time(uint16_t date, uint16_t time, time_t* out);

// The packed date and time of a host time in local time, clamped to the
// range the packed form holds, the way the platform reports them.
void time_to_packed(time_t t, uint16_t* date, uint16_t* time);

// "2021-03-04" and "05:06:08" of packed values.
std::string date_text(uint16_t date);
std::string time_text(uint16_t time);

// Attribute bits (read-only, hidden, system, archive) of an open host file,
// read as the platform reads them; name decides the hidden default.
uint16_t host_attributes(int fd, const std::string& name);

// The extended attributes of an open host file in the stored list's terms
// (user attributes without "user.", ACLs by full name, the platform's own
// left out), sorted by name.
std::vector<EaPair> host_eas(int fd);

// Writes the stored attributes onto an open host file or folder: with acls
// false the user attributes (they need the write bit, so they go first),
// with acls true the ACLs (after the mode is set, since setting a mode
// rewrites the ACL). ACLs the list does not hold are removed, so what a
// folder's default ACL gave a new file does not stay. False with *why for
// the first that fails. With unsupported given, an attribute the file
// system cannot hold at all is passed over and *unsupported set instead.
bool apply_eas(int fd, const std::vector<EaPair>& pairs, bool acls, bool is_folder, std::string* why,
               bool* unsupported = nullptr);

// Stores hidden, system, archive and read-only in user.DOSATTRIB in the
// platform's text form. False with *why when it cannot be stored; with
// unsupported given, a file system without xattrs sets *unsupported instead.
bool apply_dos_attributes(int fd, uint16_t attributes, std::string* why, bool* unsupported = nullptr);

#endif
