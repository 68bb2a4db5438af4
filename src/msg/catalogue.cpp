// The message catalogue: the table of messages bound into the command, and
// retrieval of a message by number with its inserts filled in. The retrieval
// itself belongs to the platform; it searches the bound table before the
// message file, so the texts below are what the command shows for them.
#include "msg/catalogue.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "core/run_state.h"
#include "sys/codec/byte_order.h"
#include "sys/sys.h"

namespace {

// One message as the command carries it.
struct BoundMessage {
    uint16_t number;        // message number
    char message_class;     // 'E' error, 'I' information, 'P' prompt
    std::string_view text;  // CR LF line ends, no terminating zero
};

// In ascending number order: the stored offsets follow this order.
constexpr BoundMessage bound_messages[] = {
    {0, 'I', "Y N A R I\r\n"},
    {2, 'E', "The system cannot find the file specified.\r\n"},
    {3, 'E', "The system cannot find the path specified.\r\n"},
    {4, 'E', "The system cannot open the file.\r\n"},
    {5, 'E', "Access is denied.\r\n"},
    {8, 'E', "There is not enough storage available to\r\nprocess this command. All available storage is in use.\r\n"},
    {12, 'I', "The access code is invalid.\r\n"},
    {15, 'E', "The system cannot find the drive specified.\r\n"},
    {19, 'E', "The drive is currently write-protected.\r\n"},
    {20, 'E', "The system cannot find the device specified.\r\n"},
    {21, 'E', "The drive is not ready.\r\n"},
    {23, 'E', "Data error (cyclic redundancy check)\r\n"},
    {24, 'I', "The program issued a command but the\r\ncommand length is incorrect.\r\n"},
    {25, 'E', "The drive cannot locate a specific\r\narea or track on the disk.\r\n"},
    {26, 'E', "The specified disk or diskette cannot be accessed.\r\n"},
    {27, 'E', "The drive cannot find the sector(area) requested.\r\n"},
    {28, 'E', "The printer is out of paper, or there is not enough\r\nspace to create a spool file.\r\n"},
    {29, 'E', "The system cannot write to the specified device.\r\n"},
    {30, 'E', "The system cannot read from the specified device.\r\n"},
    {31, 'E', "A device attached to the system is not functioning.\r\n"},
    {32, 'E', "The process cannot access the file because\r\nit is being used by another process.\r\n"},
    {33, 'E', "The process cannot access the file because\r\nanother process has locked a portion of the file.\r\n"},
    {36, 'E', "The system has detected an overflow in the\r\nsharing buffer.\r\n"},
    {82, 'E', "The directory or file cannot be created.\r\n"},
    {89, 'E', "The system cannot start another process at\r\nthis time.\r\n"},
    {108, 'E', "The disk is in use or locked by\r\nanother process.\r\n"},
    {112, 'E', "There is not enough space on the disk.\r\n"},
    {113, 'I', "No more internal file identifiers available.\r\n"},
    {123, 'E', "A file name or volume label contains an incorrect character.\r\n"},
    {125, 'I', "The disk has no volume label.\r\n"},
    {154, 'I',
     "The volume label you entered exceeds the\r\n11 character limit.  The first 11 characters were written\r\nto "
     "disk.  Any characters that exceeded the 11 character limit\r\nwere automatically deleted.\r\n"},
    {396, 'E', "The system cannot find the COUNTRY.SYS file.\r\n"},
    {397, 'E', "Quendra cannot open the COUNTRY.SYS file.\r\n"},
    {401, 'I', "Record this message number and contact your\r\nService Representative.\r\n"},
    {1036, 'E', "\r\nThe system cannot accept the date entered.\r\n"},
    {1044, 'E', "\r\nThe system cannot accept the time entered.\r\n"},
    {1069, 'E', "UNC path names are not supported by this command.\r\n"},
    {1210, 'E', "The process cannot be completed. You are using an\r\nincorrect version of the operating system.\r\n"},
    {1390, 'I', "The program ended prior to completion.\r\n"},
    {1665, 'E', "The drive letter must be specified\r\nfor the VELDAR command.\r\n"},
    {1667, 'E', "No source drive was specified.\r\n"},
    {1668, 'E', "No target drive was specified.\r\n"},
    {1669, 'I',
     "The target disk cannot be used to append files because it\r\ncontains files from a previous version of "
     "VELDAR.\r\n"},
    {1671, 'E', "The source and target drives entered are the same.\r\n"},
    {1672, 'E', "The system cannot run the FORMAT command.\r\n"},
    {1676, 'E', "The system cannot find the FORMAT utility.\r\n"},
    {1677, 'E', "The system cannot open the logfile.\r\n"},
    {1678, 'E', "The VELDAR command cannot format\r\ndrive %1.\r\n"},
    {1679, 'I', "The last veldar target diskette\r\nwas not inserted.\r\n"},
    {1680, 'I', "The VELDAR command is logging to file %1.\r\n"},
    {1681, 'I',
     "WARNING!  The files in root directory  \a\a\r\nof target drive %1: will be ERASED!\r\n\r\nPress Enter to "
     "continue or Ctrl+Break to cancel.\r\n"},
    {1682, 'I',
     "Warning!  The files in the \\VELDAR directory\r\nof target drive %1: will be erased.\r\n\r\nPress Enter to "
     "continue or Ctrl+Break to cancel.\r\n"},
    {1683, 'I', "The files are being backed up to drive %1.\r\n"},
    {1684, 'P', "Diskette number %1\r\n"},
    {1685, 'I', "The system cannot find any files to back up.\r\n"},
    {1686, 'P', "Insert a veldar source diskette in %1:\r\n\r\nPress Enter to continue or Ctrl+Break to cancel.\r\n"},
    {1687, 'P', "Insert veldar diskette %1 in drive %2:\r\n"},
    {1688, 'E', "The file cannot be backed up at this time.\r\n"},
    {1689, 'P',
     "Insert the last veldar diskette in drive %1:\r\n\r\nPress Enter to continue or Ctrl+Break to cancel.\r\n"},
    {1690, 'E', "The target disk cannot be used\r\nto back up files.\r\n"},
    {1691, 'I', "The last file was not backed up\r\nbecause the target hard disk is full.\r\n"},
    {1692, 'I', "Target hard disk %1: is full.\r\n"},
    {1693, 'E', "The last target disk was not finished:\r\nthe archive set on it is incomplete.\r\n"},
    {2056, 'E',
     "Error %1 encountered an unexpected end of file\r\non the redirected input. The process has stopped.\r\n"},
    {2093, 'I', "The last file shown was not backed up.\r\n"},
    {2094, 'I', "Disk read error, program ended.\r\n"},
    {2095, 'I', "Disk write error, program ended.\r\n"},
    {3018, 'P', "Insert disk with %1 in drive %2 and\r\npress any key when ready.\r\n"},
};

constexpr size_t bound_count = std::size(bound_messages);
static_assert(bound_count == 68);

// Component id, count, one offset per message.
constexpr size_t table_head_size = 3 + 2 + 2 * bound_count;

constexpr size_t stored_size() {
    size_t size = table_head_size;
    for (const BoundMessage& m : bound_messages) size += 4 + 1 + m.text.size();
    return size;
}

constexpr bool numbers_ascend() {
    for (size_t i = 1; i < bound_count; i++)
        if (bound_messages[i - 1].number >= bound_messages[i].number) return false;
    return true;
}
static_assert(numbers_ascend());
static_assert(stored_size() <= 0xFFFF, "offsets are 16-bit");

// The table as the retrieval reads it: "SYS", u16 count, u16 offsets from the
// table's start, then the MessageRecords (u16 number, u16 length of class and
// text, class byte, text) back to back, all little-endian.
constexpr std::array<uint8_t, stored_size()> build_stored_table() {
    std::array<uint8_t, stored_size()> out{};
    out[0] = 'S';
    out[1] = 'Y';
    out[2] = 'S';
    put_le16(out.data() + 3, uint16_t(bound_count));
    size_t at = table_head_size;
    for (size_t i = 0; i < bound_count; i++) {
        const BoundMessage& m = bound_messages[i];
        put_le16(out.data() + 5 + 2 * i, uint16_t(at));
        put_le16(out.data() + at, uint16_t(m.number));
        put_le16(out.data() + at + 2, uint16_t(1 + m.text.size()));
        out[at + 4] = uint8_t(m.message_class);
        for (size_t k = 0; k < m.text.size(); k++) out[at + 5 + k] = uint8_t(m.text[k]);
        at += 5 + m.text.size();
    }
    return out;
}

constexpr std::array<uint8_t, stored_size()> stored_table = build_stored_table();

}  // namespace

const uint8_t* const bound_message_table = stored_table.data();
const uint32_t bound_message_table_size = uint32_t(stored_table.size());

// Hands the bound table to the platform's retrieval, before any message.
void bind_message_table() {
    sys_set_bound_messages(bound_message_table, bound_message_table_size);
}

// Retrieves message number with its inserts into rs.msg.buffer, enlarging a
// growable buffer by 256 bytes as often as the text needs. On 0 the text is in
// the buffer, rs.msg.length holds its length and a zero byte follows it; a text
// that fills the buffer exactly loses its last character to that zero. Any
// failure other than "too long" has the retrieval's own report written to
// standard error before its code is returned.
uint16_t fetch_message(const char* const* inserts, uint16_t insert_count, uint16_t number, const char* file_name) {
    uint16_t count = insert_count < 9 ? insert_count : 9;
    for (uint16_t k = 0; k < count; k++) rs.msg.inserts[k] = inserts[k];

    for (;;) {
        sys_get_message(rs.msg.inserts, count, rs.msg.buffer, rs.msg.buffer_size, number, file_name, &rs.msg.length);
        uint16_t result = rs.last_result;

        if (result == 0) {
            if (rs.msg.length >= rs.msg.buffer_size) rs.msg.length = rs.msg.buffer_size - 1;
            rs.msg.buffer[rs.msg.length] = 0;
            return 0;
        }

        if (result == ERROR_MR_MSG_TOO_LONG) {
            if (rs.msg.buffer_growable != 1) return result;
            if (rs.msg.buffer_size > 0xFFFF - 256) return result;
            sys_realloc_segment(uint16_t(rs.msg.buffer_size + 256), rs.msg.buffer_seg);
            if (rs.last_result != 0) return rs.last_result;
            rs.msg.buffer_size = uint16_t(rs.msg.buffer_size + 256);
            rs.msg.buffer = reinterpret_cast<char*>(sys_segment_address(rs.msg.buffer_seg));
            continue;
        }

        sys_put_message(STDERR_HANDLE, rs.msg.buffer, rs.msg.length);
        if (rs.last_result != 0) return rs.last_result;
        return result;
    }
}

// 1511 when the message file has no text for number (its retrieval gives 317),
// otherwise number itself. The text is looked up only to learn that.
uint16_t resolve_message_number(uint16_t number) {
    char probe[200];
    uint16_t length = 0;
    sys_get_message(nullptr, 0, probe, sizeof probe, number, MESSAGE_FILE_NAME, &length);
    if (rs.last_result == ERROR_MR_MID_NOT_FOUND) return 1511;
    return number;
}
