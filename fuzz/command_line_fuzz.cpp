// The command line as the entry routine takes it in: the arguments are
// upper-cased, the drives checked, the /D date pre-scanned and every switch
// applied, /T and /D converted by the country conventions. An input is the
// arguments after the program name, separated by NUL bytes.
#include <cstring>
#include <string>
#include <vector>

#include "msg/catalogue.h"
#include "msg/text.h"
#include "run/command_line.h"
#include "run/dates.h"
#include "run/run.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    fuzz::start_scratch_machine();
    std::vector<std::string> args = {"VELDAR"};
    std::string current;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += char(data[i]);
        }
    }
    args.push_back(current);
    if (args.size() > 64) return 0;
    std::vector<std::vector<char>> storage;
    for (const std::string& a : args) storage.emplace_back(a.begin(), a.end()), storage.back().push_back(0);
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int argc = int(args.size());

    fuzz::reset_run();
    try {
        bind_message_table();
        if (check_platform_version() != 0) return 0;
        for (int i = 1; i < argc; i++) upper_text_in_place(argv[i]);
        rs.run.start_drive = sys_query_current_disk();
        check_drive_arguments(argc, argv.data());
        load_country_conventions();
        prescan_date_switch(argc, argv.data());
        parse_switches(argv.data());
    } catch (const fuzz::RunEnded&) {
    }
    return 0;
}
