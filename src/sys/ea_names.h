// How host xattrs and the names of an extended-attribute list correspond:
// the user namespace without its "user." prefix, the two POSIX ACLs by
// their full names, and never the platform's own attributes. One rule for
// the platform's query and for whatever puts a list back on a host file.
#ifndef VELDAR_SYS_EA_NAMES_H
#define VELDAR_SYS_EA_NAMES_H

#include <string>

// True for the host names of the two POSIX ACLs.
inline bool ea_is_acl(const std::string& host_name) {
    return host_name == "system.posix_acl_access" || host_name == "system.posix_acl_default";
}

// The name host_name has in a list, in *listed; false for an xattr that no
// list carries (another namespace, user.DOSATTRIB, user.veldar.*).
inline bool ea_listed_name(const std::string& host_name, std::string* listed) {
    if (host_name.compare(0, 5, "user.") == 0) {
        *listed = host_name.substr(5);
        return !listed->empty() && *listed != "DOSATTRIB" && listed->compare(0, 7, "veldar.") != 0;
    }
    if (!ea_is_acl(host_name)) return false;
    *listed = host_name;
    return true;
}

// The host name of the attribute a list calls listed.
inline std::string ea_host_name(const std::string& listed) {
    return ea_is_acl(listed) ? listed : "user." + listed;
}

#endif
