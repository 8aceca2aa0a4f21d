// quelmorn decode: decodes a fax-coded page file through the library's decoder
// front end, as a received page is decoded, and writes the result as a PBM
// image or as the decoded page file itself.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "decode/decode.h"
#include "decode/decoders.h"
#include "pipeline/bmp_writer.h"
#include "quelmorn/platform.h"
#include "image_writers.h"
#include "options.h"
#include "output_file.h"
#include "base/page_info.h"
#include "system.h"
#include "tool_util.h"

namespace qmtool {

const char* const kDecodeUsage =
    "usage: quelmorn decode --coding mh|mr|mmr --width PIXELS [--height LINES]\n"
    "                       [--resolution DPI] [--overwrite] INPUT OUTPUT\n"
    "\n"
    "Decodes the fax-coded page in INPUT and writes it to OUTPUT.\n"
    "\n"
    "  --coding mh|mr|mmr  ITU-T T.4 one-dimensional (mh), T.4 two-dimensional (mr)\n"
    "                      or T.6 (mmr) coding, least significant bit first\n"
    "  --width PIXELS      pixels per line (1 to 16777216); T.6 decoding needs it to\n"
    "                      end lines, and it sets the row length of a PBM\n"
    "  --height LINES      rows of a PBM (default: the whole rows decoded); missing\n"
    "                      rows are white\n"
    "  --resolution DPI    200, 300, 400 or 600 (default 200), kept in the page record\n"
    "  --overwrite         replace an existing OUTPUT (else it is refused)\n"
    "  --help              this text\n"
    "Options take their values as --name VALUE or --name=VALUE.\n"
    "\n"
    "OUTPUT ending in .pbm gets a PBM (P4) image, one row per --width pixels, black\n"
    "as 1, top row first; .bmp gets the library's BMP exactly as a host receives it\n"
    "(1 bit per pixel, rows padded to 32 bits, top row first in the file, a 1 bit\n"
    "shown white by its palette); any other name gets the decoded page file: the pixels as one bit stream, 8 a byte, leftmost in the most\n"
    "significant bit, 1 black, lines not padded, an incomplete last byte dropped.\n"
    "INPUT is never changed: the decoder works on a copy in the temporary directory.\n"
    "INPUT must be a regular file of at most 64 MiB (the library's bound for a\n"
    "page file). OUTPUT is written under a temporary name beside it and renamed\n"
    "into place when complete.\n"
    "\n"
    "Exit status: 0 decoded (a partial page is reported by a warning on standard\n"
    "error), 1 a file cannot be read or written, 2 usage error.\n";

namespace {

// The library's bound for a page file: a larger INPUT is refused.
constexpr std::uint64_t kMaxInputBytes = 64ull << 20;

struct DecodeOptions {
    int nCompress = 0;
    int nWidth = 0;
    int nHeight = -1;  // -1: as decoded
    int nResolution = 0;
    bool overwrite = false;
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

// Parses the arguments; returns -1 when decoding should go on, else the exit status.
int ParseArgs(const std::vector<std::string>& args, DecodeOptions* opt) {
    std::vector<std::string> positional;
    bool haveWidth = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg;
        std::string value;
        bool attached = false;
        SplitLongOption(args[i], &arg, &value, &attached);
        if (arg == "--help" || arg == "-h") {
            std::fputs(kDecodeUsage, stdout);
            return kExitOk;
        }
        if (arg == "--overwrite") {
            if (attached) return UsageError("--overwrite takes no value");
            opt->overwrite = true;
            continue;
        }
        if (arg == "--coding" || arg == "--width" || arg == "--height" || arg == "--resolution") {
            if (!attached) {
                if (i + 1 >= args.size()) return UsageError(arg + " needs a value");
                value = args[++i];
            }
            long number = 0;
            if (arg == "--coding") {
                if (value == "mh") opt->nCompress = qm::kCompressMH;
                else if (value == "mr") opt->nCompress = qm::kCompressMR;
                else if (value == "mmr") opt->nCompress = qm::kCompressMMR;
                else return UsageError("--coding must be mh, mr or mmr, not '" + value + "'");
            } else if (arg == "--width") {
                if (!ParseNumber(value, 1, qm::kMaxLinePixels, &number))
                    return UsageError("--width must be a whole number from 1 to 16777216");
                opt->nWidth = static_cast<int>(number);
                haveWidth = true;
            } else if (arg == "--height") {
                if (!ParseNumber(value, 0, 1000000, &number))
                    return UsageError("--height must be a whole number from 0 to 1000000");
                opt->nHeight = static_cast<int>(number);
            } else {
                opt->nResolution = ResolutionCode(value);
                if (opt->nResolution < 0) return UsageError("--resolution must be 200, 300, 400 or 600 (dpi), not '" + value + "'");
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

// Rows of `width` pixels cut from a continuous bit stream read from `in`, each
// padded to whole bytes (the body of a P4 PBM); past the stream's end rows are
// white. Memory: one row and a read block.
class StreamRows final : public RowSource {
public:
    StreamRows(std::FILE* in, int width, int height) : in_(in), width_(width), height_(height) {}
    int Width() const override { return width_; }
    int Height() const override { return height_; }
    int Resolution() const override { return -1; }
    bool NextRow(std::uint8_t* row) override {
        if (next_ >= height_) return false;
        const std::size_t rowBytes = RowBytes();
        std::memset(row, 0, rowBytes);
        const std::uint64_t start = static_cast<std::uint64_t>(next_) * static_cast<std::uint64_t>(width_);
        const std::uint64_t end = start + static_cast<std::uint64_t>(width_);
        Fill((end + 7) / 8);
        for (std::uint64_t bit = start; bit < end; ++bit) {
            const std::uint64_t byte = bit / 8;
            if (byte < first_ || byte - first_ >= held_.size()) break;
            if (held_[byte - first_] & (0x80u >> (bit % 8))) {
                const std::uint64_t x = bit - start;
                row[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
            }
        }
        // Keep only the bytes the next row starts in.
        const std::uint64_t keepFrom = end / 8;
        if (keepFrom > first_) {
            const std::uint64_t drop = std::min<std::uint64_t>(keepFrom - first_, held_.size());
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(drop));
            first_ += drop;
        }
        ++next_;
        return true;
    }

private:
    // Reads until the bytes before `upTo` are held (or the stream ends).
    void Fill(std::uint64_t upTo) {
        std::uint8_t block[65536];
        while (!ended_ && first_ + held_.size() < upTo) {
            const std::size_t got = std::fread(block, 1, sizeof block, in_);
            if (got == 0) {
                ended_ = true;
                break;
            }
            held_.insert(held_.end(), block, block + got);
        }
    }

    std::FILE* in_;
    int width_;
    int height_;
    int next_ = 0;
    std::vector<std::uint8_t> held_;
    std::uint64_t first_ = 0;  // stream offset of held_[0]
    bool ended_ = false;
};

// Opens INPUT for reading if it is a regular file within the bound; else
// nullptr with `problem` set.
std::FILE* OpenInput(const std::string& path, std::string* problem) {
    std::FILE* in = OpenRegularFile(path, problem);
    if (in == nullptr) {
        *problem = "cannot read INPUT: " + *problem;
        return nullptr;
    }
    const std::uint64_t size = FileSize(in);
    if (size > kMaxInputBytes) {
        std::fclose(in);
        *problem = "INPUT '" + path + "' is larger than 64 MiB (" + std::to_string(size) + " bytes)";
        return nullptr;
    }
    return in;
}

// Copies INPUT into a fresh file in the temporary directory; "" on failure.
std::string CopyToTemp(std::FILE* in, std::string* problem) {
    char dir[MAX_PATH] = "";
    char name[MAX_PATH] = "";
    const DWORD length = qm::win32::GetTempPathA(MAX_PATH, dir);
    if (length == 0 || length >= MAX_PATH ||
        qm::win32::GetTempFileNameA(dir, "IMD", 0, name) == 0) {
        *problem = "cannot make a file in the temporary directory '" + std::string(dir) + "'";
        return "";
    }
    std::FILE* out = qm::platform::OpenStream(name, qm::platform::OpenMode::WriteTruncate);
    errno = 0;
    bool ok = out != nullptr && CopyStream(in, out);
    const int error = errno;
    if (out != nullptr && std::fclose(out) != 0) ok = false;
    if (!ok) {
        qm::win32::DeleteFileA(name);
        *problem = "cannot write a copy of INPUT to '" + std::string(name) + "'" +
                   (error != 0 ? ": " + SystemReason(error) : std::string());
        return "";
    }
    return name;
}

// Writes OUTPUT from the decoded page file (or the BMP made of it).
bool WriteOutput(const DecodeOptions& opt, const std::string& from, int rows, bool toPbm, std::string* problem) {
    std::FILE* in = qm::platform::OpenStream(from.c_str(), qm::platform::OpenMode::Read);
    if (in == nullptr) {
        *problem = "cannot read the decoded page back";
        return false;
    }
    OutputFile out;
    std::string why;
    bool ok = out.Create(opt.output, &why);
    if (!ok) *problem = "cannot write OUTPUT: " + why;
    if (ok) {
        errno = 0;
        if (toPbm) {
            StreamRows page(in, opt.nWidth, rows);
            ok = WritePbm(page, out.Stream());
        } else {
            ok = CopyStream(in, out.Stream());
        }
        if (!ok) {
            out.NoteFailure();
            *problem = out.Failure("cannot write OUTPUT");
        }
        ok = ok && out.Publish(opt.overwrite, problem);
    }
    std::fclose(in);
    return ok;
}

}  // namespace

int RunDecode(const std::vector<std::string>& args) {
    DecodeOptions opt;
    const int parsed = ParseArgs(args, &opt);
    if (parsed >= 0) return parsed;
    CatchSignals();

    const bool toPbm = EndsWithNoCase(opt.output, ".pbm");
    const bool toBmp = EndsWithNoCase(opt.output, ".bmp");
    if (!opt.overwrite && NameTaken(opt.output)) {
        return FileError("OUTPUT '" + opt.output + "' exists (--overwrite replaces it)");
    }

    std::string problem;
    std::FILE* in = OpenInput(opt.input, &problem);
    if (in == nullptr) return FileError(problem);
    const std::uint64_t inputSize = FileSize(in);

    // The library's temporary files go to a folder of this run's own.
    const std::string workDir = MakeWorkDir(&problem);
    if (workDir.empty()) {
        std::fclose(in);
        return FileError(problem);
    }
    qm::platform::SetTempDirectory(workDir);
    struct WorkDir {
        ~WorkDir() {
            qm::platform::SetTempDirectory("");
            RemoveWorkDir();
        }
    } workDirGoes;

    const std::string copy = CopyToTemp(in, &problem);
    std::fclose(in);
    if (copy.empty()) return FileError(problem);

    qm::PageInfo page;
    page.nCompress = opt.nCompress;
    page.nWidth = opt.nWidth;
    page.nHeight = opt.nHeight < 0 ? 0 : opt.nHeight;
    page.nResolution = opt.nResolution;
    page.nDataSize = static_cast<int>(inputSize);

    std::vector<char> copyPath(copy.begin(), copy.end());
    copyPath.push_back('\0');
    char* path = copyPath.data();
    qm::CDecode decode(opt.nCompress, &page);
    decode.Decompress(&path);  // deletes the copy
    const qm::DecodeOutcome outcome = qm::LastDecodeOutcome();
    if (path == nullptr) return FileError("out of memory");
    const std::string decodedPath = path;
    std::free(path);

    std::uint64_t decodedBytes = 0;
    bool haveDecoded = false;
    if (!decodedPath.empty()) {
        if (std::FILE* decoded = qm::platform::OpenStream(decodedPath.c_str(), qm::platform::OpenMode::Read)) {
            decodedBytes = FileSize(decoded);
            haveDecoded = true;
            std::fclose(decoded);
        }
    }
    const std::uint64_t wholeRows = decodedBytes * 8 / static_cast<std::uint64_t>(opt.nWidth);
    const int rows = opt.nHeight >= 0 ? opt.nHeight : static_cast<int>(wholeRows);
    bool haveBmp = false;
    if (toBmp && haveDecoded) {
        // The BMP writer replaces the decoded page file under the same path.
        page.nHeight = rows;
        haveBmp = qm::WriteBmpFile(decodedPath.c_str(), &page, 1) >= 0;
    }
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
    if (toPbm && opt.nHeight >= 0 && wholeRows < static_cast<std::uint64_t>(opt.nHeight)) {
        std::fprintf(stderr, "quelmorn decode: warning: only %llu of %d rows were decoded; the rest is white\n",
                     static_cast<unsigned long long>(wholeRows), opt.nHeight);
    }
    if (!WriteOutput(opt, decodedPath, rows, toPbm, &problem)) return FileError(problem);

    switch (outcome) {
        case qm::DecodeOutcome::kEndOfPage:
            break;
        case qm::DecodeOutcome::kEndOfInput:
            std::fprintf(stderr, "quelmorn decode: warning: the end-of-page mark is missing; the page may be incomplete (%llu rows)\n",
                         static_cast<unsigned long long>(wholeRows));
            break;
        default:
            std::fprintf(stderr, "quelmorn decode: warning: decoding stopped early: %s (%llu rows)\n",
                         qm::DecodeOutcomeText(outcome), static_cast<unsigned long long>(wholeRows));
            break;
    }
    return kExitOk;
}

}  // namespace qmtool
