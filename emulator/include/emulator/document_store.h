// The emulated scanner's memory: numbered boxes with names, each holding
// numbered files of coded pages, plus the document lying in the feeder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/bitmap.h"
#include "emulator/fax_coding.h"

namespace qm::emulator {

// A page as handed to the store: the bitmap and its resolution code
// (0 = 200 dpi, 1 = 300 dpi, 2 = 400 dpi, 3 = 600 dpi).
struct Page {
    Bitmap bitmap;
    int resolution = 0;
};

// A stored page. The coded forms are made on first use and kept.
class StoredPage {
public:
    StoredPage(Bitmap bitmap, int resolution);
    const Bitmap& Image() const { return bitmap_; }
    int Resolution() const { return resolution_; }
    // Safe from several threads: stores copied from one another share pages.
    const std::vector<std::uint8_t>& Coded(Coding coding) const;

private:
    Bitmap bitmap_;
    int resolution_;
    mutable std::mutex codedMutex_;
    mutable std::map<Coding, std::vector<std::uint8_t>> coded_;
};

struct FileOptions {
    Coding coding = Coding::MMR;  // the coding the file is sent in unless a command asks otherwise
    std::uint16_t date = 0;       // when it was stored: month * 256 + day (0: unknown)
    std::uint16_t time = 0;       // hour * 256 + minute
};

struct StoredFile {
    int number = 0;
    FileOptions options;
    std::vector<std::shared_ptr<const StoredPage>> pages;
};

struct Box {
    int number = 0;
    std::string name;
    std::vector<StoredFile> files;  // in storing order
    int nextFileNumber = 1;
};

class DocumentStore {
public:
    static constexpr int kMaxBoxes = 20;       // boxes 1..20
    static constexpr std::size_t kNameLength = 16;
    static constexpr std::size_t kMaxPages = 65535;

    // Throws std::invalid_argument for a number outside 1..20, a number in
    // use, or a name longer than 16 bytes or with bytes outside printable ASCII.
    void AddBox(int number, const std::string& name);
    // Stores a file in a box and returns its number (numbers count up per box
    // and are not reused). Codes every page in the file's coding at once, so
    // that a page that cannot be coded fails here (PageError).
    // Throws std::invalid_argument for an unknown box, no pages, too many
    // pages or a bad resolution code.
    int AddFile(int box, std::vector<Page> pages, const FileOptions& options = {});
    // The same with pages read from PBM or TIFF files (PageError names the file).
    int AddFileFromImages(int box, const std::vector<std::string>& paths,
                          const FileOptions& options = {}, int resolution = 0);
    bool RemoveFile(int box, int file);

    // The document that START scans. It stays in the feeder after a scan.
    void SetFeeder(std::vector<Page> pages, const FileOptions& options = {});
    const StoredFile& Feeder() const { return feeder_; }
    // The feeder holds the sheets of a stored file (they share their coded
    // forms). Throws std::invalid_argument for a file that does not exist.
    void FeedFile(int box, int file);

    const Box* FindBox(int number) const;
    const StoredFile* FindFile(int box, int file) const;
    const std::map<int, Box>& Boxes() const { return boxes_; }

    // The default contents: box 1 "OFFICE" holding file 1, the three-page
    // sample document (MMR, 200 dpi), and the same document in the feeder.
    static DocumentStore WithSampleDocument();
    // Box 1 "OFFICE" holding file 1 of the pages read from these PBM or TIFF
    // files, and the same pages in the feeder (PageError names a bad file).
    static DocumentStore WithImages(const std::vector<std::string>& paths, const FileOptions& options = {},
                                    int resolution = 0);

private:
    static std::vector<std::shared_ptr<const StoredPage>> Prepare(std::vector<Page> pages,
                                                                  Coding coding);

    std::map<int, Box> boxes_;
    StoredFile feeder_;
};

}  // namespace qm::emulator
