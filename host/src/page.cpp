/*
 * Ties a delivered page to its BMP file on disk. A Page owns the file its path names and deletes
 * it when it is destroyed or overwritten by a move; Release() ends that ownership and an empty
 * path means nothing is owned. The pixels stay in the file until Rows() or Load() asks for them.
 */
#include "host/page.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "quelmorn/platform.h"

namespace qm::host {

namespace {

void DeleteIfAny(const std::string& path) {
    if (!path.empty()) DeleteFileA(path.c_str());
}

}  // namespace

Page::~Page() { DeleteIfAny(path_); }

Page::Page(Page&& other) noexcept
    : number_(other.number_), path_(std::move(other.path_)), trueWidth_(other.trueWidth_), dpi_(other.dpi_),
      outcome_(other.outcome_), decodedRows_(other.decodedRows_) {
    // A moved-from string may still hold text; without the clear, the destructor of `other` could
    // delete the file this page now owns.
    other.path_.clear();
}

Page& Page::operator=(Page&& other) noexcept {
    // Without this test a self-move would delete the page's own file.
    if (this != &other) {
        DeleteIfAny(path_);
        number_ = other.number_;
        path_ = std::move(other.path_);
        trueWidth_ = other.trueWidth_;
        dpi_ = other.dpi_;
        outcome_ = other.outcome_;
        decodedRows_ = other.decodedRows_;
        other.path_.clear();
    }
    return *this;
}

// From here on the caller must delete the file.
std::string Page::Release() {
    std::string path = std::move(path_);
    path_.clear();
    return path;
}

std::unique_ptr<BmpPageReader> Page::Rows(std::string* problem) const {
    if (!Decoded()) {
        *problem = "page " + std::to_string(number_) + " arrived but could not be decoded";
        return nullptr;
    }
    auto reader = std::make_unique<BmpPageReader>();
    if (!reader->OpenFile(path_, trueWidth_, problem, LineBound())) return nullptr;
    return reader;
}

bool Page::Load(BmpPage* out, std::string* problem) const {
    if (!Decoded()) {
        *problem = "page " + std::to_string(number_) + " arrived but could not be decoded";
        return false;
    }
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        *problem = "page " + std::to_string(number_) + ": its BMP cannot be opened";
        return false;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return PageFromBmp(bytes, trueWidth_, out, problem, LineBound());
}

}  // namespace qm::host
