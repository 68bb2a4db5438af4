// veldar-restore: lists, verifies and restores the archive sets veldar writes.
//
//     veldar-restore list SET [--json]
//     veldar-restore verify SET [--against DIR]
//     veldar-restore restore SET DIR [--only PATTERN]... [--overwrite]
//
// SET is a drive letter of the machine (A:, D:), read through the platform
// as veldar wrote it, or one or more host folders that hold the disks'
// files. Exit status: 0 whole, 1 something differed or was skipped, 2 a
// damaged set or a wrong command line, 3 interrupted.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "sys/sys.h"

static const char USAGE[] =
    "Usage: veldar-restore list SET [--json]\n"
    "       veldar-restore verify SET [--against DIR]\n"
    "       veldar-restore restore SET DIR [--only PATTERN]... [--overwrite]\n";

static const char HELP[] =
    "Lists, verifies and restores an archive set written by veldar.\n"
    "\n"
    "SET is where the set is read from:\n"
    "  X:            a drive of the machine: a fixed drive's \\VELDAR folder, or\n"
    "                diskettes in a bay, asked for one by one on standard error\n"
    "                (answer with Enter once the diskette is in)\n"
    "  FOLDER...     host folders holding CONTROL.nnn and VELDAR.nnn (one disk\n"
    "                each, or several side by side), a drive root with a VELDAR\n"
    "                folder, or the control files themselves; any order\n"
    "\n"
    "Commands:\n"
    "  list          every file and empty directory: date, time, attributes,\n"
    "                size, path and the disks that hold it\n"
    "    --json      one JSON object per entry instead\n"
    "  verify        reads every disk and every byte and checks the set\n"
    "    --against DIR  also compares each file with the tree under DIR (the\n"
    "                folder that holds the recorded paths): bytes, attributes,\n"
    "                time and extended attributes\n"
    "  restore       recreates the files and empty directories under DIR\n"
    "    --only PATTERN  only paths matching PATTERN (* and ?, any case; a\n"
    "                directory means its whole subtree; paths go from the\n"
    "                drive's root, as list shows them); may be repeated\n"
    "    --overwrite replace files that already exist\n"
    "\n"
    "Exit status: 0 the set is whole (and matches, and everything was restored),\n"
    "1 something differed, was incomplete or was skipped (or an --only pattern\n"
    "matched nothing), 2 the set is damaged or the command line is wrong,\n"
    "3 interrupted.\n";

static int usage(const std::string& why) {
    fprintf(stderr, "veldar-restore: %s\n%s", why.c_str(), USAGE);
    return EXIT_DAMAGED;
}

static void on_host_signal(int) {
    stop_now.store(true);
}

// The platform delivers Ctrl+C and Ctrl+Break here on the main thread, at a
// call boundary or inside a wait (a diskette prompt), which it never cuts
// short: so the run ends here, leaving no partial file behind.
static void on_platform_break() {
    discard_partial_file();
    fflush(stdout);
    fprintf(stderr, "\nveldar-restore: stopped.\n");
    sys_exit(EXIT_PROCESS, EXIT_INTERRUPTED);
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage("no command given");
    if (args[0] == "--help" || args[0] == "-h") {
        printf("%s%s", USAGE, HELP);
        return 0;
    }
    // The version is the project's, handed over by the build.
    if (args[0] == "--version") {
        printf("veldar-restore %s\n", VELDAR_VERSION);
        return 0;
    }
    std::string command = args[0];
    if (command != "list" && command != "verify" && command != "restore") return usage("unknown command: " + command);

    Options options;
    std::vector<std::string> operands;
    for (size_t i = 1; i < args.size(); i++) {
        const std::string& a = args[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            printf("%s%s", USAGE, HELP);
            return 0;
        } else if (a == "--json" && command == "list") {
            options.json = true;
        } else if (a == "--against" && command == "verify") {
            if (!value(&options.against) || options.against.empty()) return usage("--against needs a folder");
        } else if (a == "--only" && command == "restore") {
            std::string p;
            if (!value(&p) || p.empty()) return usage("--only needs a pattern");
            options.only.push_back(p);
        } else if (a == "--overwrite" && command == "restore") {
            options.overwrite = true;
        } else if (a == "--") {
            operands.insert(operands.end(), args.begin() + long(i) + 1, args.end());
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage("unknown option for " + command + ": " + a);
        } else {
            operands.push_back(a);
        }
    }
    if (command == "restore") {
        if (operands.size() < 2) return usage("restore needs a set and a destination folder");
        options.destination = operands.back();
        operands.pop_back();
    }
    if (operands.empty()) return usage(command + " needs a set");

    std::unique_ptr<CopyingSource> source;
    std::string why;
    if (operands.size() == 1 && is_drive_argument(operands[0])) {
        source = open_drive(operands[0][0], argv[0], &why);
        if (source) {
            sys_set_break_handler(SIG_CTRL_C, SIG_ACTION_HANDLER, on_platform_break);
            sys_set_break_handler(SIG_CTRL_BREAK, SIG_ACTION_HANDLER, on_platform_break);
        }
    } else {
        for (const std::string& o : operands)
            if (is_drive_argument(o)) return usage("a drive is read alone, not with other folders: " + o);
        source = open_host_folders(operands, &why);
        struct sigaction act = {};
        act.sa_handler = on_host_signal;
        sigemptyset(&act.sa_mask);
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaction(sig, &act, nullptr);
        signal(SIGPIPE, SIG_IGN);
    }
    if (!source) {
        fprintf(stderr, "veldar-restore: %s\n", why.c_str());
        return EXIT_DAMAGED;
    }
    int status = command == "list"     ? list_set(*source, options)
                 : command == "verify" ? verify_set(*source, options)
                                       : restore_set(*source, options);
    fflush(stdout);
    if (status == EXIT_INTERRUPTED) fprintf(stderr, "veldar-restore: stopped.\n");
    source.reset();
    return status;
}
