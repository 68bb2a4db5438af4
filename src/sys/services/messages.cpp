// Message retrieval: numbered texts from the command's bound table, then
// from the message file.
//
// The message file is text, one message per line:
//     NUMBER <TAB> CLASS <TAB> TEXT
// TEXT carries the escapes \r \n \a \t \\ and \xHH, so a message keeps its
// CR LF line ends and bells on one line of the file. The file is read afresh
// at each retrieval that gets that far: retrievals are rare, and no copy
// of the file can then go stale while the program runs.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/codec/byte_order.h"
#include "sys/services/services.h"

// The message file when the caller's name says nothing better.
static constexpr const char DEFAULT_MESSAGE_FILE[] = "RUV001.MSG";
// A message file larger than this is not a message file.
static constexpr off_t MESSAGE_FILE_LIMIT = 16 << 20;

static const uint8_t* bound_table;  // the command's bound table, in its stored form; nullptr none
static uint32_t bound_size;         // bytes of bound_table

// Hands the platform the bound table: "SYS", u16 count, count u16 offsets
// from the start of the table, then the records (u16 number, u16 length,
// class byte, text of length - 1 bytes). The table stays the caller's and
// must live as long as retrievals are made. A table without the "SYS"
// identifier, or whose offsets do not fit, is refused with 87.
void sys_set_bound_messages(const uint8_t* table, uint32_t size) {
    CallFrame call("set_bound_messages");
    std::string args = std::to_string(size);
    if (uint16_t code = call.fault("")) {
        call.end(code, args);
        return;
    }
    bool valid = table != nullptr && size >= 5 && memcmp(table, "SYS", 3) == 0 && 5u + 2u * get_le16(table + 3) <= size;
    bound_table = valid ? table : nullptr;
    bound_size = valid ? size : 0;
    call.end(valid ? NO_ERROR : ERROR_INVALID_PARAMETER, args);
}

// Finds number in the bound table. Records whose offset or length would
// reach past the table are passed over.
static bool find_bound(uint16_t number, std::string* text) {
    if (bound_table == nullptr) return false;
    uint16_t count = get_le16(bound_table + 3);
    for (size_t i = 0; i < count; i++) {
        uint32_t offset = get_le16(bound_table + 5 + 2 * i);
        if (offset + 4 > bound_size) continue;
        uint32_t length = get_le16(bound_table + offset + 2);
        if (length < 1 || offset + 4 + length > bound_size) continue;
        if (get_le16(bound_table + offset) != number) continue;
        text->assign(reinterpret_cast<const char*>(bound_table + offset + 5), length - 1);
        return true;
    }
    return false;
}

// dir/name when it is a regular file there, matched exactly first and then
// case-insensitively by the path lookup's rule; "" when there is none.
static std::string find_in_dir(const std::string& dir, const std::string& name) {
    struct stat st;
    std::string exact = dir + "/" + name;
    if (stat(exact.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return exact;
    std::string found = dir_find_ci(dir, name, [&](const std::string& n) {
        return stat((dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    });
    return found.empty() ? "" : dir + "/" + found;
}

// Directory of the running executable, "" when the host cannot say.
static std::string executable_dir() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = 0;
    char* slash = strrchr(path, '/');
    if (slash == nullptr) return "";
    *slash = 0;
    return path[0] ? path : "/";
}

// The bare name of a message file as the caller gives it (drive and
// directories dropped, since the platform decides where message files live).
static std::string bare_file_name(const char* file_name) {
    const char* base = file_name ? file_name : "";
    for (const char* p = base; *p; p++)
        if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
    return *base ? base : DEFAULT_MESSAGE_FILE;
}

// The host path of the message file: the profile's message_file, else the
// name beside the executable, else in ../share/veldar from there. "" when
// none of them is there.
static std::string message_file_path(const std::string& name) {
    const std::string& configured = machine_profile().message_file;
    if (!configured.empty()) return configured;
    std::string dir = executable_dir();
    if (dir.empty()) return "";
    std::string beside = find_in_dir(dir, name);
    if (!beside.empty()) return beside;
    return find_in_dir(dir + "/../share/veldar", name);
}

// Reads all of path into content. False when it cannot be read, or is no
// regular file: the open never waits (a FIFO named as the message file would
// otherwise hold the run until something writes to it), and only a regular
// file is read from.
bool message_file_read(const std::string& path, std::string* content) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MESSAGE_FILE_LIMIT) {
        close(fd);
        return false;
    }
    content->clear();
    char chunk[8192];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            content->append(chunk, size_t(n));
            if (content->size() > size_t(MESSAGE_FILE_LIMIT)) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        close(fd);
        return n == 0;
    }
    close(fd);
    return false;
}

// Value of a hex digit, or -1.
static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text of a message line with its escapes resolved. An escape that is
// none of the known ones stays as written.
static std::string unescape(const char* p, const char* end) {
    std::string out;
    while (p < end) {
        if (*p != '\\' || end - p < 2) {
            out += *p++;
            continue;
        }
        char e = p[1];
        switch (e) {
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            case 'a':
                out += '\a';
                break;
            case 't':
                out += '\t';
                break;
            case '\\':
                out += '\\';
                break;
            case 'x':
                if (end - p >= 4 && hex_value(p[2]) >= 0 && hex_value(p[3]) >= 0) {
                    out += char(hex_value(p[2]) * 16 + hex_value(p[3]));
                    p += 4;
                    continue;
                }
                out += "\\x";
                break;
            default:
                out += '\\';
                out += e;
                break;
        }
        p += 2;
    }
    return out;
}

// Finds number in message file content. Lines that are not of the form
// NUMBER TAB CLASS TAB TEXT are passed over; the first line for a number
// counts.
bool message_file_find(const std::string& content, uint16_t number, std::string* text) {
    const char* p = content.data();
    const char* end = p + content.size();
    while (p < end) {
        const char* line_end = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
        if (line_end == nullptr) line_end = end;
        const char* text_end = line_end;
        if (text_end > p && text_end[-1] == '\r') text_end--;  // a file saved with CR LF line ends

        const char* q = p;
        uint32_t value = 0;
        int digits = 0;
        while (q < text_end && *q >= '0' && *q <= '9' && digits < 6) {
            value = value * 10 + uint32_t(*q++ - '0');
            digits++;
        }
        if (digits > 0 && digits < 6 && value == number && q < text_end && *q == '\t') {
            const char* class_end = static_cast<const char*>(memchr(q + 1, '\t', size_t(text_end - q - 1)));
            if (class_end != nullptr) {
                *text = unescape(class_end + 1, text_end);
                return true;
            }
        }
        p = line_end + 1;
    }
    return false;
}

// text with %1..%9 replaced by the inserts; a placeholder without an insert
// stays as written, and inserted text is not looked at again.
static std::string substitute(const std::string& text, const char* const* inserts, uint16_t insert_count) {
    uint16_t count = insert_count > 9 ? 9 : insert_count;
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            int k = text[i + 1] - '1';
            if (k < count && inserts != nullptr && inserts[k] != nullptr) {
                out += inserts[k];
                i++;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Copies at most size bytes of text into buffer; returns the count.
static uint16_t copy_out(const std::string& text, char* buffer, uint16_t size) {
    uint16_t n = text.size() < size ? uint16_t(text.size()) : size;
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a counted copy, the caller ends the text
    if (n > 0) memcpy(buffer, text.data(), n);
    return n;
}

// Retrieves message number with its inserts into buffer (size bytes) and its
// length into *length: the bound table first, then the message file. Nothing
// is added because of the message's class. A text longer than the buffer
// gives 316 (as much as fits is in the buffer); a text exactly as long fits.
// A number in neither place gives 317, with the platform's own one-line
// report of that in the buffer.
void sys_get_message(const char* const* inserts, uint16_t insert_count, char* buffer, uint16_t size, uint16_t number,
                     const char* file_name, uint16_t* length) {
    CallFrame call("get_message");
    std::string name = bare_file_name(file_name);
    std::string args = std::to_string(number) + " " + name;
    if (length) *length = 0;
    if (uint16_t code = call.fault("")) {
        call.end(code, args);
        return;
    }

    std::string text;
    bool found = find_bound(number, &text);
    std::string path;
    if (!found) {
        path = message_file_path(name);
        std::string content;
        bool readable = !path.empty() && message_file_read(path, &content);
        found = readable && message_file_find(content, number, &text);
        if (!found) {
            char report[512];
            if (readable)
                snprintf(report, sizeof report, "The system cannot find message %u in message file %s.\r\n",
                         unsigned(number), path.c_str());
            else
                snprintf(report, sizeof report, "The system cannot find message file %s for message %u.\r\n",
                         path.empty() ? name.c_str() : path.c_str(), unsigned(number));
            uint16_t n = copy_out(report, buffer, size);
            if (length) *length = n;
            call.end(ERROR_MR_MID_NOT_FOUND, args);
            return;
        }
    }

    std::string full = substitute(text, inserts, insert_count);
    uint16_t n = copy_out(full, buffer, size);
    if (length) *length = n;
    call.end(full.size() > size ? ERROR_MR_MSG_TOO_LONG : NO_ERROR, args);
}
