// quelmorn list and quelmorn delete: the scanner's document boxes.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "host/error.h"
#include "tool_host.h"
#include "options.h"
#include "image_writers.h"
#include "system.h"

namespace qmtool {

using qm::host::DeviceResultText;
using qm::host::ResultLong;
using qm::host::ResultWord;

namespace {

const char* const kListUsageHead =
    "usage: quelmorn list (--device PATH | --emulate [PAGE ...] [--resolution DPI])\n"
    "\n"
    "Lists the scanner's document boxes and the files they hold, with names and\n"
    "page counts (ALLBOXINFO, GETNAME, then BOXINFO for each box and FILEINFO\n"
    "for each file). A box is listed when it has a name or holds files.\n"
    "\n"
    "  --resolution DPI    200, 300, 400 or 600: the resolution the pages given to\n"
    "                      --emulate are stored with (default 200)\n"
    "  --help              this text\n"
    "\n";

const char* const kDeleteUsageHead =
    "usage: quelmorn delete (--device PATH | --emulate [PAGE ...]) --box N --file N\n"
    "\n"
    "Deletes one stored file from the scanner (DEL). The emulated scanner lives\n"
    "only as long as the command: there the deletion shows in the reply alone.\n"
    "\n"
    "  --box N, --file N   the file to delete (both required)\n"
    "  --help              this text\n"
    "\n";

// Boxes are numbered 1 to 20, while the replies are indexed from 0, hence the box - 1 in RunList.
constexpr int kBoxes = 20;
// Bytes per box in the GETNAME reply: the name of box 3 starts at byte 34.
constexpr int kNameSlot = 17;
// The most file numbers taken from one BOXINFO reply, and so also the step to the next request.
constexpr int kFilesPerBoxInfo = 6;

// The head differs by command; the device options, exit statuses and testing notes after it are
// shared text.
void PrintUsage(const char* head) {
    std::fputs(head, stdout);
    std::fputs(kDeviceOptionsHelp, stdout);
    std::fputs("\n", stdout);
    std::fputs(kExitStatusHelp, stdout);
    std::fputs("\n", stdout);
    std::fputs(kTestingHelp, stdout);
}

const char* CodingText(int coding) {
    switch (coding) {
        case 1: return "MH";
        case 2: return "MR";
        case 3: return "MMR";
        default: return "?";
    }
}

// Each word packs two numbers, high byte first: date 0x0C1F with time 0x0E05 gives "12-31 14:05".
// A zero date gives "-", whatever the time says.
std::string DateText(int date, int time) {
    if (date == 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d", date >> 8, date & 0xFF, time >> 8, time & 0xFF);
    return text;
}

// The numbers of the files in `box`, BOXINFO six at a time.
int BoxFiles(ToolHost& session, int box, std::vector<int>* files, long* pages) {
    // Position in the box, counted from 1, at which the next reply starts: 1, 7, 13 and so on. It
    // is not a file number.
    int first = 1;
    for (;;) {
        CommandResult info{};
        if (const int status = session.Command(QM_CMD_BOXINFO, first, box, 0, 0, &info); status != 0)
            return status;
        // Two layers can fail: a nonzero status from Command is passed on as it is, while a
        // nonzero first word in the reply is the device's own refusal and becomes kExitRefused.
        if (const int word = ResultWord(info, 0); word != 0) {
            session.Error("BOXINFO of box " + std::to_string(box) + ": the device refused: " + DeviceResultText(word));
            return kExitRefused;
        }
        // Both totals are for the whole box and come again with each reply, so pages is
        // overwritten, not added up.
        const int count = ResultWord(info, 4);
        *pages = ResultWord(info, 6);
        int listed = 0;
        for (int i = 0; i < kFilesPerBoxInfo; ++i) {
            const int number = ResultWord(info, 12 + 2 * i);
            // A zero number ends the list early, which leaves listed below six.
            if (number == 0) break;
            files->push_back(number);
            ++listed;
        }
        first += kFilesPerBoxInfo;
        // Stops on a short reply or once the box's count is reached. With 8 files the first reply
        // gives 6, the second starts at 7 and gives 2. With exactly 6 the count ends it without
        // another request.
        if (listed < kFilesPerBoxInfo || static_cast<int>(files->size()) >= count) return kExitOk;
    }
}

}  // namespace

int RunList(const std::vector<std::string>& args) {
    ToolOptions opt;
    std::string problem;
    if (!ParseToolOptions(args, kAcceptResolution, &opt, &problem)) return UsageError("list", problem);
    if (opt.help) {
        PrintUsage(kListUsageHead);
        return kExitOk;
    }
    // Set up before the session opens, so that a signal during the device exchange is caught too.
    CatchSignals();
    ToolHost session("list", false);
    if (const int status = session.Open(opt.device); status != kExitOk) return status;

    // One word per box from byte 0: box 1 at 0, box 20 at 38. The first word is thus a count, not
    // a result word, and is not tested as a refusal.
    CommandResult counts{};
    if (const int status = session.Command(QM_CMD_ALLBOXINFO, 0, 0, 0, 0, &counts); status != 0)
        return status;
    CommandResult names{};
    if (const int status = session.Command(QM_CMD_GETNAME, 0, 0, 0, 0, &names); status != 0)
        return status;

    std::printf("%-4s %-16s %6s %6s\n", "box", "name", "files", "pages");
    int shown = 0;
    for (int box = 1; box <= kBoxes; ++box) {
        // Tested once per box; boxes already printed stay on standard output.
        if (Interrupted()) {
            session.Error("interrupted");
            return SignalExitStatus();
        }
        const int fileCount = ResultWord(counts, 2 * (box - 1));
        const char* slot = reinterpret_cast<const char*>(names.bytes + kNameSlot * (box - 1));
        // The search is bounded by the slot, so a name that fills all 17 bytes without a
        // terminator does not run into the next box's name.
        const std::string name(slot, std::find(slot, slot + kNameSlot, '\0'));
        if (fileCount == 0 && name.empty()) continue;
        std::vector<int> files;
        long pages = 0;
        // An empty box that has a name is still listed, with 0 pages and without a BOXINFO
        // request.
        if (fileCount > 0) {
            if (const int status = BoxFiles(session, box, &files, &pages); status != 0) return status;
        }
        std::printf("%-4d %-16s %6d %6ld\n", box, qm::host::EscapedText(name).c_str(), fileCount, pages);
        ++shown;
        for (int file : files) {
            CommandResult info{};
            if (const int status = session.Command(QM_CMD_FILEINFO, file, box, 0, 0, &info); status != 0)
                return status;
            // A refusal for one file is shown in its line and the listing goes on, with the exit
            // status unaffected; a failed Command above ends the run instead.
            if (const int word = ResultWord(info, 0); word != 0) {
                std::printf("     file %-5d (%s)\n", file, DeviceResultText(word).c_str());
                continue;
            }
            const int dpi = ResolutionDpi(ResultWord(info, 18));
            std::printf("     file %-5d %5ld page(s)  %-3s  %4d dpi  %5d x %-5d  %6ld KB  stored %s\n", file,
                        ResultLong(info, 8), CodingText(ResultWord(info, 16)), dpi, ResultWord(info, 22),
                        ResultWord(info, 24), ResultLong(info, 12),
                        DateText(ResultWord(info, 26), ResultWord(info, 28)).c_str());
        }
    }
    if (shown == 0) std::printf("(no boxes)\n");
    return kExitOk;
}

int RunDelete(const std::vector<std::string>& args) {
    ToolOptions opt;
    std::string problem;
    bool haveBox = false;
    bool haveFile = false;
    // Notes only whether the two options were given; their values are left to ParseToolOptions.
    for (const std::string& arg : args) {
        std::string name;
        std::string value;
        bool attached = false;
        SplitLongOption(arg, &name, &value, &attached);
        haveBox = haveBox || name == "--box";
        haveFile = haveFile || name == "--file";
    }
    if (!ParseToolOptions(args, kAcceptBoxFile, &opt, &problem)) return UsageError("delete", problem);
    if (opt.help) {
        PrintUsage(kDeleteUsageHead);
        return kExitOk;
    }
    // Tested after --help, which needs neither option, and before the session opens, so an
    // incomplete command never reaches the device.
    if (!haveBox || !haveFile) return UsageError("delete", "--box and --file are required");
    CatchSignals();
    ToolHost session("delete", false);
    if (const int status = session.Open(opt.device); status != kExitOk) return status;
    CommandResult result{};
    // The file number goes before the box number, as in FILEINFO. Swapped, the request would name
    // a different file.
    if (const int status = session.Command(QM_CMD_DEL, opt.file, opt.box, 0, 0, &result); status != 0)
        return status;
    if (const int word = ResultWord(result, 0); word != 0) {
        session.Error("DEL of box " + std::to_string(opt.box) + ", file " + std::to_string(opt.file) +
                      ": the device refused: " + DeviceResultText(word));
        return kExitRefused;
    }
    // Reached only when the exchange succeeded and the device's result word was 0.
    std::printf("deleted box %d, file %d\n", opt.box, opt.file);
    return kExitOk;
}

}  // namespace qmtool
