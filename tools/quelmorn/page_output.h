// Where received pages go: one file per page in the output directory, named
// so that they sort in page order (page-001.png, ...), or all pages in one
// TIFF file (pages.tiff). Each file's path is printed on standard output once
// it is complete.
#pragma once

#include <string>

#include "image_writers.h"
#include "options.h"

namespace qmtool {

class PageOutput {
public:
    // `pageWidth`: the page width from the file information (0: unknown);
    // `digits`: how many digits page numbers get (at least 3).
    PageOutput(std::string dir, OutputFormat format, int pageWidth, int digits);

    // Creates the directory; false with `problem` set.
    bool Prepare(std::string* problem);
    // Writes page `number` from the library's BMP at `bmpPath`. Warnings (a
    // guessed width, missing rows) go to `warn`. False with `problem` set.
    template <class Warn>
    bool Write(int number, const std::string& bmpPath, Warn warn, std::string* problem) {
        std::string warning;
        const bool ok = WritePage(number, bmpPath, &warning, problem);
        if (!warning.empty()) warn(warning);
        return ok;
    }
    // Finishes the TIFF file (and prints its path); false with `problem` set.
    bool Finish(std::string* problem);

    std::string PagePath(int number) const;

private:
    bool WritePage(int number, const std::string& bmpPath, std::string* warning, std::string* problem);

    std::string dir_;
    OutputFormat format_;
    int pageWidth_;
    int digits_;
    TiffDocument tiff_;
};

// Digits for page numbers up to `total` (at least 3).
int PageDigits(int total);

}  // namespace qmtool
