// Fuzz target: the fax decoders through the front end, then the BMP writer.
//
// The input holds two pages, each as: a byte with the compression type
// (value % 5: 0 and 4 name no decoder, 1 MH, 2 MR, 3 MMR), the line width as
// a 16-bit word (0 and 65535 included), the height as a 16-bit word, a byte
// with the resolution code (0..255) and, in bit 0 of a last byte, the open
// mode; then a 16-bit length and that many coded bytes. The second page takes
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

#include "decode/decode.h"
#include "fuzz_env.h"
#include "fuzz_input.h"
#include "pipeline/bmp_writer.h"
#include "quelmorn/platform.h"

namespace {

struct FuzzPage {
    qm::PageInfo info;
    int openMode = 1;
    std::string coded;
};

FuzzPage ReadPage(qm::fuzz::FuzzInput& in, bool last) {
    FuzzPage page;
    page.info.nCompress = in.Byte() % 5;
    page.info.nWidth = in.Word();
    page.info.nHeight = in.Word();
    page.info.nResolution = in.Byte();
    page.openMode = in.Byte() & 1;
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
    char* path = codedPath;
    CDecode decode(page.info.nCompress, &page.info);
    if (decode.Decompress(&path) != 1) fuzz::Finding("Decompress did not return 1");
    if (path == codedPath || path == nullptr) fuzz::Finding("Decompress left the path alone");
    if (platform::FileExists(codedPath)) fuzz::Finding("the coded page file was not deleted");
    std::string decoded;
    if (path[0] != '\0') {
        decoded = FileBytes(path);
        WriteBmpFile(path, &page.info, page.openMode);
        if (platform::FileExists(path)) {
            const std::string bmp = FileBytes(path);
            if (bmp.size() < 62 || bmp[0] != 'B' || bmp[1] != 'M') fuzz::Finding("not a BMP");
            DeleteFileA(path);
        }
    }
    std::free(path);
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
