// veldar-changer: plays the operator of veldar or veldar-restore, putting
// the media of a folder in a diskette bay as the prompts ask for them.
//
//     veldar-changer --bay A: --media DIR [--folders] [--size KB] [--hook CMD] -- PROGRAM ARGS...
//
// Exit status: the program's own, 128 + signal when a signal ended it, or 2
// for the changer's own errors (a media folder another changer is using
// among them), said in one line before anything runs.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/run_state.h"
#include "msg/catalogue.h"
#include "prompts.h"
#include "session.h"
#include "sys/sys.h"

#ifndef VELDAR_VERSION
#error "VELDAR_VERSION comes from the build"
#endif

namespace {

constexpr int EXIT_CHANGER_ERROR = 2;

const char USAGE[] =
    "Usage: veldar-changer --bay X: --media DIR [--folders] [--size KB] [--hook CMD] -- PROGRAM ARGS...\n";

const char HELP[] =
    "Runs veldar or veldar-restore and answers its diskette prompts for drive X:\n"
    "by putting the media of DIR in the drive's bay, one after the other.\n"
    "\n"
    "  --bay X:      the diskette drive whose prompts are answered; its bay is\n"
    "                the path the machine profile gives it (a symbolic link,\n"
    "                made when absent)\n"
    "  --media DIR   the folder of media: disk-001.img, disk-002.img, ... (a\n"
    "                backup's next diskette is made blank when it is absent)\n"
    "  --folders     the media are folders disk-001, disk-002, ... instead\n"
    "  --size KB     size of a blank image it makes: 360, 720, 1200, 1440\n"
    "                (default) or 2880\n"
    "  --hook CMD    shell command run before each insertion, with VELDAR_DISK\n"
    "                (the number), VELDAR_MEDIUM (its path), VELDAR_BAY and\n"
    "                VELDAR_REMOVED (the medium taken out) in its environment;\n"
    "                a hook that fails cancels the run as Ctrl+Break does\n"
    "\n"
    "Every other prompt, and a prompt that comes again for the same diskette,\n"
    "is left to you: keys typed reach the program, and when standard input has\n"
    "ended the program sees the end of its input. Ctrl+C and Ctrl+Break reach\n"
    "the program.\n"
    "\n"
    "DIR is this run's until it ends: another changer that would write it, or\n"
    "read it while this one writes, is refused.\n"
    "\n"
    "Exit status: the program's own; 128 + N when signal N ended it; 2 for a\n"
    "mistake on the changer's command line, or for DIR in use by another\n"
    "changer, before anything runs.\n";

// A mistake on the command line: one line, so that a script's log shows it
// whole beside the others; the usage is one --help away.
int usage(const std::string& why) {
    fprintf(stderr, "veldar-changer: %s (see veldar-changer --help)\n", why.c_str());
    return EXIT_CHANGER_ERROR;
}

// Text for standard output, checked to the end: help that a full disk or a
// closed pipe swallowed is no success. The failure is said on standard error.
int print_or_fail(const std::string& text) {
    if (fputs(text.c_str(), stdout) >= 0 && fflush(stdout) == 0) return 0;
    int e = errno;
    fprintf(stderr, "veldar-changer: standard output cannot be written: %s\n", strerror(e));
    return EXIT_CHANGER_ERROR;
}

int refuse(const std::string& why) {
    fprintf(stderr, "veldar-changer: %s\n", why.c_str());
    return EXIT_CHANGER_ERROR;
}

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
}

bool executable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program to run: a path as given; a bare name beside the changer
// (where veldar and veldar-restore are installed with it), then on PATH.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        std::string beside = directory_of(self) + "/" + name;
        if (executable(beside)) return beside;
    }
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = end > at ? dirs.substr(at, end - at) : ".";
        if (executable(dir + "/" + name)) return dir + "/" + name;
        at = end + 1;
    }
    return "";
}

bool standard_size(unsigned kb) {
    for (unsigned s : {360u, 720u, 1200u, 1440u, 2880u})
        if (kb == s) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    SessionOptions o;
    o.stack.size_kb = 1440;
    o.stack.folders = false;
    std::string bay_arg, media;
    bool size_given = false;
    size_t at = 0;
    for (; at < args.size(); at++) {
        const std::string& a = args[at];
        auto value = [&](std::string* out) {
            // The separator is never an option's value: "--hook --" lacks its command.
            if (at + 1 >= args.size() || args[at + 1] == "--") return false;
            *out = args[++at];
            return true;
        };
        if (a == "--") {
            at++;
            break;
        } else if (a == "--help" || a == "-h") {
            return print_or_fail(std::string(USAGE) + HELP);
        } else if (a == "--version") {
            return print_or_fail(std::string("veldar-changer ") + VELDAR_VERSION + "\n");
        } else if (a == "--bay") {
            if (!value(&bay_arg)) return usage("--bay needs a drive letter (A:)");
        } else if (a == "--media") {
            if (!value(&media) || media.empty()) return usage("--media needs a folder");
        } else if (a == "--folders") {
            o.stack.folders = true;
        } else if (a == "--size") {
            std::string v;
            if (!value(&v) || v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos ||
                !standard_size(unsigned(std::stoul(v))))
                return usage("--size is one of 360, 720, 1200, 1440, 2880 (KB)");
            o.stack.size_kb = unsigned(std::stoul(v));
            size_given = true;
        } else if (a == "--hook") {
            if (!value(&o.hook) || o.hook.empty()) return usage("--hook needs a command");
        } else {
            return usage("unknown option: " + a + " (the program to run follows --)");
        }
    }
    if (bay_arg.empty()) return usage("--bay is missing");
    if (media.empty()) return usage("--media is missing");
    if (at >= args.size()) return usage("no program to run after --");
    char letter = bay_arg[0];
    if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
    if (bay_arg.size() != 2 || bay_arg[1] != ':' || letter < 'A' || letter > 'Z')
        return usage("--bay takes a drive letter and a colon (A:), not " + bay_arg);
    if (size_given && o.stack.folders) return usage("--size is the size of an image; a folder medium has none");

    char real[PATH_MAX];
    struct stat st;
    if (!realpath(media.c_str(), real) || stat(real, &st) != 0)
        return refuse("the media folder " + media + " does not exist");
    if (!S_ISDIR(st.st_mode)) return refuse("the media folder " + media + " is no folder");
    o.stack.folder = real;

    o.program = find_program(args[at]);
    if (o.program.empty()) return refuse("cannot find the program " + args[at]);
    o.args.assign(args.begin() + long(at), args.end());
    // A restore only reads its media; anything else may write them.
    const bool writing = o.program.substr(o.program.rfind('/') + 1) != "veldar-restore";

    // The machine as the program will see it: the same profile, read by
    // the same platform, with the command's own messages to know its prompts by.
    sys_start_front_end(&rs, argc > 0 ? argv[0] : "veldar-changer");
    bind_message_table();
    char bay[HOST_PATH_SIZE];
    sys_query_bay(uint16_t(letter - 'A' + 1), bay, sizeof bay);
    if (rs.last_result == ERROR_INVALID_DRIVE) return refuse(bay_arg + " is no drive of this machine");
    if (rs.last_result == ERROR_NOT_SUPPORTED) return refuse(bay_arg + " is no diskette drive of this machine");
    if (rs.last_result != NO_ERROR) return refuse("the bay of " + bay_arg + " cannot be found");
    o.bay = bay;
    o.bay_letter = letter;
    std::string why;
    if (!bay_usable(o.bay, &why)) return refuse(why);
    if (!prepare_prompts(letter, &why)) return refuse(why);
    // The stack is this run's from here to its end: another changer writing
    // into it would erase the disks this run has finished, and a restore
    // would read disks that are being rewritten.
    if (!claim_stack(o.stack, writing, media, &why)) return refuse(why);
    return run_session(o);
}
