// The encodings a host file's attributes are kept in: the user.DOSATTRIB
// value in its text and binary forms, the rule that makes a dot-file hidden,
// and the archive stamp. Pure functions over bytes and texts, with no state
// of a run or of the platform, so that every program that reads or writes
// these attributes shares one definition of them (host_attributes.h reads
// them off a host file).
#ifndef VELDAR_SYS_CODEC_DOSATTRIB_H
#define VELDAR_SYS_CODEC_DOSATTRIB_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// The attribute bits the value and the programs' file records share.
constexpr uint16_t DOS_READ_ONLY = 0x01;
constexpr uint16_t DOS_HIDDEN = 0x02;
constexpr uint16_t DOS_SYSTEM = 0x04;
constexpr uint16_t DOS_ARCHIVE = 0x20;
// The bits a host file keeps in user.DOSATTRIB (read-only is also its mode).
constexpr uint16_t DOS_STORED_BITS = DOS_READ_ONLY | DOS_HIDDEN | DOS_SYSTEM | DOS_ARCHIVE;

// The xattrs: the attribute value, and the stamp kept beside a clear
// archive bit.
inline constexpr char DOSATTRIB_XATTR[] = "user.DOSATTRIB";
inline constexpr char ARCHIVED_XATTR[] = "user.veldar.archived";
// Room for a user.DOSATTRIB value; Samba's largest record, version 2 with a
// name, stays far below it.
constexpr size_t DOSATTRIB_MAX = 512;

// What a user.DOSATTRIB value holds.
struct DosAttrib {
    bool binary;          // Samba's binary form; false for the text form
    uint16_t version;     // the binary form's version, 1 to 5 (0 for text)
    uint32_t attributes;  // the attribute word
    std::string info;     // the binary form's info record as stored, attribute word included
    size_t attrib_at;     // offset of the attribute word within info
    bool attrib_valid;    // the binary form marks its attribute word valid (versions 3 to 5 may not)
};

// Reads a user.DOSATTRIB value into *out: the text "0x" and hex digits,
// with or without a NUL, or Samba's binary forms of versions 1 to 5 (the
// text, its NUL, then an NDR record). A binary form whose attribute word is
// not marked valid gives the text's value. False when no attribute word
// can be read.
bool dosattrib_decode(const uint8_t* data, size_t size, DosAttrib* out);

// The text form for attributes: "0x" and upper-case hex, without a NUL.
std::string dosattrib_text(uint32_t attributes);

// The value to store for attributes where found (null: no value, or one
// that could not be read) was there. The text form unless found is binary;
// a binary form keeps its version and every field of its record, only the
// attribute bits in mask taking their new values from attributes (and the
// attribute word marked valid), with the text before it as Samba writes it
// for that version.
std::string dosattrib_encode(const DosAttrib* found, uint32_t attributes, uint32_t mask);

// True for a name that reads as hidden where the file has no user.DOSATTRIB:
// one beginning with a dot, other than "." and "..".
bool dosattrib_hidden_name(const std::string& name);

// The archive stamp kept with a clear archive bit: "SIZE SECONDS.NANOS" in
// decimal, the nanoseconds in nine digits, for times before 1970 too.
std::string archive_stamp_text(uint64_t size, const struct timespec& mtime);

#endif
