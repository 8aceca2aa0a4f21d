// A page the library delivered, as the host receives it from a transfer.
#pragma once

#include <memory>
#include <string>

#include "host/page_image.h"
#include "quelmorn/decoder.h"

namespace qm::host {

// One page handed over by the library: the path of its BMP, which the page
// owns (the file is deleted with the page unless Release()d), and what the
// host knows of it besides.
//
// The BMP's header gives the page's height and its padded row width only;
// the true width comes from the library's record of the page where it
// reaches the host (TrueWidth(), 0 when it did not) and is used whenever it
// fits the BMP's rows.
class Page {
public:
    Page() = default;
    Page(int number, std::string bmpPath, int trueWidth = 0, int dpi = 0,
         qm::decoder::Outcome outcome = qm::decoder::Outcome::kNone, int decodedRows = -1)
        : number_(number), path_(std::move(bmpPath)), trueWidth_(trueWidth), dpi_(dpi), outcome_(outcome),
          decodedRows_(decodedRows) {}
    ~Page();
    Page(Page&& other) noexcept;
    Page& operator=(Page&& other) noexcept;
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // The page's number in its transfer, from 1.
    int Number() const { return number_; }
    // False when the page arrived but the library could not decode it.
    bool Decoded() const { return !path_.empty(); }
    const std::string& BmpPath() const { return path_; }
    int TrueWidth() const { return trueWidth_; }
    // Dots per inch from the library's record of the page (0: unknown; the
    // BMP's header holds it too, see Load).
    int Dpi() const { return dpi_; }
    // How the library's decode of the page ended, from its record (kNone:
    // not told): kEndOfPage for a whole page; anything else means the rows
    // after the point where it stopped are white.
    qm::decoder::Outcome DecodeOutcome() const { return outcome_; }
    // The lines the library decoded, from its record (-1: not told).
    int DecodedRows() const { return decodedRows_; }
    // The most lines the page gives (-1: no bound but the 64 MiB of a page):
    // a page whose coding came to its end-of-page mark is as high as the
    // lines decoded, whatever height the device announced (the BMP's header
    // keeps that); a page whose decode stopped early keeps its announced
    // height, the lines after the damage white.
    int LineBound() const { return outcome_ == qm::decoder::Outcome::kEndOfPage ? decodedRows_ : -1; }

    // The page's rows one at a time (memory: two BMP rows), the true width
    // applied. Null with `problem` set when the page has no readable BMP.
    std::unique_ptr<BmpPageReader> Rows(std::string* problem) const;
    // The whole page at once: width, height, resolution
    // and rows (1 = black, top row first); ResolutionDpi() turns the
    // resolution code into dots per inch. False with `problem` set.
    bool Load(BmpPage* out, std::string* problem) const;

    // Hands the file over to the caller, who then deletes it.
    std::string Release();

private:
    int number_ = 0;
    std::string path_;
    int trueWidth_ = 0;
    int dpi_ = 0;
    qm::decoder::Outcome outcome_ = qm::decoder::Outcome::kNone;
    int decodedRows_ = -1;
};

}  // namespace qm::host
