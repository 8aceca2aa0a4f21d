// quelmorn decode: decodes a fax-coded page file with the library's decoder,
// under the limits a received page has, and writes the result as a PBM image,
// as the decoded page file itself, or as the BMP a host receives.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "quelmorn/decoder.h"
#include "quelmorn/platform.h"
#include "image_writers.h"
#include "options.h"
#include "output_file.h"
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
    "                      rows are white, up to 64 MiB of rows\n"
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
    "significant bit, 1 black, lines not padded, the pixels of an incomplete last\n"
    "byte white.\n"
    "INPUT is never changed (a BMP is made from a copy of it in the temporary\n"
    "directory, as the library makes a host's BMP).\n"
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

// A stream closed when it goes out of scope.
struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using ScopedFile = std::unique_ptr<std::FILE, CloseFile>;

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
                if (value == "mh") opt->nCompress = qm::decoder::kCodingMH;
                else if (value == "mr") opt->nCompress = qm::decoder::kCodingMR;
                else if (value == "mmr") opt->nCompress = qm::decoder::kCodingMMR;
                else return UsageError("--coding must be mh, mr or mmr, not '" + value + "'");
            } else if (arg == "--width") {
                if (!ParseNumber(value, 1, qm::decoder::kMaxLinePixels, &number))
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

// Rows of `width` pixels cut from the decoded page (one continuous bit
// stream) as it is read from `in`, each padded to whole bytes (the body of a
// P4 PBM); past the stream's end rows are white. Memory: one block.
class StreamRows final : public RowSource {
public:
    StreamRows(std::FILE* in, int width, int height) : in_(in), width_(width), height_(height), block_(1 << 16) {}
    int Width() const override { return width_; }
    int Height() const override { return height_; }
    int Resolution() const override { return -1; }
    bool NextRow(std::uint8_t* row) override {
        if (next_ >= height_) return false;
        ++next_;
        const std::size_t rowBytes = RowBytes();
        for (std::size_t i = 0; i < rowBytes; ++i) {
            const int bits = static_cast<int>(std::min<std::size_t>(8, static_cast<std::size_t>(width_) - 8 * i));
            while (held_ < bits) {
                held_ += 8;
                bits_ = (bits_ << 8 | NextByte()) & 0xFFFFu;
            }
            const unsigned taken = (bits_ >> (held_ - bits)) & ((1u << bits) - 1);
            held_ -= bits;
            row[i] = static_cast<std::uint8_t>(taken << (8 - bits));
        }
        return true;
    }
    bool Failed() const { return failed_; }

private:
    unsigned NextByte() {
        if (at_ == filled_) {
            at_ = 0;
            filled_ = ended_ ? 0 : std::fread(block_.data(), 1, block_.size(), in_);
            if (filled_ < block_.size()) {
                ended_ = true;
                failed_ = std::ferror(in_) != 0;
            }
            if (filled_ == 0) return 0;  // white after the end
        }
        return block_[at_++];
    }

    std::FILE* in_;
    int width_;
    int height_;
    int next_ = 0;
    std::vector<std::uint8_t> block_;
    std::size_t at_ = 0;
    std::size_t filled_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    unsigned bits_ = 0;  // the low `held_` bits: read, not yet given
    int held_ = 0;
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

// The limits a received page with this record is decoded under.
qm::decoder::PageRecord PageRecord(const DecodeOptions& opt, std::uint64_t inputSize) {
    qm::decoder::PageRecord page;
    page.coding = opt.nCompress;
    page.width = opt.nWidth;
    page.height = opt.nHeight < 0 ? 0 : opt.nHeight;
    page.resolution = opt.nResolution;
    page.dataSize = static_cast<int>(inputSize);
    return page;
}

// The decode's result once OUTPUT is in place: exit 0, with a warning when
// the page ended early.
int ReportOutcome(qm::decoder::Outcome outcome, std::uint64_t wholeRows) {
    switch (outcome) {
        case qm::decoder::Outcome::kEndOfPage:
            break;
        case qm::decoder::Outcome::kEndOfInput:
            std::fprintf(stderr, "quelmorn decode: warning: the end-of-page mark is missing; the page may be incomplete (%llu rows)\n",
                         static_cast<unsigned long long>(wholeRows));
            break;
        default:
            std::fprintf(stderr, "quelmorn decode: warning: decoding stopped early: %s (%llu rows)\n",
                         qm::decoder::OutcomeText(outcome), static_cast<unsigned long long>(wholeRows));
            break;
    }
    return kExitOk;
}

std::uint64_t WholeRows(std::uint64_t decodedBytes, int width) {
    return decodedBytes * 8 / static_cast<std::uint64_t>(width);
}

// Puts the written OUTPUT in place: -1 when it is, else the exit status.
int PublishOutput(OutputFile& out, const DecodeOptions& opt) {
    if (Interrupted()) return InterruptedExit();
    std::string problem;
    if (out.Publish(opt.overwrite, opt.sync ? OutputFile::Sync::kDurable : OutputFile::Sync::kNone, &problem))
        return -1;
    return Interrupted() ? InterruptedExit() : FileError(problem);
}

// A PBM: the page is decoded into a file of the run's work folder (removed
// at the end of the run, however it ends), which is then read row by row
// into OUTPUT: memory does not grow with the page.
int DecodeToPbm(const DecodeOptions& opt, std::FILE* in, std::uint64_t inputSize) {
    std::string problem;
    const std::string workDir = MakeWorkDir(&problem);
    if (workDir.empty()) return FileError(problem);
    struct WorkDir {
        ~WorkDir() { RemoveWorkDir(); }
    } workDirGoes;
    const std::string decodedPath = workDir + "/decoded";
    const ScopedFile decoded(qm::platform::OpenStream(decodedPath.c_str(), qm::platform::OpenMode::ReadWriteTruncate));
    if (decoded == nullptr) return FileError("cannot make the decoded page in '" + workDir + "': " + SystemReason(errno));
    // The decoder hands over blocks of its own: the stream needs no buffer.
    std::setvbuf(decoded.get(), nullptr, _IONBF, 0);
    errno = 0;
    // A signal stops a T.4 decode at once (a T.6 decode runs to its end).
    const qm::decoder::Outcome outcome =
        qm::decoder::DecodeStream(PageRecord(opt, inputSize), in, decoded.get(), InterruptFlag());
    if (outcome == qm::decoder::Outcome::kReadFailed) return FileError("cannot read INPUT '" + opt.input + "'");
    if (outcome == qm::decoder::Outcome::kWriteFailed)
        return FileError("cannot write the decoded page in '" + workDir + "'" +
                         (errno != 0 ? ": " + SystemReason(errno) : std::string()));
    if (Interrupted()) return InterruptedExit();
    const std::uint64_t wholeRows = WholeRows(FileSize(decoded.get()), opt.nWidth);
    std::uint64_t rows = opt.nHeight >= 0 ? static_cast<std::uint64_t>(opt.nHeight) : wholeRows;
    if (opt.nHeight >= 0 && wholeRows < rows) {
        std::fprintf(stderr, "quelmorn decode: warning: only %llu of %d rows were decoded; the rest is white\n",
                     static_cast<unsigned long long>(wholeRows), opt.nHeight);
    }
    // White rows asked for are bounded as a page is: 64 MiB of rows.
    const std::uint64_t rowBytes = (static_cast<std::uint64_t>(opt.nWidth) + 7) / 8;
    if (rows * rowBytes > kMaxInputBytes && rows > wholeRows) {
        rows = std::max(wholeRows, kMaxInputBytes / rowBytes);
        std::fprintf(stderr, "quelmorn decode: warning: %d rows are more than a page holds; %llu written (64 MiB)\n",
                     opt.nHeight, static_cast<unsigned long long>(rows));
    }
    std::rewind(decoded.get());
    OutputFile out;
    if (!out.Create(opt.output, &problem)) return FileError("cannot write OUTPUT: " + problem);
    errno = 0;
    StreamRows page(decoded.get(), opt.nWidth, static_cast<int>(rows));
    if (!WritePbm(page, out.Stream())) {
        out.NoteFailure();
        return FileError(out.Failure("cannot write OUTPUT"));
    }
    if (page.Failed()) return FileError("cannot read the decoded page back");
    if (const int status = PublishOutput(out, opt); status >= 0) return status;
    return ReportOutcome(outcome, wholeRows);
}

// The decoded page file itself: decoded straight into OUTPUT's temporary file.
int DecodeToRaw(const DecodeOptions& opt, std::FILE* in, std::uint64_t inputSize) {
    OutputFile out;
    std::string problem;
    if (!out.Create(opt.output, &problem)) return FileError("cannot write OUTPUT: " + problem);
    // The decoder hands over blocks of its own: the stream needs no buffer.
    std::setvbuf(out.Stream(), nullptr, _IONBF, 0);
    errno = 0;
    const qm::decoder::Outcome outcome =
        qm::decoder::DecodeStream(PageRecord(opt, inputSize), in, out.Stream(), InterruptFlag());
    if (outcome == qm::decoder::Outcome::kReadFailed) return FileError("cannot read INPUT '" + opt.input + "'");
    if (outcome == qm::decoder::Outcome::kWriteFailed) {
        out.NoteFailure();
        return FileError(out.Failure("cannot write OUTPUT"));
    }
    const std::uint64_t written = FileSize(out.Stream());
    if (const int status = PublishOutput(out, opt); status >= 0) return status;
    return ReportOutcome(outcome, WholeRows(written, opt.nWidth));
}

// A BMP: through the decoder front end and the BMP writer in the library's
// temporary directory, exactly as a host receives the page.
int DecodeToBmp(const DecodeOptions& opt, std::FILE* in, std::uint64_t inputSize) {
    std::string problem;
    // The library's temporary files go to a folder of this run's own.
    const std::string workDir = MakeWorkDir(&problem);
    if (workDir.empty()) return FileError(problem);
    qm::platform::SetTempDirectory(workDir);
    struct WorkDir {
        ~WorkDir() {
            qm::platform::SetTempDirectory("");
            RemoveWorkDir();
        }
    } workDirGoes;

    // The front end deletes the coded page file it decodes: it gets a copy.
    const std::string copy = CopyToTemp(in, &problem);
    if (copy.empty()) return FileError(problem);
    if (Interrupted()) return InterruptedExit();

    qm::decoder::PageRecord page = PageRecord(opt, inputSize);
    std::string decodedPath;
    const qm::decoder::Outcome outcome = qm::decoder::DecodePageFile(page, copy, &decodedPath);  // deletes the copy
    if (outcome == qm::decoder::Outcome::kNoMemory) return FileError("out of memory");
    if (Interrupted()) return InterruptedExit();
    switch (outcome) {
        case qm::decoder::Outcome::kInputOpenFailed:
        case qm::decoder::Outcome::kReadFailed:
            return FileError("cannot read the copy of INPUT");
        case qm::decoder::Outcome::kOutputOpenFailed:
        case qm::decoder::Outcome::kWriteFailed:
            return FileError("cannot write the decoded page to the temporary directory");
        default:
            break;
    }

    // The decoded page file's length gives the rows; the BMP writer then
    // replaces it under the same path.
    std::FILE* decoded = decodedPath.empty() ? nullptr : qm::platform::OpenStream(decodedPath.c_str(), qm::platform::OpenMode::Read);
    if (decoded == nullptr) return FileError("cannot read the decoded page back");
    const std::uint64_t wholeRows = WholeRows(FileSize(decoded), opt.nWidth);
    std::fclose(decoded);
    page.height = opt.nHeight >= 0 ? opt.nHeight : static_cast<int>(wholeRows);
    const ScopedFile bmp(qm::decoder::WritePageBmp(decodedPath, page)
                             ? qm::platform::OpenStream(decodedPath.c_str(), qm::platform::OpenMode::Read)
                             : nullptr);
    if (bmp == nullptr) return FileError("cannot make the BMP in the temporary directory");
    if (Interrupted()) return InterruptedExit();

    OutputFile out;
    if (!out.Create(opt.output, &problem)) return FileError("cannot write OUTPUT: " + problem);
    errno = 0;
    if (!CopyStream(bmp.get(), out.Stream())) {
        out.NoteFailure();
        return FileError(out.Failure("cannot write OUTPUT"));
    }
    if (const int status = PublishOutput(out, opt); status >= 0) return status;
    return ReportOutcome(outcome, wholeRows);
}

}  // namespace

int RunDecode(const std::vector<std::string>& args) {
    DecodeOptions opt;
    const int parsed = ParseArgs(args, &opt);
    if (parsed >= 0) return parsed;
    // Every step is short (INPUT is bounded): a signal is answered between
    // them (and stops an MH or MR decode at once), and the work folder and a
    // temporary OUTPUT are removed as at any other early end.
    CatchSignalsToFlag();

    if (!opt.overwrite && NameTaken(opt.output)) {
        return FileError("OUTPUT '" + opt.output + "' exists (--overwrite replaces it)");
    }
    std::string problem;
    const ScopedFile in(OpenInput(opt.input, &problem));
    if (in == nullptr) return FileError(problem);
    const std::uint64_t inputSize = FileSize(in.get());
    if (EndsWithNoCase(opt.output, ".pbm")) return DecodeToPbm(opt, in.get(), inputSize);
    if (EndsWithNoCase(opt.output, ".bmp")) return DecodeToBmp(opt, in.get(), inputSize);
    return DecodeToRaw(opt, in.get(), inputSize);
}

}  // namespace qmtool
