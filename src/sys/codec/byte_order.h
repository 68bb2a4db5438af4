// Little-endian fields in byte buffers: every stored form (the records of
// the archive set, extended-attribute lists, the bound message table, the
// attribute xattr) is little-endian whatever the host's order is.
#ifndef VELDAR_SYS_CODEC_BYTE_ORDER_H
#define VELDAR_SYS_CODEC_BYTE_ORDER_H

#include <cstdint>

constexpr uint16_t get_le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

constexpr uint32_t get_le32(const uint8_t* p) {
    return uint32_t(get_le16(p)) | uint32_t(get_le16(p + 2)) << 16;
}

constexpr void put_le16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

constexpr void put_le32(uint8_t* p, uint32_t v) {
    put_le16(p, uint16_t(v));
    put_le16(p + 2, uint16_t(v >> 16));
}

#endif
