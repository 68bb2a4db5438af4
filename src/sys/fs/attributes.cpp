// File attributes: the queries and changes of a path's attribute bits, on
// whatever medium the path is on. How a medium keeps them is its record's
// affair (media/folder_medium.cpp for host files, image_medium.cpp for a
// FAT entry).
#include <cstdio>
#include <cstring>

#include "sys/codec/dosattrib.h"
#include "sys/fs/fs.h"

// ---------------------------------------------------------------------------
// Operations.

uint16_t sys_query_file_mode(const char* path) {
    CallFrame call("query_file_mode");
    EmuPath p;
    uint16_t code = path_parse(path, &p);
    bool traced = call.traced();
    std::string emu = path_for_call(call, path, code, p);
    if (uint16_t f = call.fault(emu)) {
        call.end(f, emu);
        return 0;
    }
    if (code) {
        call.end(code, emu);
        return 0;
    }
    Medium m;
    Located l;
    if ((code = path_look(p, false, &m, &l))) {
        call.end(code, emu);
        return 0;
    }
    if (l.kind != ENTRY_FILE && l.kind != ENTRY_DIR) {
        call.end(located_missing_code(l), emu);
        return 0;
    }
    uint16_t a = m.ops->attributes(m, l);
    if (!traced) {
        call.end(NO_ERROR, "");
        return a;
    }
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02X", a);
    call.end(NO_ERROR, path_emulated(p.drive, l.names) + " " + hex);
    return a;
}

void sys_set_file_mode(const char* path, uint16_t attributes) {
    CallFrame call("set_file_mode");
    EmuPath p;
    uint16_t code = path_parse(path, &p);
    bool traced = call.traced();
    std::string emu = path_for_call(call, path, code, p);
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02X", attributes);
    std::string args = traced ? emu + " " + hex : std::string();
    if (uint16_t f = call.fault(emu)) {
        call.end(f, args);
        return;
    }
    if (code) {
        call.end(code, args);
        return;
    }
    Medium m;
    Located l;
    if ((code = path_look(p, true, &m, &l))) {
        call.end(code, args);
        return;
    }
    if (l.kind == ENTRY_SPECIAL || p.parts.empty())
        code = ERROR_ACCESS_DENIED;  // NOLINT(bugprone-branch-clone): each cause in its place in the order
    else if (l.kind == ENTRY_MISSING)
        code = located_missing_code(l);
    else {
        // A cleared archive bit is stamped with the file as its open for the
        // copy found it, when it is open or lately closed.
        OpenStamp opened;
        bool stamped = files_open_stamp(uint64_t(l.st.st_dev), uint64_t(l.st.st_ino), &opened);
        code = m.ops->set_attributes(m, l, attributes & DOS_STORED_BITS, stamped ? &opened : nullptr);
    }
    call.end(code, traced ? path_emulated(p.drive, l.names) + " " + hex : std::string());
}
