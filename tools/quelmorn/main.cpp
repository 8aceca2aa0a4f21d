// quelmorn: command-line tool for the port library. Dispatches to one
// subcommand per file (cmd_*.cpp).
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"

namespace {

// One row of the dispatch table: the word typed on the command line, its line in the usage text,
// and the function whose return value becomes the exit status.
struct Subcommand {
    const char* name;
    const char* summary;
    int (*run)(const std::vector<std::string>& args);
};

// Both the dispatch in main and the usage text walk this table, so a new command needs only a row
// here. The usage lists the commands in this order.
const Subcommand kSubcommands[] = {
    {"scan", "scan the sheets in the feeder (or take a stored file) and write the pages", qmtool::RunScan},
    {"preview", "take one page of a stored file from the scanner", qmtool::RunPreview},
    {"list", "list the scanner's document boxes and files", qmtool::RunList},
    {"delete", "delete a stored file from the scanner", qmtool::RunDelete},
    {"devices", "list the scanners found, with their maker and model", qmtool::RunDevices},
    {"decode", "decode a fax-coded page file (T.4 MH, T.4 MR, T.6 MMR)", qmtool::RunDecode},
    {"serve", "share the scanner with phones and computers over eSCL (AirScan)", qmtool::RunServe},
};

void PrintUsage(std::FILE* to) {
    std::fprintf(to, "usage: quelmorn <command> [options]\n\ncommands:\n");
    // The names are padded to 8 columns; a longer one would push its summary out of line.
    for (const Subcommand& sub : kSubcommands) std::fprintf(to, "  %-8s %s\n", sub.name, sub.summary);
    std::fprintf(to,
                 "\nquelmorn <command> --help describes a command and its exit statuses;\n"
                 "quelmorn --version prints the version.\n"
                 "The commands that talk to a scanner need one named: --device PATH (or\n"
                 "QUELMORN_DEVICE in the environment), or --emulate for the emulated\n"
                 "scanner, which holds a sample document in its feeder and as a stored file.\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "quelmorn: no command given (see quelmorn --help)\n");
        return qmtool::kExitUsage;
    }
    const std::string name = argv[1];
    // The version and help words are compared before the table is searched, so a subcommand with
    // one of these names would never run.
    if (name == "--version" || name == "-V") {
        std::printf("quelmorn %s\n", QM_TOOL_VERSION);
        return qmtool::kExitOk;
    }
    if (name == "--help" || name == "-h" || name == "help") {
        PrintUsage(stdout);
        return qmtool::kExitOk;
    }
    for (const Subcommand& sub : kSubcommands) {
        if (name == sub.name) {
            try {
                // The subcommand gets only what follows its name: for quelmorn list --emulate that
                // is the single argument --emulate. With nothing after the name the vector is
                // empty.
                return sub.run(std::vector<std::string>(argv + 2, argv + argc));
            } catch (const std::exception& e) {
                // Standard exceptions that a subcommand lets through end here as one error line
                // and the file error status.
                std::fprintf(stderr, "quelmorn %s: %s\n", sub.name, e.what());
                return qmtool::kExitFileError;
            }
        }
    }
    std::fprintf(stderr, "quelmorn: unknown command '%s' (see quelmorn --help)\n", name.c_str());
    return qmtool::kExitUsage;
}
