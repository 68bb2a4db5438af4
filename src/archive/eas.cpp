// Capture of extended-attribute lists. A list is kept exactly as the platform
// returns it and never looked into, except for the u32 at its head that
// gives its total length, those four bytes included. The directory buffer
// and the file buffer each hold one list at offset 0 of their segment.
#include "archive/eas.h"

#include "sys/codec/byte_order.h"
#include "core/run_state.h"
#include "sys/sys.h"

// The first byte of the selected buffer, or nullptr before the buffers exist.
static uint8_t* list_buffer(EaBuffer which) {
    return sys_segment_address(which == EA_DIR_BUFFER ? rs.copy.dir_ea_seg : rs.copy.file_ea_seg);
}

// Reads the little-endian size field of the selected list; 0 without a buffer.
uint32_t ea_list_size(EaBuffer which) {
    const uint8_t* b = list_buffer(which);
    if (!b) return 0;
    return get_le32(b);
}

// Stores size as the little-endian size field of the selected list.
void set_ea_list_size(EaBuffer which, uint32_t size) {
    uint8_t* b = list_buffer(which);
    if (!b) return;
    put_le32(b, size);
}

// Asks the platform for every extended attribute of path (a bare name in the
// current directory, or a full path) into the selected buffer. The size field
// first holds the buffer's capacity, which is how the platform learns how much
// room the list has; afterwards it holds the list's length. The result code is
// left in last_result for the caller, who alone knows what a failure means.
void query_eas(const char* path, EaBuffer which) {
    if (!list_buffer(which)) {
        sys_set_last_result(ERROR_NOT_ENOUGH_MEMORY);
        return;
    }
    set_ea_list_size(which, BUFFER_SIZE);
    EaQueryBlock* block = which == EA_DIR_BUFFER ? &rs.copy.dir_ea_query : &rs.copy.file_ea_query;
    sys_query_path_info(path, PATH_INFO_ALL_EAS, block, sizeof *block);
}
