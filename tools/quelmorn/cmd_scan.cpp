// quelmorn scan and quelmorn preview: take a stored file (FILESTART) or one
// page of it (PAGESTART) from the scanner and write the pages as images.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "tool_host.h"
#include "options.h"
#include "page_output.h"
#include "system.h"

namespace qmtool {

const char* const kExitStatusHelp =
    "Exit status:\n"
    "  0   done\n"
    "  1   a file cannot be read or written (pages given to --emulate, output)\n"
    "  2   usage error\n"
    "  3   device not found: the device file does not open\n"
    "  4   the device does not answer (no IEEE 1284 device ID)\n"
    "  5   the port time-outs cannot be read or set\n"
    "  6   the device did not reply to a command within about 10 s\n"
    "  7   the device is not ready or a write to it failed\n"
    "  8   the write was refused: the printer on LPT1: is busy\n"
    "  9   no data from the device for 20 s during a transfer; the pages\n"
    "      received before are kept\n"
    "  10  the device refused the command (no such box, file or page, busy) or\n"
    "      ended the transfer early; pages received before are kept\n"
    "  11  a page arrived but could not be decoded (the other pages are written)\n"
    "  130 interrupted by Ctrl-C: the transfer was cancelled (CANCEL sent),\n"
    "      pages received before are kept, no temporary file is left\n"
    "Lost image data (packets missing from a page) is a warning: the page is\n"
    "written as it arrived.\n";

namespace {

const char* const kScanUsageHead =
    "usage: quelmorn scan [--emulate [PAGE ...] | --device PATH] [--box N --file N]\n"
    "                     [--coding mh|mr|mmr] [--resolution 0-3]\n"
    "                     [--format png|tiff|pbm|bmp] [--quiet] --out DIR\n"
    "\n"
    "Takes one stored file from the scanner (FILESTART) and writes its pages\n"
    "into DIR as page-001.png, page-002.png, ... (numbered in page order),\n"
    "printing each path on standard output as the page is written.\n"
    "\n"
    "  --box N, --file N   the stored file to take (default box 1, file 1)\n"
    "  --coding mh|mr|mmr  the coding asked of the device (default: the file's\n"
    "                      own); with --emulate PAGE ... also the coding the\n"
    "                      pages are stored in (default mmr)\n"
    "  --resolution 0-3    200, 300, 400 or 600 dpi: the resolution the pages given\n"
    "                      to --emulate are stored with (default 0)\n"
    "  --format FORMAT     png (default) and tiff show each page as on paper:\n"
    "                      black on white, top up, the page's own width; tiff is\n"
    "                      one multi-page file DIR/pages.tiff coded with T.6.\n"
    "                      pbm is P4 with the page's width and lines, black as 1,\n"
    "                      top row first. bmp is the library's BMP exactly as\n"
    "                      delivered (rows padded to 32 bits, top row first in the\n"
    "                      file, 1 bits shown white by its palette: viewers show\n"
    "                      it inverted and upside down)\n"
    "  --out DIR           the output directory (made if missing; files of the\n"
    "                      same names are replaced)\n"
    "  --quiet             no progress bar (it is drawn on standard error only\n"
    "                      when that is a terminal)\n"
    "  --help              this text\n"
    "\n"
    "The page width comes from the file information (its first page); a page\n"
    "whose BMP does not fit that width keeps the BMP's padded width (a warning).\n"
    "\n";

const char* const kPreviewUsageHead =
    "usage: quelmorn preview [--emulate [PAGE ...] | --device PATH] [--box N --file N]\n"
    "                        [--page N] [--coding mh|mr|mmr] [--resolution 0-3]\n"
    "                        [--format png|tiff|pbm|bmp] [--quiet] --out DIR\n"
    "\n"
    "Takes one page of a stored file from the scanner (PAGESTART) and writes it\n"
    "into DIR as page-NNN.png (NNN the page number), printing its path.\n"
    "\n"
    "  --page N            the page (default 1)\n"
    "  other options       as for quelmorn scan\n"
    "\n";

void PrintUsage(const char* head) {
    std::fputs(head, stdout);
    std::fputs(kDeviceOptionsHelp, stdout);
    std::fputs("\n", stdout);
    std::fputs(kExitStatusHelp, stdout);
    std::fputs("\n", stdout);
    std::fputs(kTestingHelp, stdout);
}

int UsageError(const char* command, const std::string& problem) {
    std::fprintf(stderr, "quelmorn %s: %s (see quelmorn %s --help)\n", command, problem.c_str(), command);
    return kExitUsage;
}

// The transfer of scan (FILESTART) or preview (PAGESTART).
int Transfer(const char* command, const std::vector<std::string>& args, bool preview) {
    ToolOptions opt;
    std::string problem;
    const unsigned accept = kAcceptBoxFile | kAcceptCoding | kAcceptResolution | kAcceptOutput |
                            (preview ? kAcceptPage : 0u);
    if (!ParseToolOptions(args, accept, &opt, &problem)) return UsageError(command, problem);
    if (opt.help) {
        PrintUsage(preview ? kPreviewUsageHead : kScanUsageHead);
        return kExitOk;
    }
    CatchInterrupt();
    ToolHost host(command, !opt.quiet && IsTerminal(2));
    if (const int status = host.Open(opt.device); status != kExitOk) return status;
    qm::host::Session& session = host.Session();

    CommandResult info{};
    const int status = preview
        ? host.Command(QM_CMD_PAGESTART, opt.file, opt.box, opt.page, opt.coding, &info)
        : host.Command(QM_CMD_FILESTART, opt.file, opt.box, opt.coding, 0, &info);
    if (status != kExitOk) return status;
    const qm::host::FileInfo file = qm::host::ReadFileInfo(info);
    if (file.result != 0) {
        host.Error(std::string(preview ? "PAGESTART" : "FILESTART") + " of box " + std::to_string(opt.box) +
                   ", file " + std::to_string(opt.file) +
                   (preview ? ", page " + std::to_string(opt.page) : std::string()) +
                   ": the device refused: " + qm::host::DeviceResultText(file.result));
        return kExitRefused;
    }
    const int total = static_cast<int>(file.pages);
    PageOutput output(opt.outDir, opt.format, file.width, PageDigits(preview ? opt.page : total));
    if (!output.Prepare(&problem)) {
        host.Error(problem);
        host.Close();
        return kExitFileError;
    }
    // Writes one page; false (after the error line) when its output failed.
    auto write = [&](const qm::host::Page& page) {
        if (!page.Decoded()) return true;
        host.Bar().Clear();  // the page's path goes to standard output
        std::string why;
        try {
            if (output.Write(page.Number(), page.BmpPath(), [&](const std::string& w) { host.Warning(w); }, &why))
                return true;
        } catch (const std::exception& e) {
            why = "page " + std::to_string(page.Number()) + ": " + e.what();
        }
        host.Error(why);
        return false;
    };
    int result = kExitOk;
    try {
        if (preview) {
            const qm::host::Page page = session.TakePreview(opt.box, opt.file, opt.page);
            if (!page.Decoded()) {
                host.Error("page " + std::to_string(opt.page) + " arrived but could not be decoded");
                result = kExitPageFailed;
            } else if (!write(page)) {
                result = kExitFileError;
            }
        } else {
            session.BeginTransfer(total, opt.box, opt.file);
            host.Bar().SetTotal(total);
            while (const std::optional<qm::host::Page> page = session.NextPage()) {
                if (!write(*page)) {
                    session.AbortTransfer();
                    result = kExitFileError;
                    break;
                }
            }
            if (result == kExitOk && session.UndecodedPages() > 0) result = kExitPageFailed;
        }
    } catch (const qm::host::Error& e) {
        result = host.Fail(e, !preview);
    }
    host.Close();
    if (!output.Finish(&problem)) {
        host.Error(problem);
        if (result == kExitOk) result = kExitFileError;
    }
    if (result == kExitOk && session.LostPacketReports() > 0) {
        host.Warning(std::to_string(session.LostPacketReports()) +
                     " gap(s) in the image data; the pages were written as they arrived");
    }
    return result;
}

}  // namespace

int RunScan(const std::vector<std::string>& args) { return Transfer("scan", args, false); }

int RunPreview(const std::vector<std::string>& args) { return Transfer("preview", args, true); }

}  // namespace qmtool
