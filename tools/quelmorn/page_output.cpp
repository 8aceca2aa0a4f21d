#include "page_output.h"

#include <cstdio>
#include <filesystem>

#include "image_writers.h"
#include "tool_util.h"

namespace qmtool {

int PageDigits(int total) {
    int digits = 1;
    for (int n = total; n >= 10; n /= 10) ++digits;
    return digits < 3 ? 3 : digits;
}

PageOutput::PageOutput(std::string dir, OutputFormat format, int pageWidth, int digits)
    : dir_(std::move(dir)), format_(format), pageWidth_(pageWidth), digits_(digits) {}

bool PageOutput::Prepare(std::string* problem) {
    std::error_code error;
    std::filesystem::create_directories(dir_, error);
    if (error || !std::filesystem::is_directory(dir_)) {
        *problem = "cannot make the output directory '" + dir_ + "'";
        return false;
    }
    return true;
}

std::string PageOutput::PagePath(int number) const {
    if (format_ == OutputFormat::Tiff) return (std::filesystem::path(dir_) / "pages.tiff").string();
    char name[32];
    std::snprintf(name, sizeof name, "page-%0*d.%s", digits_, number, FormatExtension(format_));
    return (std::filesystem::path(dir_) / name).string();
}

bool PageOutput::WritePage(int number, const std::string& bmpPath, std::string* warning, std::string* problem) {
    Bytes bmp;
    if (!ReadWholeFile(bmpPath, &bmp)) {
        *problem = "page " + std::to_string(number) + ": cannot read the library's BMP '" + bmpPath + "'";
        return false;
    }
    const std::string path = PagePath(number);
    if (format_ == OutputFormat::Bmp) {
        if (!WriteOutputFile(path, bmp)) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            *problem = "cannot write '" + path + "'";
            return false;
        }
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
        return true;
    }
    BmpPage page;
    std::string why;
    if (!PageFromBmp(bmp, pageWidth_, &page, &why)) {
        *problem = "page " + std::to_string(number) + ": the library's BMP is unusable: " + why;
        return false;
    }
    if (page.widthGuessed) {
        *warning = "page " + std::to_string(number) + ": its width is not the file's (" + std::to_string(pageWidth_) +
                   " pixels); kept " + std::to_string(page.image.width) + " pixels";
    } else if (page.missingRows > 0) {
        *warning = "page " + std::to_string(number) + ": the last " + std::to_string(page.missingRows) +
                   " of " + std::to_string(page.image.height) + " lines did not arrive; they are white";
    }
    bool ok = false;
    switch (format_) {
        case OutputFormat::Pbm: ok = WritePbmFile(page.image, path, problem); break;
        case OutputFormat::Png: ok = WritePngFile(page.image, path, problem); break;
        case OutputFormat::Tiff:
            ok = (tiff_.IsOpen() || tiff_.Open(path, problem)) && tiff_.AddPage(page.image, problem);
            return ok;  // the file's path is printed when it is finished
        case OutputFormat::Bmp: break;
    }
    if (ok) {
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
    }
    return ok;
}

bool PageOutput::Finish(std::string* problem) {
    if (!tiff_.IsOpen()) return true;
    const bool hadPages = tiff_.Pages() > 0;
    const std::string path = tiff_.Path();
    if (!tiff_.Close(problem)) return false;
    if (hadPages) {
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
    }
    return true;
}

}  // namespace qmtool
