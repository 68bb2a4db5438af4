// FORMAT.COM: formats the diskette in a drive of the machine.
//
//     FORMAT.COM "A:/ONCE /v:VELDAR001 /f:720"
//
// The argument text comes as one argument, the way the platform starts a
// program, or split over several; either way it is read as one text:
//     X:          the drive (required)
//     /f:SIZE     the diskette size in KB: 360, 720, 1200, 1440 or 2880;
//                 1.2, 1.44 and 2.88 (MB) and a K, KB, M or MB suffix are
//                 understood too. Without it, an image or device whose
//                 length is one of these sizes is formatted at its own size
//                 (a blank 360 KB image stays a 360 KB diskette); anything
//                 else at 1440
//     /v:LABEL    the volume label, up to 11 characters; none without it
//     /ONCE       format one diskette only (the formatter never asks for
//                 another in any case)
// It never prompts and never writes to standard output: the program that
// runs it owns the screen's standard output, and tells the diskette's fate
// by looking at the medium. On standard error it says what it is about to
// erase (the host folder and how much is in it), then what happened. It
// refuses anything that is not plainly a diskette: a host folder, a mount
// point other than a FAT medium, a folder holding more than a diskette of
// its size could, and one with something it cannot remove. A diskette image
// or a floppy device gets a FAT file system of the standard geometry of its
// size (an image file that is not there yet, or is empty, is made at that
// size); one that holds no FAT is formatted only when it plainly is a
// diskette (see image_medium.cpp). Exit status: 0 formatted, 1 a wrong
// command line, 4 the diskette could not be formatted.
#include <cstdint>
#include <cstring>
#include <string>

#include "sys/sys.h"

static constexpr uint16_t EXIT_FORMATTED = 0;
static constexpr uint16_t EXIT_USAGE = 1;
static constexpr uint16_t EXIT_NOT_FORMATTED = 4;
static constexpr size_t LABEL_MAX = 11;
static constexpr uint16_t DEFAULT_SIZE_KB = 1440;

static SysState platform;  // the platform's state for this program

// What the command line asks for.
struct FormatRequest {
    char drive;         // drive letter, upper case; 0 when none was given
    uint16_t size_kb;   // diskette size in KB
    bool size_given;    // /f: gave it
    std::string label;  // volume label; "" for none
};

// Writes one line to standard error.
static void say(const std::string& line) {
    std::string text = line + "\r\n";
    sys_put_message(STDERR_HANDLE, text.data(), uint16_t(text.size()));
}

// Ends the program with status after saying why.
[[noreturn]] static void stop(uint16_t status, const std::string& line) {
    say(line);
    sys_exit(EXIT_PROCESS, status);
}

// ASCII upper case of text.
static std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// The size in KB that a /f: value names, or 0 when it names none.
static uint16_t parse_size(const std::string& value) {
    std::string v = upper_ascii(value);
    for (const char* suffix : {"KB", "MB", "K", "M"}) {
        std::string s = suffix;
        if (v.size() > s.size() && v.compare(v.size() - s.size(), s.size(), s) == 0) {
            v.erase(v.size() - s.size());
            break;
        }
    }
    static const struct {
        const char* text;  // how the size is written
        uint16_t kb;       // the size it stands for
    } sizes[] = {{"360", 360},   {"720", 720},   {"1200", 1200}, {"1.2", 1200},
                 {"1440", 1440}, {"1.44", 1440}, {"2880", 2880}, {"2.88", 2880}};
    for (const auto& s : sizes)
        if (v == s.text) return s.kb;
    return 0;
}

// Reads the argument text into a request, or stops with the reason.
static FormatRequest parse_arguments(const std::string& text) {
    FormatRequest req = {0, DEFAULT_SIZE_KB, false, ""};
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t') {
            i++;
            continue;
        }
        if (c == '/') {
            size_t start = ++i;
            while (i < text.size() && text[i] != ':' && text[i] != '/' && text[i] != ' ' && text[i] != '\t') i++;
            std::string name = upper_ascii(text.substr(start, i - start));
            std::string value;
            bool has_value = i < text.size() && text[i] == ':';
            if (has_value) {
                size_t value_start = ++i;
                while (i < text.size() && text[i] != '/' && text[i] != ' ' && text[i] != '\t') i++;
                value = text.substr(value_start, i - value_start);
            }
            if (name == "ONCE" && !has_value) continue;
            if (name == "F" && has_value) {
                req.size_kb = parse_size(value);
                req.size_given = true;
                if (req.size_kb == 0)
                    stop(EXIT_USAGE, "The diskette size " + value + " is not one of 360, 720, 1200, 1440 or 2880.");
                continue;
            }
            if (name == "V") {
                req.label = value;
                continue;
            }
            stop(EXIT_USAGE, "Incorrect parameter - /" + text.substr(start, i - start));
        }
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (letter && i + 1 < text.size() && text[i + 1] == ':' && req.drive == 0) {
            req.drive = char(c & ~0x20);
            i += 2;
            continue;
        }
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '/') i++;
        stop(EXIT_USAGE, "Incorrect parameter - " + text.substr(start, i - start));
    }
    if (req.drive == 0) stop(EXIT_USAGE, "The drive letter must be given: FORMAT.COM X: [/f:SIZE] [/v:LABEL] [/ONCE]");
    for (unsigned char c : req.label)
        if (!volume_label_char_ok(c))
            stop(EXIT_USAGE, "The volume label " + req.label + " contains an incorrect character.");
    return req;
}

// Why formatting was refused or stopped, as the user should hear it; s
// tells the host folder and the entry that stopped it.
static std::string refusal_text(uint16_t code, char drive, const DisketteSurvey& s) {
    std::string d = std::string(1, drive) + ":";
    std::string where = s.host_path[0] ? " (" + std::string(s.host_path) + ")" : "";
    switch (code) {
        case ERROR_NOT_READY:
            return "The drive is not ready: there is no diskette in drive " + d + ".";
        case ERROR_WRITE_PROTECT:
            return "The diskette in drive " + d + " is write-protected.";
        case ERROR_ACCESS_DENIED:
            if (s.stopped_at[0])
                return "The diskette in drive " + d + where + " cannot be formatted: " + s.stopped_at +
                       " cannot be removed; formatting stopped there.";
            return "The diskette in drive " + d + where + " is neither blank nor formatted; nothing on it was changed.";
        case ERROR_NOT_DOS_DISK:
            return "Drive " + d + " holds " + s.host_path +
                   ", a folder of this computer and no diskette; nothing in it was changed.";
        case ERROR_DISK_FULL:
            return "The diskette in drive " + d + where +
                   " holds more than a diskette of its size can: it is a folder, not a diskette; nothing in it was "
                   "changed.";
        case ERROR_CURRENT_DIRECTORY:
            return "The diskette in drive " + d + where + " cannot be formatted: " + s.stopped_at +
                   " belongs to another file system and is left alone.";
        case ERROR_SHARING_VIOLATION:
            // The diskette itself, not one of its files: a run that wrote it
            // holds it until it has been taken out.
            if (!strcmp(s.stopped_at, s.host_path))
                return "The diskette in drive " + d + where +
                       " is in use: another program has written to it and keeps it until it is taken out; nothing "
                       "on it was changed.";
            return "The diskette in drive " + d + where + " is in use: " + s.stopped_at +
                   " is open in another program; nothing on it was changed.";
        case ERROR_NOT_SUPPORTED:
            return "Drive " + d + " is not a diskette drive.";
        case ERROR_INVALID_NAME:
            return "The volume label contains an incorrect character.";
        case ERROR_INVALID_DRIVE:
            return "The system cannot find the drive specified.";
        default:
            if (s.stopped_at[0])
                return "The diskette in drive " + d + where + " cannot be formatted: " + s.stopped_at +
                       " cannot be removed (error " + std::to_string(code) + "); formatting stopped there.";
            return "The diskette in drive " + d + " cannot be formatted (error " + std::to_string(code) + ").";
    }
}

// How many entries a count names: "1 file", "3 directories".
static std::string counted(uint32_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

int main(int argc, char** argv) {
    sys_start(&platform, argv[0]);
    std::string text;
    for (int i = 1; i < argc; i++) {
        if (i > 1) text += ' ';
        text += argv[i];
    }
    FormatRequest req = parse_arguments(text);
    if (req.label.size() > LABEL_MAX) {
        req.label.resize(LABEL_MAX);
        say("The volume label is longer than 11 characters; the first 11 are used.");
    }

    const uint16_t drive = uint16_t(req.drive - 'A' + 1);
    static DisketteSurvey survey;  // large: kept off the stack
    sys_survey_diskette(drive, &survey);
    if (platform.last_result != NO_ERROR)
        stop(EXIT_NOT_FORMATTED, refusal_text(platform.last_result, req.drive, survey));
    if (survey.files || survey.directories)
        say("Formatting drive " + std::string(1, req.drive) + ": erases " + counted(survey.files, "file", "files") +
            " and " + counted(survey.directories, "directory", "directories") + " in " + survey.host_path + ".");
    // A diskette that has a size of its own keeps it unless another is asked for.
    if (!req.size_given && survey.size_kb) req.size_kb = survey.size_kb;

    sys_format_diskette(drive, req.size_kb, req.label.c_str(), &survey);
    if (platform.last_result != NO_ERROR)
        stop(EXIT_NOT_FORMATTED, refusal_text(platform.last_result, req.drive, survey));

    std::string done = "The diskette in drive " + std::string(1, req.drive) +
                       ": is formatted: " + std::to_string(req.size_kb) + " KB, ";
    done += req.label.empty() ? "no volume label." : "volume label " + req.label + ".";
    stop(EXIT_FORMATTED, done);
}
