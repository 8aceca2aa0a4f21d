// Fuzz target: the library's page decoder on coded page files, as a received
// page is decoded, then the BMP a host receives.
//
// The input holds two pages, each as: a byte with the compression type
// (value % 5: 0 and 4 name no decoder, 1 MH, 2 MR, 3 MMR), the line width as
// a 16-bit word (0 and 65535 included), the height as a 16-bit word, a byte
// with the resolution code (0..255) and a last byte (once the BMP's open mode,
// now unused, kept so that the corpus keeps its meaning); then a 16-bit length and that many coded bytes. The second page takes
// the rest of the input.
//
// The first page is decoded, then the second, then the first again: the
// decoders keep their tables and line arrays in globals, and a page must
// decode the same whatever was decoded before it. Each decoded page becomes
// a BMP; no temporary file may be left.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_env.h"
#include "fuzz_input.h"
#include "quelmorn/decoder.h"
#include "quelmorn/platform.h"

namespace {

struct FuzzPage {
    qm::decoder::PageRecord record;
    std::string coded;
};

FuzzPage ReadPage(qm::fuzz::FuzzInput& in, bool last) {
    FuzzPage page;
    page.record.coding = in.Byte() % 5;
    page.record.width = in.Word();
    page.record.height = in.Word();
    page.record.resolution = in.Byte();
    in.Byte();
    page.coded = last ? in.RestString() : in.Take(static_cast<std::size_t>(in.Word()));
    return page;
}

std::string FileBytes(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Decodes one page as the delivery does; returns the decoded page file's bytes.
std::string DecodeOne(FuzzPage& page) {
    using namespace qm;
    char directory[MAX_PATH] = {};
    char codedPath[MAX_PATH] = {};
    if (GetTempPathA(MAX_PATH, directory) == 0 || GetTempFileNameA(directory, "IMD", 0, codedPath) == 0) {
        fuzz::Finding("no page file");
    }
    {
        std::ofstream coded(codedPath, std::ios::binary | std::ios::trunc);
        coded.write(page.coded.data(), static_cast<std::streamsize>(page.coded.size()));
    }
    std::string path;
    const qm::decoder::Outcome outcome = decoder::DecodePageFile(page.record, codedPath, &path);
    if (path == codedPath) fuzz::Finding("the decoded page file is the coded one");
    if (platform::FileExists(codedPath)) fuzz::Finding("the coded page file was not deleted");
    if (outcome == decoder::Outcome::kNone) fuzz::Finding("the decode reported no outcome");
    std::string decoded;
    if (!path.empty()) {
        decoded = FileBytes(path.c_str());
        const bool made = decoder::WritePageBmp(path, page.record);
        if (made != platform::FileExists(path.c_str())) fuzz::Finding("the BMP writer's answer is not what it left");
        if (made) {
            const std::string bmp = FileBytes(path.c_str());
            if (bmp.size() < 62 || bmp[0] != 'B' || bmp[1] != 'M') fuzz::Finding("not a BMP");
            DeleteFileA(path.c_str());
        }
    }
    return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qm::fuzz::InitEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qm::fuzz::FuzzInput in(data, size);
    FuzzPage first = ReadPage(in, false);
    FuzzPage second = ReadPage(in, true);
    const std::string alone = DecodeOne(first);
    DecodeOne(second);
    if (DecodeOne(first) != alone) qm::fuzz::Finding("a page decodes differently after another page");
    qm::fuzz::ExpectNoTempFiles("by a decode");
    return 0;
}
