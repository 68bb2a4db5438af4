// A line of help for a path the user typed that is not on its drive: the
// usual cause is a path of this computer given without the drive letter
// that maps its folder (/srv/data read on C:, the home directory, instead
// of Z:/srv/data). The message of the failure itself stays as it is; this
// line only names the drive mapping that explains it.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "sys/sys.h"
#include "sys/services/services.h"

// The host path that parts name when read from the host's root, matched
// the way the platform matches names (exactly, then case-insensitively);
// "" when a component is not there.
static std::string host_path_from_root(const std::vector<std::string>& parts) {
    std::string host = "/";
    for (const std::string& part : parts) {
        struct stat st;
        std::string exact = host_join(host, part);
        if (lstat(exact.c_str(), &st) == 0) {
            host = exact;
            continue;
        }
        std::string found = dir_find_ci(host, part, [](const std::string&) { return true; });
        if (found.empty()) return "";
        host = host_join(host, found);
    }
    return host;
}

// The emulated name of host on the fixed drive whose root holds it most
// closely, "" when no drive of the machine reaches it.
static std::string emulated_on_a_drive(const std::string& host) {
    const MachineProfile& profile = machine_profile();
    std::string best;
    size_t best_root = 0;
    char real_host[PATH_MAX];
    if (!realpath(host.c_str(), real_host)) return "";
    for (int d = 0; d < DRIVE_COUNT; d++) {
        const DriveConfig& c = profile.drives[d];
        if (c.type != DRIVE_FIXED || c.host_path.empty() || !host_inside(c.host_path, host)) continue;
        char real_root[PATH_MAX];
        if (!realpath(c.host_path.c_str(), real_root)) continue;
        std::string root = real_root;
        if (!best.empty() && root.size() <= best_root) continue;
        std::string rest = std::string(real_host).substr(root == "/" ? 0 : root.size());
        std::string emulated = std::string(1, char('A' + d)) + ":";
        for (char ch : rest) emulated += ch == '/' ? '\\' : ch;
        if (rest.empty()) emulated += '\\';
        best = emulated;
        best_root = root.size();
    }
    return best;
}

void sys_hint_missing_path(const char* path) {
    CallFrame call("hint_missing_path");
    EmuPath p;
    uint16_t parsed = path_parse(path, &p);
    // A pattern stands for the folder it is searched in.
    if (parsed == NO_ERROR && !p.parts.empty() && has_wildcards(p.parts.back())) p.parts.pop_back();
    if (parsed != NO_ERROR || p.parts.empty()) {
        call.end(NO_ERROR, path ? path : "");
        return;
    }
    const DriveConfig& drive = machine_profile().drives[p.drive - 1];
    std::string host;
    // The path itself, or else the folder it would be in (under /S a name
    // that is not found reads as a pattern in that folder).
    for (int tries = 0; tries < 2 && host.empty() && drive.type == DRIVE_FIXED; tries++) {
        if (tries) p.parts.pop_back();
        if (p.parts.empty()) break;
        host = host_path_from_root(p.parts);
    }
    std::string emu = path_emulated(p);
    if (host.empty()) {
        call.end(NO_ERROR, emu);
        return;
    }
    std::string on_drive = emulated_on_a_drive(host);
    std::string letter = emu.substr(0, 2);
    std::string line = "\r\nDrive " + letter + " is the folder " + name_shown(drive.host_path) + ", which holds no " +
                       name_shown(emu.substr(3)) + ". This computer's " + name_shown(host);
    line += on_drive.empty() ? " is on no drive of the machine." : " is " + name_shown(on_drive) + ".";
    line += "\r\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    call.end(NO_ERROR, emu);
}
