// The user.DOSATTRIB value, the hidden dot-file and the archive stamp.
//
// The text form is what Wine and Samba both read: "0x" and the hex value of
// the attribute word. Samba's binary form is one NDR record: the text and
// its NUL (Samba writes the attribute word's hex there for versions 1 to 3,
// nothing for 4 and 5), padding to an even offset, a u16 version, the u16
// union level (the version again), padding to a multiple of four, and the
// version's info record. Version 1 starts with the attribute word; versions
// 2 to 5 start with a flags word and then the attribute word, which versions
// 3 to 5 mark valid with flag bit 0x1. The rest of the record (sizes,
// creation and change times, a name) belongs to Samba: it is carried over
// byte for byte whenever the attributes are written back.
#include "sys/codec/dosattrib.h"

#include <cinttypes>
#include <cstdio>

#include "sys/codec/byte_order.h"

// The flag of versions 3 to 5 that marks the attribute word valid.
static constexpr uint32_t ATTRIB_VALID = 0x1;

// Reads the text form at the start of data (up to its NUL or the end) into
// *value; false when it is not "0x" and one to eight hex digits.
static bool parse_text(const uint8_t* data, size_t text_end, uint32_t* value) {
    if (text_end < 3 || text_end > 10 || data[0] != '0' || (data[1] != 'x' && data[1] != 'X')) return false;
    uint32_t v = 0;
    for (size_t i = 2; i < text_end; i++) {
        uint8_t c = data[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return false;
        v = v << 4 | uint32_t(digit);
    }
    *value = v;
    return true;
}

bool dosattrib_decode(const uint8_t* data, size_t size, DosAttrib* out) {
    *out = DosAttrib();
    size_t text_end = 0;
    while (text_end < size && data[text_end]) text_end++;
    uint32_t text_value = 0;
    bool have_text = parse_text(data, text_end, &text_value);
    if (text_end < size) {
        size_t off = (text_end + 2) & ~size_t(1);
        if (off + 4 <= size) {
            uint16_t version = get_le16(data + off), level = get_le16(data + off + 2);
            size_t info = (off + 4 + 3) & ~size_t(3);
            size_t attrib_at = version == 1 ? 0 : 4;
            bool known = (version == 1 && level == 1) || (version >= 2 && version <= 5 && level == version);
            if (known && info + attrib_at + 4 <= size) {
                out->binary = true;
                out->version = version;
                out->info.assign(reinterpret_cast<const char*>(data + info), size - info);
                out->attrib_at = attrib_at;
                out->attrib_valid = version <= 2 || (get_le32(data + info) & ATTRIB_VALID);
                if (out->attrib_valid) {
                    out->attributes = get_le32(data + info + attrib_at);
                    return true;
                }
                // A record without a valid word says no attributes; the text may.
                out->attributes = text_value;
                return have_text;
            }
        }
    }
    out->attributes = text_value;
    return have_text;
}

std::string dosattrib_text(uint32_t attributes) {
    char text[16];
    snprintf(text, sizeof text, "0x%" PRIX32, attributes);
    return text;
}

std::string dosattrib_encode(const DosAttrib* found, uint32_t attributes, uint32_t mask) {
    if (!found || !found->binary) return dosattrib_text(attributes & mask);
    uint32_t word = ((found->attrib_valid ? found->attributes : 0) & ~mask) | (attributes & mask);
    std::string value;
    if (found->version <= 3) {
        char text[16];
        snprintf(text, sizeof text, "0x%" PRIx32, word);
        value = text;
    }
    value += '\0';
    if (value.size() % 2) value += '\0';
    uint8_t head[4];
    put_le16(head, found->version);
    put_le16(head + 2, found->version);
    value.append(reinterpret_cast<const char*>(head), sizeof head);
    while (value.size() % 4) value += '\0';
    std::string info = found->info;
    uint8_t* record = reinterpret_cast<uint8_t*>(info.data());
    put_le32(record + found->attrib_at, word);
    if (found->version >= 3) put_le32(record, get_le32(record) | ATTRIB_VALID);
    return value + info;
}

bool dosattrib_hidden_name(const std::string& name) {
    return !name.empty() && name[0] == '.' && name != "." && name != "..";
}

// Appends v in decimal to *out.
static void append_decimal(std::string* out, uint64_t v) {
    char digits[20];
    int n = 0;
    do digits[n++] = char('0' + v % 10);
    while ((v /= 10) != 0);
    while (n > 0) *out += digits[--n];
}

// Every file's attributes are read through the stamp, so it is built by
// hand rather than through the formatted print.
std::string archive_stamp_text(uint64_t size, const struct timespec& mtime) {
    std::string text;
    if (mtime.tv_nsec < 0 || mtime.tv_nsec > 999999999) {
        char buf[64];
        snprintf(buf, sizeof buf, "%" PRIu64 " %" PRId64 ".%09ld", size, int64_t(mtime.tv_sec), long(mtime.tv_nsec));
        return buf;
    }
    text.reserve(48);
    append_decimal(&text, size);
    text += ' ';
    int64_t seconds = int64_t(mtime.tv_sec);
    if (seconds < 0) text += '-';
    append_decimal(&text, seconds < 0 ? uint64_t(0) - uint64_t(seconds) : uint64_t(seconds));
    text += '.';
    char nanos[9];
    long ns = long(mtime.tv_nsec);
    for (int i = 8; i >= 0; i--, ns /= 10) nanos[i] = char('0' + ns % 10);
    text.append(nanos, sizeof nanos);
    return text;
}
