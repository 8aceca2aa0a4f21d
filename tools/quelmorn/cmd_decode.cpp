// quelmorn decode: decodes a fax-coded page file through the library's decoder
// front end, as a received page is decoded, and writes the result as a PBM
// image or as the decoded page file itself.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "decode/decode.h"
#include "decode/decoders.h"
#include "exports/globals.h"
#include "pipeline/bmp_writer.h"
#include "quelmorn/platform.h"
#include "stream/page_info.h"
#include "tool_util.h"

namespace qmtool {

const char* const kDecodeUsage =
    "usage: quelmorn decode --coding mh|mr|mmr --width PIXELS [--height LINES]\n"
    "                       [--resolution 0-3] INPUT OUTPUT\n"
    "\n"
    "Decodes the fax-coded page in INPUT and writes it to OUTPUT.\n"
    "\n"
    "  --coding mh|mr|mmr  ITU-T T.4 one-dimensional (mh), T.4 two-dimensional (mr)\n"
    "                      or T.6 (mmr) coding, least significant bit first\n"
    "  --width PIXELS      pixels per line (1 to 16777216); T.6 decoding needs it to\n"
    "                      end lines, and it sets the row length of a PBM\n"
    "  --height LINES      rows of a PBM (default: the whole rows decoded); missing\n"
    "                      rows are white\n"
    "  --resolution 0-3    200, 300, 400 or 600 dpi (default 0), kept in the page record\n"
    "  --help              this text\n"
    "\n"
    "OUTPUT ending in .pbm gets a PBM (P4) image, one row per --width pixels, black\n"
    "as 1, top row first; .bmp gets the library's BMP exactly as a host receives it\n"
    "(1 bit per pixel, rows padded to 32 bits, top row first in the file, a 1 bit\n"
    "shown white by its palette); any other name gets the decoded page file: the pixels as one bit stream, 8 a byte, leftmost in the most\n"
    "significant bit, 1 black, lines not padded, an incomplete last byte dropped.\n"
    "INPUT is never changed: the decoder works on a copy in the temporary directory.\n"
    "\n"
    "Exit status: 0 decoded (a partial page is reported by a warning on standard\n"
    "error), 1 a file cannot be read or written, 2 usage error.\n";

namespace {

struct DecodeOptions {
    int nCompress = 0;
    int nWidth = 0;
    int nHeight = -1;  // -1: as decoded
    int nResolution = 0;
    std::string input;
    std::string output;
};

int UsageError(const std::string& message) {
    std::fprintf(stderr, "quelmorn decode: %s (see quelmorn decode --help)\n", message.c_str());
    return kExitUsage;
}

int FileError(const std::string& message) {
    std::fprintf(stderr, "quelmorn decode: %s\n", message.c_str());
    return kExitFileError;
}

// A whole number in [low, high]; false when the text is anything else.
bool ParseNumber(const std::string& text, long low, long high, int* out) {
    if (text.empty() || text.size() > 12) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < low || value > high) return false;
    *out = static_cast<int>(value);
    return true;
}

// Parses the arguments; returns -1 when decoding should go on, else the exit status.
int ParseArgs(const std::vector<std::string>& args, DecodeOptions* opt) {
    std::vector<std::string> positional;
    bool haveWidth = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kDecodeUsage, stdout);
            return kExitOk;
        }
        if (arg == "--coding" || arg == "--width" || arg == "--height" || arg == "--resolution") {
            if (i + 1 >= args.size()) return UsageError(arg + " needs a value");
            const std::string& value = args[++i];
            if (arg == "--coding") {
                if (value == "mh") opt->nCompress = qm::kCompressMH;
                else if (value == "mr") opt->nCompress = qm::kCompressMR;
                else if (value == "mmr") opt->nCompress = qm::kCompressMMR;
                else return UsageError("--coding must be mh, mr or mmr, not '" + value + "'");
            } else if (arg == "--width") {
                if (!ParseNumber(value, 1, qm::kMaxLinePixels, &opt->nWidth))
                    return UsageError("--width must be a whole number from 1 to 16777216");
                haveWidth = true;
            } else if (arg == "--height") {
                if (!ParseNumber(value, 0, 1000000, &opt->nHeight))
                    return UsageError("--height must be a whole number from 0 to 1000000");
            } else if (!ParseNumber(value, 0, 3, &opt->nResolution)) {
                return UsageError("--resolution must be 0, 1, 2 or 3");
            }
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') return UsageError("unknown option '" + arg + "'");
        positional.push_back(arg);
    }
    if (opt->nCompress == 0) return UsageError("--coding is required");
    if (!haveWidth) return UsageError("--width is required");
    if (positional.size() != 2) return UsageError("expected INPUT and OUTPUT");
    opt->input = positional[0];
    opt->output = positional[1];
    if (opt->input == opt->output) return UsageError("INPUT and OUTPUT must differ");
    return -1;
}

// Rows of `width` pixels taken from the continuous bit stream, each padded to
// whole bytes: the body of a P4 PBM.
Bytes PbmBody(const Bytes& bits, int width, int rows) {
    const std::size_t rowBytes = (static_cast<std::size_t>(width) + 7) / 8;
    Bytes out(rowBytes * static_cast<std::size_t>(rows), 0);
    const std::size_t totalBits = bits.size() * 8;
    for (int y = 0; y < rows; ++y) {
        const std::size_t start = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        std::uint8_t* row = out.data() + rowBytes * static_cast<std::size_t>(y);
        if (start % 8 == 0 && start + static_cast<std::size_t>(width) <= totalBits) {
            std::memcpy(row, bits.data() + start / 8, rowBytes);
            if (width % 8 != 0) row[rowBytes - 1] &= static_cast<std::uint8_t>(0xFF << (8 - width % 8));
            continue;
        }
        for (int x = 0; x < width; ++x) {
            const std::size_t bit = start + static_cast<std::size_t>(x);
            if (bit >= totalBits) break;
            if (bits[bit / 8] & (0x80u >> (bit % 8))) row[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
        }
    }
    return out;
}

// Copies INPUT into a fresh file in the temporary directory; "" on failure.
std::string CopyToTemp(const Bytes& coded) {
    char dir[MAX_PATH] = "";
    char name[MAX_PATH] = "";
    const DWORD length = GetTempPathA(MAX_PATH, dir);
    if (length == 0 || length >= MAX_PATH || GetTempFileNameA(dir, "IMD", 0, name) == 0) return "";
    if (!WriteWholeFile(name, coded)) {
        DeleteFileA(name);
        return "";
    }
    return name;
}

}  // namespace

int RunDecode(const std::vector<std::string>& args) {
    DecodeOptions opt;
    const int parsed = ParseArgs(args, &opt);
    if (parsed >= 0) return parsed;

    const bool toPbm = EndsWithNoCase(opt.output, ".pbm");
    const bool toBmp = EndsWithNoCase(opt.output, ".bmp");

    Bytes coded;
    if (!ReadWholeFile(opt.input, &coded)) return FileError("cannot read INPUT '" + opt.input + "'");

    const std::string copy = CopyToTemp(coded);
    if (copy.empty()) return FileError("cannot write a copy of INPUT to the temporary directory");

    qm::PageInfo page;
    page.nCompress = opt.nCompress;
    page.nWidth = opt.nWidth;
    page.nHeight = opt.nHeight < 0 ? 0 : opt.nHeight;
    page.nResolution = opt.nResolution;
    page.nDataSize = static_cast<int>(coded.size() > 0x7FFFFFFF ? 0x7FFFFFFF : coded.size());

    std::vector<char> copyPath(copy.begin(), copy.end());
    copyPath.push_back('\0');
    char* path = copyPath.data();
    qm::g_pCurPage = &page;
    qm::CDecode decode(opt.nCompress);
    decode.Decompress(&path);  // deletes the copy
    qm::g_pCurPage = nullptr;
    const qm::DecodeOutcome outcome = qm::LastDecodeOutcome();
    if (path == nullptr) return FileError("out of memory");
    const std::string decodedPath = path;
    std::free(path);

    Bytes decoded;
    const bool haveDecoded = !decodedPath.empty() && ReadWholeFile(decodedPath, &decoded);
    const std::size_t wholeRows = decoded.size() * 8 / static_cast<std::size_t>(opt.nWidth);
    Bytes bmp;
    bool haveBmp = false;
    if (toBmp && haveDecoded) {
        // The BMP writer replaces the decoded page file under the same path.
        page.nHeight = opt.nHeight >= 0 ? opt.nHeight : static_cast<int>(wholeRows);
        qm::g_pCurPage = &page;
        qm::g_nOpenMode = 1;
        haveBmp = qm::WriteBmpFile(decodedPath.c_str()) >= 0 && ReadWholeFile(decodedPath, &bmp);
        qm::g_pCurPage = nullptr;
    }
    if (!decodedPath.empty()) DeleteFileA(decodedPath.c_str());
    switch (outcome) {
        case qm::DecodeOutcome::kInputOpenFailed:
        case qm::DecodeOutcome::kReadFailed:
            return FileError("cannot read the copy of INPUT");
        case qm::DecodeOutcome::kOutputOpenFailed:
        case qm::DecodeOutcome::kWriteFailed:
            return FileError("cannot write the decoded page to the temporary directory");
        default:
            break;
    }
    if (!haveDecoded) return FileError("cannot read the decoded page back");
    if (toBmp && !haveBmp) return FileError("cannot make the BMP in the temporary directory");

    Bytes result;
    if (toBmp) {
        result = bmp;
    } else if (toPbm) {
        const int rows = opt.nHeight >= 0 ? opt.nHeight : static_cast<int>(wholeRows);
        if (opt.nHeight >= 0 && wholeRows < static_cast<std::size_t>(opt.nHeight))
            std::fprintf(stderr, "quelmorn decode: warning: only %zu of %d rows were decoded; the rest is white\n",
                         wholeRows, opt.nHeight);
        const std::string header = "P4\n" + std::to_string(opt.nWidth) + " " + std::to_string(rows) + "\n";
        result.assign(header.begin(), header.end());
        const Bytes body = PbmBody(decoded, opt.nWidth, rows);
        result.insert(result.end(), body.begin(), body.end());
    } else {
        result = decoded;
    }
    if (!WriteWholeFile(opt.output, result)) return FileError("cannot write OUTPUT '" + opt.output + "'");

    switch (outcome) {
        case qm::DecodeOutcome::kEndOfPage:
            break;
        case qm::DecodeOutcome::kEndOfInput:
            std::fprintf(stderr, "quelmorn decode: warning: the end-of-page mark is missing; the page may be incomplete (%zu rows)\n",
                         wholeRows);
            break;
        default:
            std::fprintf(stderr, "quelmorn decode: warning: decoding stopped early: %s (%zu rows)\n",
                         qm::DecodeOutcomeText(outcome), wholeRows);
            break;
    }
    return kExitOk;
}

}  // namespace qmtool
