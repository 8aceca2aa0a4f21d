// Where received pages go: one file per page (in a directory, named so that
// they sort in page order, or named by a --batch pattern), or all pages in
// one multi-page file (TIFF, PDF). Every file is written under a temporary
// name beside its final name and renamed into place once complete (see
// output_file.h); each file's path is printed on standard output then.
#pragma once

#include <memory>
#include <string>

#include "image_writers.h"
#include "options.h"
#include "output_file.h"

namespace qmtool {

// "page-%03d.png"-like patterns with exactly one integer conversion (%d, %i
// or %u, with 0 or - flags and a width; %% is a percent sign), taken apart
// so that no user text is ever given to printf.
class BatchPattern {
public:
    // False with `problem` set when the pattern is not of that kind.
    bool Parse(const std::string& pattern, std::string* problem);
    std::string Name(int number) const;
    // The number a name of this pattern carries; -1 when it is no such name.
    long NumberOf(const std::string& name) const;
    // The folder the names are in ("." when the pattern has none).
    std::string Folder() const;

private:
    std::string head_;  // before the conversion (with %% made %)
    std::string tail_;  // after it
    bool zeros_ = false;
    bool left_ = false;
    int width_ = 0;
};

class PageOutput {
public:
    // `pageWidth`: the page width from the file information (0: unknown);
    // `digits`: how many digits page numbers in a directory get (at least 3).
    PageOutput(const OutputOptions& options, int pageWidth, int digits);
    ~PageOutput();  // an unfinished multi-page file is removed

    // The page width and the digits of page numbers, once the file
    // information is known.
    void SetLayout(int pageWidth, int digits) {
        pageWidth_ = pageWidth;
        digits_ = digits;
    }
    // Makes the output directory, and unless overwriting is allowed makes
    // sure no name this run would write exists. With `numberOn` the pages are
    // numbered after the highest one already there instead. False with
    // `problem` set.
    bool Prepare(bool numberOn, std::string* problem);
    // Writes page `number` from the library's BMP at `bmpPath`; `trueWidth`
    // is the page's own width where the library's record of it gave it (0:
    // the file's); `lineBound` the most lines the page gives (Page::LineBound,
    // -1: none but the 64 MiB of a page). Warnings (a guessed width,
    // missing rows) go to `warn`. False with `problem` set.
    template <class Warn>
    bool Write(int number, const std::string& bmpPath, int trueWidth, int lineBound, Warn warn,
               std::string* problem) {
        std::string warning;
        const bool ok = WritePage(number, bmpPath, trueWidth, lineBound, &warning, problem);
        if (!warning.empty()) warn(warning);
        return ok;
    }
    // Publishes the multi-page file (and prints its path); a file without
    // pages is not made. False with `problem` set.
    bool Finish(std::string* problem);
    // Removes the unfinished multi-page file.
    void Abandon();

    // The number the first page gets (1 unless numbering on).
    int FirstNumber() const { return firstNumber_; }
    std::string PagePath(int number) const;
    bool MultiPage() const;

private:
    bool WritePage(int number, const std::string& bmpPath, int trueWidth, int lineBound, std::string* warning,
                   std::string* problem);
    long HighestNumberThere() const;

    OutputOptions options_;
    BatchPattern pattern_;
    int pageWidth_;
    int digits_;
    int firstNumber_ = 1;
    // The multi-page file: the TIFF being written (for a PDF the work file
    // whose T.6 strips become the PDF's images).
    std::unique_ptr<OutputFile> document_;
    std::unique_ptr<TiffWriter> tiff_;
};

// Digits for page numbers up to `total` (at least 3).
int PageDigits(int total);

}  // namespace qmtool
