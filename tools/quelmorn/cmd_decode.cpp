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
    "                       [--resolution DPI] [--overwrite] [--sync] INPUT OUTPUT\n"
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
    "  --sync              make OUTPUT durable before it takes its name: its bytes\n"
    "                      are flushed to the disk (fsync) first\n"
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
    "into place when complete, so no program ever sees a part of it. Without\n"
    "--sync the system writes OUTPUT to the disk in its own time, as cp does: a\n"
    "system crash in the seconds after may leave OUTPUT empty or as it was, and\n"
    "decoding INPUT again makes it.\n"
    "\n"
    "Exit status: 0 decoded (a partial page is reported by a warning on standard\n"
    "error), 1 a file cannot be read or written, 2 usage error, 128 + N ended by\n"
    "the signal N (SIGINT, SIGTERM, SIGHUP) before OUTPUT was put in place.\n";

namespace {

// The library's bound for a page file: a larger INPUT is refused.
constexpr std::uint64_t kMaxInputBytes = 64ull << 20;

struct DecodeOptions {
    int nCompress = 0;
    int nWidth = 0;
    int nHeight = -1;  // -1: as decoded
    int nResolution = 0;
    bool overwrite = false;
    bool sync = false;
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

// A signal ends the run at its next step; what the run made goes with it.
int InterruptedExit() {
    std::fprintf(stderr, "quelmorn decode: interrupted; OUTPUT was not written\n");
    return SignalExitStatus();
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
        if (arg == "--overwrite" || arg == "--sync") {
            if (attached) return UsageError(arg + " takes no value");
            (arg == "--sync" ? opt->sync : opt->overwrite) = true;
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
        // The row's bits as far as the stream holds them, shifted to the row's
        // start a byte at a time; the bits past them stay white.
        const std::uint64_t heldEnd = (first_ + held_.size()) * 8;
        if (start / 8 >= first_ && heldEnd > start) {
            const std::uint64_t bits = std::min(end, heldEnd) - start;
            const std::uint8_t* src = held_.data() + (start / 8 - first_);
            const std::size_t bytes = static_cast<std::size_t>((bits + 7) / 8);
            const std::size_t heldBytes = static_cast<std::size_t>(first_ + held_.size() - start / 8);
            const int shift = static_cast<int>(start % 8);
            if (shift == 0) {
                std::memcpy(row, src, bytes);
            } else {
                for (std::size_t i = 0; i < bytes; ++i) {
                    const unsigned next = i + 1 < heldBytes ? src[i + 1] : 0u;
                    row[i] = static_cast<std::uint8_t>((src[i] << shift) | (next >> (8 - shift)));
                }
            }
            if (bits % 8 != 0) row[bytes - 1] &= static_cast<std::uint8_t>(0xFF00u >> (bits % 8));
        }
        // Keep only the bytes from the one the next row starts in; the bytes
        // before it are dropped once they are many (not at every row).
        const std::uint64_t keepFrom = end / 8;
        if (keepFrom > first_ && keepFrom - first_ >= (std::uint64_t{1} << 16)) {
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

// The body of a PBM whose rows start on byte boundaries (a width that is a
// multiple of 8): the decoded page file's first `rows` rows as they are, then
// white rows for those it lacks. Copied in the kernel where it can.
bool CopyPbmBody(std::FILE* decoded, std::uint64_t decodedBytes, std::uint64_t bodyBytes, std::FILE* out) {
    if (std::fflush(out) != 0) return false;
    const std::uint64_t fromPage = std::min(decodedBytes, bodyBytes);
    const std::int64_t copied = CopyFileBytes(::fileno(decoded), ::fileno(out), fromPage);
    if (copied != static_cast<std::int64_t>(fromPage)) {
        if (copied >= 0) errno = EIO;  // the decoded page file ended early
        return false;
    }
    std::uint64_t white = bodyBytes - fromPage;
    if (white == 0) return true;
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(white, 1 << 16)), 0);
    while (white > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(white, zeros.size()));
        if (std::fwrite(zeros.data(), 1, n, out) != n) return false;
        white -= n;
    }
    return std::fflush(out) == 0;
}

// Writes OUTPUT from the decoded page file (or the BMP made of it), open in
// `decoded` and not read from yet.
bool WriteOutput(const DecodeOptions& opt, std::FILE* decoded, std::uint64_t decodedBytes, int rows, bool toPbm,
                 std::string* problem) {
    OutputFile out;
    std::string why;
    if (!out.Create(opt.output, &why)) {
        *problem = "cannot write OUTPUT: " + why;
        return false;
    }
    errno = 0;
    bool ok = false;
    if (!toPbm) {
        ok = CopyStream(decoded, out.Stream());
    } else if (opt.nWidth % 8 == 0) {
        const std::uint64_t body = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(opt.nWidth / 8);
        ok = WritePbmHeader(out.Stream(), opt.nWidth, rows) && CopyPbmBody(decoded, decodedBytes, body, out.Stream());
    } else {
        StreamRows page(decoded, opt.nWidth, rows);
        ok = WritePbm(page, out.Stream());
    }
    if (!ok) {
        out.NoteFailure();
        *problem = out.Failure("cannot write OUTPUT");
        return false;
    }
    if (Interrupted()) return false;
    return out.Publish(opt.overwrite, opt.sync ? OutputFile::Sync::kDurable : OutputFile::Sync::kNone, problem);
}

}  // namespace

int RunDecode(const std::vector<std::string>& args) {
    DecodeOptions opt;
    const int parsed = ParseArgs(args, &opt);
    if (parsed >= 0) return parsed;
    // Every step is short (INPUT is bounded): a signal is answered between
    // them, and the work folder and a temporary OUTPUT are removed as at
    // any other early end.
    CatchSignalsToFlag();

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
    if (Interrupted()) return InterruptedExit();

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

    // The decoded page file, opened once for its length and its bytes.
    auto openDecoded = [&decodedPath]() -> std::FILE* {
        return decodedPath.empty() ? nullptr : qm::platform::OpenStream(decodedPath.c_str(), qm::platform::OpenMode::Read);
    };
    std::FILE* decoded = openDecoded();
    struct Closer {
        std::FILE*& file;
        ~Closer() {
            if (file != nullptr) std::fclose(file);
        }
    } closeDecoded{decoded};
    const bool haveDecoded = decoded != nullptr;
    const std::uint64_t decodedBytes = haveDecoded ? FileSize(decoded) : 0;
    const std::uint64_t wholeRows = decodedBytes * 8 / static_cast<std::uint64_t>(opt.nWidth);
    const int rows = opt.nHeight >= 0 ? opt.nHeight : static_cast<int>(wholeRows);
    bool haveBmp = false;
    if (toBmp && haveDecoded) {
        // The BMP writer replaces the decoded page file under the same path.
        std::fclose(decoded);
        page.nHeight = rows;
        haveBmp = qm::WriteBmpFile(decodedPath.c_str(), &page, 1) >= 0;
        decoded = haveBmp ? openDecoded() : nullptr;
        haveBmp = decoded != nullptr;
    }
    if (Interrupted()) return InterruptedExit();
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
    if (!WriteOutput(opt, decoded, decodedBytes, rows, toPbm, &problem)) {
        return Interrupted() ? InterruptedExit() : FileError(problem);
    }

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
