// veldar-restore: lists, verifies and restores the archive sets veldar writes.
//
//     veldar-restore list SET [--json]
//     veldar-restore verify SET [--against DIR]
//     veldar-restore restore SET DIR [--only PATTERN]... [--overwrite]
//                                    [--version N | --all-versions]
//     veldar-restore mount SET MOUNTPOINT [-f] [-o OPTIONS]
//     veldar-restore umount MOUNTPOINT
//
// SET is a drive letter of the machine (A:, D:), read through the platform
// as veldar wrote it, or one or more host folders or diskette images that
// hold the disks' files. Exit status: 0 whole, 1 something differed or was skipped, 2 a
// damaged set or a wrong command line, 3 interrupted.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "mount.h"
#include "sys/name_shown.h"
#include "sys/sys.h"

static const char USAGE[] =
    "Usage: veldar-restore list SET [--json]\n"
    "       veldar-restore verify SET [--against DIR]\n"
    "       veldar-restore restore SET DIR [--only PATTERN]... [--overwrite]\n"
    "                               [--version N | --all-versions]\n"
    "       veldar-restore mount SET MOUNTPOINT [-f] [-o OPTIONS]\n"
    "       veldar-restore umount MOUNTPOINT\n";

static const char HELP[] =
    "Lists, verifies and restores an archive set written by veldar.\n"
    "\n"
    "SET is where the set is read from:\n"
    "  X:            a drive of the machine: a fixed drive's \\VELDAR folder, or\n"
    "                diskettes in a bay, asked for one by one on standard error\n"
    "                (answer with Enter once the diskette is in)\n"
    "  FOLDER...     host folders holding CONTROL.nnn and VELDAR.nnn (one disk\n"
    "                each, or several side by side), a drive root with a VELDAR\n"
    "                folder, or the control files themselves; diskette images\n"
    "                (.img files of a FAT diskette, read and never written) and\n"
    "                floppy devices; any order\n"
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
    "    --version N restore version N of each file of a set appended to (1 the\n"
    "                oldest; list shows the versions); default: the newest\n"
    "    --all-versions  every version: the newest whole one under its own\n"
    "                name, the others beside it as NAME.~N~\n"
    "  mount         shows the set read-only at the empty folder MOUNTPOINT: the\n"
    "                newest whole copy of every file, each run's copies under\n"
    "                .versions/run-N, what is not whole in .problems; data is read\n"
    "                from the disks when asked for\n"
    "    -f          stay in the foreground (Ctrl+C unmounts)\n"
    "    -o OPTIONS  mount options, comma-separated: wait=SECONDS (how long a\n"
    "                read waits for a diskette it asks for, 10 by default),\n"
    "                allow_other, allow_root, auto_unmount and the like\n"
    "  umount        unmounts a set mounted at MOUNTPOINT\n"
    "\n"
    "Exit status: 0 the set is whole (and matches, and everything was restored),\n"
    "1 something differed, was incomplete or was skipped (or an --only pattern\n"
    "matched nothing), 2 the set is damaged or the command line is wrong,\n"
    "3 interrupted.\n";

static int usage(const std::string& why) {
    put_text(stderr, "veldar-restore: " + why + "\n" + USAGE);
    output_has_failed();
    return EXIT_DAMAGED;
}

// What a command that only writes text ends with: 0, or 2 when the text
// could not be written.
static int written(const std::string& text) {
    put_text(stdout, text);
    return output_has_failed() ? EXIT_DAMAGED : 0;
}

static void on_host_signal(int) {
    // Only sets the flag, because a signal handler may not use stdio or free memory; the actual
    // stopping and cleaning up are left to normal code.
    stop_now.store(true);
}

// The platform delivers Ctrl+C and Ctrl+Break here on the main thread, at a
// call boundary or inside a wait (a diskette prompt), which it never cuts
// short: so the run ends here, leaving no partial file behind.
static void on_platform_break() {
    std::string cut = partial_file_path();
    discard_partial_file();
    fflush(stdout);
    if (!cut.empty())
        put_text(stderr,
                 "\nveldar-restore: not restored: " + name_shown(cut) + ": the run was stopped while it was written");
    put_text(stderr, "\nveldar-restore: stopped.\n");
    sys_exit(EXIT_PROCESS, output_has_failed() ? EXIT_DAMAGED : EXIT_INTERRUPTED);
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    signal(SIGPIPE, SIG_IGN);  // a closed output shows up as a failed write
    if (args.empty()) return usage("no command given");
    if (args[0] == "--help" || args[0] == "-h") return written(std::string(USAGE) + HELP);
    // The version is the project's, handed over by the build.
    if (args[0] == "--version") return written(std::string("veldar-restore ") + VELDAR_VERSION + "\n");
    std::string command = args[0];
    if (command == "umount") {
        if (args.size() != 2) return usage("umount needs the mount point, and only that");
        return unmount_set(args[1]);
    }
    if (command != "list" && command != "verify" && command != "restore" && command != "mount")
        return usage("unknown command: " + command);

    Options options;
    MountOptions mount;
    std::vector<std::string> operands;
    for (size_t i = 1; i < args.size(); i++) {
        const std::string& a = args[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            return written(std::string(USAGE) + HELP);
        } else if (a == "--version" && command == "restore") {
            std::string n;
            if (!value(&n) || n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(n) == 0)
                return usage("--version needs a version number from 1");
            options.version = unsigned(std::stoul(n));
        } else if (a == "--all-versions" && command == "restore") {
            options.all_versions = true;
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
        } else if (a == "-f" && command == "mount") {
            mount.foreground = true;
        } else if (a == "-o" && command == "mount") {
            std::string o;
            if (!value(&o) || o.empty()) return usage("-o needs mount options");
            mount.options += (mount.options.empty() ? "" : ",") + o;
        } else if (a == "--") {
            operands.insert(operands.end(), args.begin() + long(i) + 1, args.end());
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage("unknown option for " + command + ": " + a);
        } else {
            operands.push_back(a);
        }
    }
    if (options.all_versions && options.version) return usage("--version and --all-versions exclude each other");
    if (command == "restore") {
        if (operands.size() < 2) return usage("restore needs a set and a destination folder");
        options.destination = operands.back();
        operands.pop_back();
    }
    if (command == "mount") {
        if (operands.size() < 2) return usage("mount needs a set and a mount point");
        mount.mountpoint = operands.back();
        operands.pop_back();
        std::string wrong = check_mount_request(mount);
        if (!wrong.empty()) return usage(wrong);
        // A mount in the background leaves the working folder: its folders
        // are held by their full paths.
        for (std::string& o : operands) {
            char full[PATH_MAX];
            if (!is_drive_argument(o) && realpath(o.c_str(), full)) o = full;
        }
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
    }
    if (!source) {
        put_text(stderr, "veldar-restore: " + why + "\n");
        output_has_failed();
        return EXIT_DAMAGED;
    }
    int status = command == "list"     ? list_set(*source, options)
                 : command == "verify" ? verify_set(*source, options)
                 : command == "mount"  ? mount_set(*source, mount)
                                       : restore_set(*source, options);
    // restore says how far it came when stopped; the others say it here.
    if (status == EXIT_INTERRUPTED && command != "restore") put_text(stderr, "veldar-restore: stopped.\n");
    if (output_has_failed()) status = EXIT_DAMAGED;
    source.reset();
    return status;
}
