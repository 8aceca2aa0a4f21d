/*
 * Holds scanned pages as numbered files in numbered boxes, plus one extra file that acts as the
 * feeder. Pages enter through AddFile or SetFeeder, and both hand them to Prepare, which checks
 * and codes them before the store changes. Every stored page is a shared StoredPage that keeps its
 * bitmap and caches each coding it has been asked for. FeedFile copies a box file into the feeder,
 * and the two factory functions use it after filling box 1.
 */
#include "emulator/document_store.h"

#include <stdexcept>

#include "emulator/sample_document.h"

namespace qm::emulator {

StoredPage::StoredPage(Bitmap bitmap, int resolution)
    : bitmap_(std::move(bitmap)), resolution_(resolution) {}

// The first request for a coding runs EncodePage and caches the bytes; later requests return the
// same vector. The lock is held while encoding, so two threads asking for the same coding cannot
// both do the work.
const std::vector<std::uint8_t>& StoredPage::Coded(Coding coding) const {
    std::lock_guard lock(codedMutex_);
    // Entries are never removed, so the reference stays valid after unlocking.
    auto it = coded_.find(coding);
    if (it == coded_.end()) it = coded_.emplace(coding, EncodePage(bitmap_, coding)).first;
    return it->second;
}

void DocumentStore::AddBox(int number, const std::string& name) {
    if (number < 1 || number > kMaxBoxes) {
        throw std::invalid_argument("box number " + std::to_string(number) + " outside 1..20");
    }
    if (boxes_.count(number) != 0) {
        throw std::invalid_argument("box " + std::to_string(number) + " exists already");
    }
    if (name.size() > kNameLength) throw std::invalid_argument("box name longer than 16 bytes");
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    for (char c : name) {
        if (c < 0x20 || c > 0x7E) throw std::invalid_argument("box name with a non-printable byte");
    }
    // The last value is the next file number, so the first file in a new box gets number 1.
    boxes_[number] = Box{number, name, {}, 1};
}

std::vector<std::shared_ptr<const StoredPage>> DocumentStore::Prepare(std::vector<Page> pages,
                                                                      Coding coding) {
    if (pages.empty()) throw std::invalid_argument("a file needs at least one page");
    if (pages.size() > kMaxPages) throw std::invalid_argument("too many pages for one file");
    std::vector<std::shared_ptr<const StoredPage>> stored;
    for (Page& page : pages) {
        if (page.resolution < 0 || page.resolution > 3) {
            throw std::invalid_argument("resolution code " + std::to_string(page.resolution) +
                                        " outside 0..3");
        }
        if (page.bitmap.Empty()) throw std::invalid_argument("empty page");
        auto item = std::make_shared<StoredPage>(std::move(page.bitmap), page.resolution);
        // Coding here fills the cache and makes a coding failure surface before the file joins a
        // box. Another coding can still be asked for later, since the bitmap is kept.
        item->Coded(coding);
        stored.push_back(std::move(item));
    }
    return stored;
}

int DocumentStore::AddFile(int box, std::vector<Page> pages, const FileOptions& options) {
    auto it = boxes_.find(box);
    if (it == boxes_.end()) throw std::invalid_argument("no box " + std::to_string(box));
    // Numbers only go up and are not reused after RemoveFile, so a box can run out of them even
    // when it holds few files.
    if (it->second.nextFileNumber > 0xFFFF) throw std::invalid_argument("box has no file numbers left");
    StoredFile file;
    file.options = options;
    // Prepare may throw, so it runs before the number is taken and the file is added; a refused
    // file leaves the box as it was.
    file.pages = Prepare(std::move(pages), options.coding);
    file.number = it->second.nextFileNumber++;
    it->second.files.push_back(std::move(file));
    return it->second.files.back().number;
}

int DocumentStore::AddFileFromImages(int box, const std::vector<std::string>& paths,
                                     const FileOptions& options, int resolution) {
    std::vector<Page> pages;
    for (const std::string& path : paths) pages.push_back(Page{LoadPage(path), resolution});
    return AddFile(box, std::move(pages), options);
}

bool DocumentStore::RemoveFile(int box, int file) {
    auto it = boxes_.find(box);
    if (it == boxes_.end()) return false;
    auto& files = it->second.files;
    for (auto f = files.begin(); f != files.end(); ++f) {
        if (f->number == file) {
            files.erase(f);
            return true;
        }
    }
    return false;
}

void DocumentStore::SetFeeder(std::vector<Page> pages, const FileOptions& options) {
    StoredFile feeder;
    feeder.options = options;
    // Prepare refuses an empty list, but a feeder without pages is allowed, so that case skips it.
    // An exception here leaves the previous feeder in place.
    if (!pages.empty()) feeder.pages = Prepare(std::move(pages), options.coding);
    feeder_ = std::move(feeder);
}

const Box* DocumentStore::FindBox(int number) const {
    auto it = boxes_.find(number);
    return it == boxes_.end() ? nullptr : &it->second;
}

// The pointer leads into the box's own storage, so it must not be kept across AddFile or
// RemoveFile on that box.
const StoredFile* DocumentStore::FindFile(int box, int file) const {
    const Box* b = FindBox(box);
    if (b == nullptr) return nullptr;
    for (const StoredFile& f : b->files) {
        if (f.number == file) return &f;
    }
    return nullptr;
}

DocumentStore DocumentStore::WithSampleDocument() {
    DocumentStore store;
    store.AddBox(1, "OFFICE");
    std::vector<Page> pages;
    for (Bitmap& page : MakeSampleDocument()) pages.push_back(Page{std::move(page), 0});
    FileOptions options;
    options.coding = Coding::MMR;
    // The month sits in the high byte and the day in the low byte: 12 * 256 + 13 = 3085, or
    // 0x0C0D. The time below packs hour and minute the same way.
    options.date = 12 * 256 + 13;  // 13 December
    options.time = 9 * 256 + 30;   // 09:30
    store.FeedFile(1, store.AddFile(1, std::move(pages), options));
    return store;
}

DocumentStore DocumentStore::WithImages(const std::vector<std::string>& paths, const FileOptions& options,
                                        int resolution) {
    DocumentStore store;
    store.AddBox(1, "OFFICE");
    store.FeedFile(1, store.AddFileFromImages(1, paths, options, resolution));
    return store;
}

void DocumentStore::FeedFile(int box, int file) {
    const StoredFile* stored = FindFile(box, file);
    if (stored == nullptr) throw std::invalid_argument("no file " + std::to_string(file) + " in box " + std::to_string(box));
    // This copies the page pointers, not the bitmaps, so the feeder shares coded data with the box
    // file and keeps its pages if that file is removed.
    feeder_ = *stored;
    feeder_.number = 0;
}

}  // namespace qm::emulator
