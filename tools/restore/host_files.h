// The host side of restoring and comparing: the platform's attribute and
// extended-attribute forms written onto host files. Reading attributes,
// packed dates and times and the no-follow folder walk are the host
// codec's (sys/codec), shared with the platform.
#ifndef VELDAR_TOOLS_RESTORE_HOST_FILES_H
#define VELDAR_TOOLS_RESTORE_HOST_FILES_H

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "set_reader.h"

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
