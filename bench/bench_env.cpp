/*
 * Keeps the fixtures of a benchmark run in function-local statics, built on first use and then
 * shared by reference until exit. CodedPage takes its pixels from TestPage and caches what the
 * encoder makes of them, while PackedPage returns the same pixels as the bytes a decoder has to
 * reproduce. The byte helpers throw when the stream reports a failure.
 */
#include "bench_env.h"

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "pages.h"

namespace qmbench {

namespace fs = std::filesystem;

namespace {
struct Scratch {
    std::string path;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so afterwards the pattern holds the real path.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch directory");
        path = pattern;
    }
    ~Scratch() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};
}  // namespace

const std::string& ScratchDir() {
    static Scratch scratch;
    return scratch.path;
}

std::string ScratchFile(const std::string& name) { return ScratchDir() + "/" + name; }

void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream failed too, so this one test covers it.
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* PageName(PageKind kind) {
    switch (kind) {
        case PageKind::kText: return "text";
        case PageKind::kLineArt: return "lineart";
        case PageKind::kHalftone: return "halftone";
    }
    return "?";
}

// The first call draws all three pages, whichever kind it asks for.
const qm::emulator::Bitmap& TestPage(PageKind kind) {
    static const qm::emulator::Bitmap text = MakeTextPage();
    static const qm::emulator::Bitmap lineArt = MakeLineArtPage();
    static const qm::emulator::Bitmap halftone = MakeHalftonePage();
    switch (kind) {
        case PageKind::kText: return text;
        case PageKind::kLineArt: return lineArt;
        case PageKind::kHalftone: return halftone;
    }
    return text;
}

const Bytes& CodedPage(PageKind kind, qm::emulator::Coding coding) {
    // Map entries stay put as others are added, so references already returned remain valid.
    static std::map<std::pair<PageKind, qm::emulator::Coding>, Bytes> cache;
    auto key = std::make_pair(kind, coding);
    auto it = cache.find(key);
    if (it == cache.end()) {
        qm::emulator::EncodeOptions options;
        options.mrK = 4;
        it = cache.emplace(key, qm::emulator::EncodePage(TestPage(kind), coding, options)).first;
    }
    return it->second;
}

Bytes PackedPage(PageKind kind) {
    const qm::emulator::Bitmap& page = TestPage(kind);
    // 1728 pixels make 216 bytes a row, with no padding bits to compare.
    if (page.Width() % 8 != 0) throw std::logic_error("test pages are whole bytes wide");
    return page.Bits();
}

long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace qmbench
