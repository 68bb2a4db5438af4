// The little-endian codec of every stored field: the records of the archive
// set, the extended-attribute list's size field, the bound message table.
#ifndef VELDAR_CORE_LITTLE_ENDIAN_H
#define VELDAR_CORE_LITTLE_ENDIAN_H

#include <cstdint>

// Stores v at p[0..1], low byte first.
constexpr void put_u16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Stores v at p[0..3], low byte first.
constexpr void put_u32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The u16 stored at p[0..1], low byte first.
constexpr uint16_t get_u16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// The u32 stored at p[0..3], low byte first.
constexpr uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

#endif
