/*
 * Turns the library's BMP pages into the run's output files and settles their names. Prepare comes
 * first: it parses a batch pattern, makes the folder and finds the first number. WritePage then
 * either publishes a file for that page or appends the page to one TIFF, held in document_ and
 * tiff_ from call to call. Finish publishes that TIFF, or a PDF built from it, and Abandon drops
 * both objects. BatchPattern converts both ways: number to name for writing, name to number for
 * finding pages already in the folder.
 */
#include "page_output.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>
#include <filesystem>

namespace qmtool {

namespace {

// Least significant byte first, as BMP fields are stored, whatever the host's byte order; working
// on bytes also lets the fields lie at unaligned offsets such as 2 and 10.
void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The library's BMP (already checked by the page reader) as a BMP of `lines`
// lines: the header's height and sizes say so, and no more rows follow than
// those lines take.
bool CopyBmpLines(std::FILE* in, int lines, std::FILE* out) {
    constexpr std::size_t kHeaderBytes = 62;  // file and information headers, two palette entries
    std::uint8_t header[kHeaderBytes];
    // Offset 10 holds where the pixel data starts. It must be 62, because the rows are copied from
    // the position this read leaves. A short read need not set errno, so it is set by hand for
    // WritePage, which clears errno before the call and notes the failure after it.
    if (std::fread(header, 1, sizeof header, in) != sizeof header || Get32(header + 10) != kHeaderBytes) {
        errno = EINVAL;
        return false;
    }
    // Offset 18 is the width in pixels. At one bit a pixel, a width of 1728 gives rows of 216
    // bytes; 64-bit arithmetic keeps the product with the line count from wrapping.
    const std::uint64_t stride = Get32(header + 18) / 8;
    const std::uint64_t image = stride * static_cast<std::uint64_t>(lines);
    Put32(header + 2, static_cast<std::uint32_t>(image + kHeaderBytes));
    Put32(header + 22, static_cast<std::uint32_t>(lines));
    Put32(header + 34, static_cast<std::uint32_t>(image));
    if (std::fwrite(header, 1, sizeof header, out) != sizeof header) return false;
    std::vector<std::uint8_t> block(1 << 16);
    for (std::uint64_t left = image; left > 0;) {
        const std::size_t n = std::fread(block.data(), 1, static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size())), in);
        if (n == 0) break;  // the file holds fewer rows: the reader has said so
        if (std::fwrite(block.data(), 1, n, out) != n) return false;
        left -= n;
    }
    // A read error also ends the loop with n == 0, so ferror tells it from a short file. Flushing
    // here brings out a failed buffered write while errno still holds its reason.
    return std::ferror(in) == 0 && std::fflush(out) == 0;
}

}  // namespace

int PageDigits(int total) {
    int digits = 1;
    // Each division by ten drops one digit: 1250 goes to 125, 12 and 1, three steps, so 4 digits.
    // A total of 99 gives 2, raised to 3; zero or less also ends at 3.
    for (int n = total; n >= 10; n /= 10) ++digits;
    return digits < 3 ? 3 : digits;
}

// Literal text is collected through `part`, which points at head_ until a conversion is met and at
// tail_ from then on. After a failure the fields may be half filled, so the object must not be
// used for names.
bool BatchPattern::Parse(const std::string& pattern, std::string* problem) {
    int conversions = 0;
    std::string* part = &head_;
    head_.clear();
    tail_.clear();
    zeros_ = left_ = false;
    width_ = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            *part += pattern[i];
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        // Zeros before the width count as flags, in any order with '-': "%03d" sets zeros_ here
        // and leaves "3" for the width.
        for (; j < pattern.size() && (pattern[j] == '0' || pattern[j] == '-'); ++j) {
            (pattern[j] == '0' ? zeros_ : left_) = true;
        }
        width_ = 0;
        for (; j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9'; ++j) {
            width_ = width_ * 10 + (pattern[j] - '0');
            // Stopping at the first value above 20 keeps a long run of digits from overflowing the
            // int; the test below then rejects the pattern.
            if (width_ > 20) break;
        }
        if (j >= pattern.size() || (pattern[j] != 'd' && pattern[j] != 'i' && pattern[j] != 'u') || width_ > 20) {
            *problem = "--batch: '" + pattern + "' has a conversion other than %d (a width and the 0 or - flag may come with it)";
            return false;
        }
        ++conversions;
        part = &tail_;
        i = j;
    }
    // A second conversion is parsed like the first and overwrites width_, which does no harm
    // because the count refuses the pattern here.
    if (conversions != 1) {
        *problem = "--batch: '" + pattern + "' must hold exactly one %d for the page number";
        return false;
    }
    // Folder() looks at head_ alone, and existing pages are sought in that one folder, so the
    // number may not choose the folder.
    if (tail_.find('/') != std::string::npos) {
        *problem = "--batch: the page number must be in the file name, not in a folder of '" + pattern + "'";
        return false;
    }
    return true;
}

// The width is a minimum, as in printf: 42 becomes "00042" with "%05d" and "42" plus three spaces
// with "%-5d", while a longer number is kept whole. With both flags, '-' wins and the fill is
// spaces.
std::string BatchPattern::Name(int number) const {
    std::string digits = std::to_string(number);
    if (static_cast<int>(digits.size()) < width_) {
        const std::string fill(static_cast<std::size_t>(width_) - digits.size(), zeros_ && !left_ ? '0' : ' ');
        digits = left_ ? digits + fill : fill + digits;
    }
    return head_ + digits + tail_;
}

std::string BatchPattern::Folder() const {
    const auto slash = head_.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // For a pattern such as "/p%d.png" the slash is the root itself, and cutting before it would
    // leave an empty name.
    return slash == 0 ? "/" : head_.substr(0, slash);
}

// The inverse of Name for a bare file name, so the folder part of head_ is cut off first. The
// width is not checked: with "page-%d.png", both "page-7.png" and "page-007.png" give 7.
long BatchPattern::NumberOf(const std::string& name) const {
    const auto slash = head_.find_last_of('/');
    const std::string head = slash == std::string::npos ? head_ : head_.substr(slash + 1);
    // The length test demands at least one character between head and tail, and keeps the two from
    // matching overlapping parts of a short name.
    if (name.size() <= head.size() + tail_.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail_.size(), tail_.size(), tail_) != 0) {
        return -1;
    }
    std::string middle = name.substr(head.size(), name.size() - head.size() - tail_.size());
    while (!middle.empty() && middle.front() == ' ') middle.erase(0, 1);
    while (!middle.empty() && middle.back() == ' ') middle.pop_back();
    // Nine digits at most keep the value within a 32-bit long, and the highest number plus one
    // within an int. Longer numbers count as foreign names.
    if (middle.empty() || middle.size() > 9) return -1;
    for (char c : middle)
        if (c < '0' || c > '9') return -1;
    return std::stol(middle);
}

PageOutput::PageOutput(const OutputOptions& options, int pageWidth, int digits)
    : options_(options), pageWidth_(pageWidth), digits_(digits) {}

PageOutput::~PageOutput() { Abandon(); }

bool PageOutput::MultiPage() const { return IsMultiPage(options_.format); }

// For a batch the name comes from pattern_, so Prepare must have parsed it. A multi-page name in a
// directory, like a single target file, does not depend on `number`.
std::string PageOutput::PagePath(int number) const {
    switch (options_.kind) {
        case OutputKind::File: return options_.target;
        case OutputKind::Batch: return pattern_.Name(number);
        case OutputKind::Dir:
        case OutputKind::None: break;
    }
    if (MultiPage()) return (std::filesystem::path(options_.target) / "pages.").string() + FormatExtension(options_.format);
    char name[48];
    // With digits_ at 3, page 7 becomes "page-007.png". Numbers with more digits than that are not
    // cut.
    std::snprintf(name, sizeof name, "page-%0*d.%s", digits_, number, FormatExtension(options_.format));
    return (std::filesystem::path(options_.target) / name).string();
}

long PageOutput::HighestNumberThere() const {
    BatchPattern scheme;
    std::string ignored;
    std::string folder = options_.target;
    if (options_.kind == OutputKind::Batch) {
        scheme = pattern_;
        folder = pattern_.Folder();
    } else {
        scheme.Parse("page-%d." + std::string(FormatExtension(options_.format)), &ignored);
    }
    long highest = 0;
    std::error_code error;
    // A folder that cannot be opened gives an empty loop and so 0. Foreign names yield -1, which
    // never beats the starting 0.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        highest = std::max(highest, scheme.NumberOf(entry.path().filename().string()));
    }
    return highest;
}

bool PageOutput::Prepare(bool numberOn, std::string* problem) {
    // Done before anything touches the disk, so a bad pattern leaves no directory behind; Folder()
    // and PagePath below rely on the parsed parts.
    if (options_.kind == OutputKind::Batch && !pattern_.Parse(options_.target, problem)) return false;
    std::string folder = options_.target;
    if (options_.kind == OutputKind::Batch) folder = pattern_.Folder();
    if (options_.kind == OutputKind::File) folder = std::filesystem::path(options_.target).parent_path().string();
    // A bare file name has no parent path; its folder is the current one.
    if (folder.empty()) folder = ".";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder)) {
        *problem = "cannot make the output directory '" + folder + "'" + (error ? ": " + error.message() : "");
        return false;
    }
    if (MultiPage()) {
        if (!options_.overwrite && NameTaken(PagePath(1))) {
            *problem = "'" + PagePath(1) + "' exists (--overwrite replaces it)";
            return false;
        }
        return true;
    }
    const long highest = HighestNumberThere();
    if (numberOn) {
        // With pages up to 7 present, this run starts at 8; with none, at 1. Old pages are then no
        // obstacle, so the overwrite setting is not consulted.
        firstNumber_ = static_cast<int>(highest + 1);
    } else if (!options_.overwrite && highest > 0) {
        *problem = "'" + PagePath(static_cast<int>(highest)) +
                   "' exists: pages of an earlier scan are there (--overwrite replaces them, --resume numbers on)";
        return false;
    }
    return true;
}

bool PageOutput::WritePage(int number, const std::string& bmpPath, int trueWidth, int lineBound,
                           std::string* warning, std::string* problem) {
    const std::string path = PagePath(number);
    const std::string pageName = "page " + std::to_string(number);
    // The page's own width goes before that of the file information; 0 means that neither is
    // known.
    const int width = trueWidth > 0 ? trueWidth : pageWidth_;
    BmpPageReader reader;
    std::string why;
    if (!reader.OpenFile(bmpPath, width, &why, lineBound)) {
        *problem = pageName + ": the library's BMP is unusable: " + why;
        return false;
    }
    // BMP output copies the file's rows as they are, so a guessed width matters to the other
    // formats alone.
    if (options_.format != OutputFormat::Bmp && reader.WidthGuessed() && width > 0) {
        *warning = pageName + ": its width is not the file's (" + std::to_string(width) + " pixels); kept " +
                   std::to_string(reader.Width()) + " pixels";
    }
    BmpRows rows(reader);
    // Known once the rows are read: the rows the BMP lacks.
    struct MissingRows {
        const BmpPageReader& reader;
        const std::string& pageName;
        std::string* warning;
        // Running as a destructor covers every return below, after the writers have pulled the
        // rows. A width warning already set is kept, as there is room for one text.
        ~MissingRows() {
            if (warning->empty() && reader.MissingRows() > 0) {
                *warning = pageName + ": the last " + std::to_string(reader.MissingRows()) + " of " +
                           std::to_string(reader.Height()) + " lines did not arrive; they are white";
            }
        }
    } missingRows{reader, pageName, warning};
    if (MultiPage()) {
        // The document is made with the first page that can be read, so a run without pages leaves
        // no file.
        if (!document_) {
            document_ = std::make_unique<OutputFile>();
            // A PDF is made at the end from a TIFF of its pages beside it.
            const std::string file = options_.format == OutputFormat::Pdf ? path + "-pages.tiff" : path;
            if (!document_->Create(file, problem)) {
                // Finish uses tiff_ whenever document_ is set, so the two must exist together
                // between calls; a document that was not created is dropped at once.
                document_.reset();
                return false;
            }
            tiff_ = std::make_unique<TiffWriter>();
            errno = 0;
            if (!tiff_->Open(document_->Descriptor(), path)) {
                document_->NoteFailure();
                *problem = document_->Failure("cannot write");
                Abandon();
                return false;
            }
        }
        errno = 0;
        if (!tiff_->AddPage(rows)) {
            // The reason has to be taken before Abandon, which destroys document_. Pages added
            // earlier go with it.
            document_->NoteFailure();
            *problem = pageName + ": " + document_->Failure("cannot write");
            Abandon();
            return false;
        }
        return true;
    }
    OutputFile file;
    if (!file.Create(path, problem)) return false;
    errno = 0;
    bool ok = false;
    switch (options_.format) {
        case OutputFormat::Pbm: ok = WritePbm(rows, file.Stream()); break;
        case OutputFormat::Png: ok = WritePng(rows, file.Stream()); break;
        case OutputFormat::Bmp:
            if (std::FILE* bmp = OpenRegularFile(bmpPath, problem)) {
                ok = CopyBmpLines(bmp, reader.Height(), file.Stream());
                std::fclose(bmp);
            }
            break;
        case OutputFormat::Tiff:
        case OutputFormat::Pdf: break;
    }
    if (!ok) {
        file.NoteFailure();
        *problem = file.Failure("cannot write");
        return false;
    }
    if (!file.Publish(options_.overwrite, OutputFile::Sync::kDurable, problem)) return false;
    // Printed after publishing, so a program reading the output finds the file in place; the flush
    // hands over each path without waiting for the buffer to fill.
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    return true;
}

bool PageOutput::Finish(std::string* problem) {
    if (!document_) return true;
    if (tiff_->Pages() == 0) {
        Abandon();
        return true;
    }
    // Any number would do for a directory or a single target file, where a multi-page name ignores
    // it.
    const std::string path = PagePath(1);
    errno = 0;
    if (!tiff_->Finish()) {
        document_->NoteFailure();
        *problem = document_->Failure("cannot finish");
        Abandon();
        return false;
    }
    bool ok = true;
    if (options_.format == OutputFormat::Pdf) {
        std::vector<CodedPage> pages;
        OutputFile pdf;
        // The TIFF must be finished before its pages are read back. Create fills `problem` itself,
        // so a text still empty below points to the reading; callers should therefore pass an
        // empty one.
        ok = ReadCodedPages(document_->Descriptor(), &pages) && pdf.Create(path, problem);
        if (ok) {
            errno = 0;
            std::string why;
            ok = WritePdf(document_->TemporaryPath(), pages, pdf.Stream(), &why);
            if (!ok) {
                pdf.NoteFailure();
                *problem = pdf.Failure("cannot write") + (why.empty() ? "" : " (" + why + ")");
            }
        } else if (problem->empty()) {
            *problem = "cannot read the pages back for '" + path + "'";
        }
        ok = ok && pdf.Publish(options_.overwrite, OutputFile::Sync::kDurable, problem);
    } else {
        ok = document_->Publish(options_.overwrite, OutputFile::Sync::kDurable, problem);
    }
    // This waits until the PDF is written, because WritePdf reads the image data from the work
    // TIFF that is discarded here.
    Abandon();
    if (ok) {
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
    }
    return ok;
}

void PageOutput::Abandon() {
    // The writer goes first, since it works on the descriptor that document_ owns. With nothing
    // open this does nothing, so the destructor may call it after Finish.
    tiff_.reset();
    if (document_) document_->Discard();
    document_.reset();
}

}  // namespace qmtool
