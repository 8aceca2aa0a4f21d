// qm_decode_once: decodes one test page from memory a given number of times,
// for counting instructions with callgrind (run it with 1 and with 2 decodes
// and take the difference: the page drawing and coding cancel out).
//
//   qm_decode_once <mh|mr|mmr> <text|lineart|halftone> <tables|perbit|libtiff> <times>
//   qm_decode_once --text-page DIR   writes DIR/text.mmr and DIR/text.tif, the
//       text page's first 2156 rows coded with T.6 (for the whole-process
//       comparison of "quelmorn decode" and qm_libtiff_pbm)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_env.h"
#include "pages.h"
#include "libtiff_decode.h"
#include "quelmorn/decoder.h"

namespace {

int WriteTextPage(const std::string& dir) {
    const qm::emulator::Bitmap& full = qmbench::TestPage(qmbench::PageKind::kText);
    constexpr int kRows = 2156;
    qm::emulator::Bitmap page(full.Width(), kRows);
    for (int y = 0; y < kRows; ++y) std::memcpy(page.Row(y), full.Row(y), (full.Width() + 7) / 8);
    const qmbench::Bytes coded = qm::emulator::EncodePage(page, qm::emulator::Coding::MMR);
    qmbench::WriteBytes(dir + "/text.mmr", coded);
    qmbench::WriteTiffWrapping(dir + "/text.tif", coded, qm::emulator::Coding::MMR, page.Width(), kRows);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using qm::emulator::Coding;
    if (argc == 3 && std::strcmp(argv[1], "--text-page") == 0) return WriteTextPage(argv[2]);
    if (argc != 5) {
        std::fprintf(stderr, "usage: qm_decode_once <mh|mr|mmr> <text|lineart|halftone> <tables|perbit|libtiff> <times>\n");
        return 2;
    }
    const std::string coding = argv[1], page = argv[2], path = argv[3];
    const int times = std::atoi(argv[4]);
    const Coding c = coding == "mh" ? Coding::MH : coding == "mr" ? Coding::MR : Coding::MMR;
    const qmbench::PageKind kind = page == "text"      ? qmbench::PageKind::kText
                                   : page == "lineart" ? qmbench::PageKind::kLineArt
                                                       : qmbench::PageKind::kHalftone;
    const qmbench::Bytes& coded = qmbench::CodedPage(kind, c);
    const qmbench::Bytes expected = qmbench::PackedPage(kind);
    qmbench::Bytes out(expected.size() + 8);
    if (path == "libtiff") {
        const std::string tiff = qmbench::ScratchFile("once.tif");
        qmbench::WriteTiffWrapping(tiff, coded, c, qmbench::kPageWidth, qmbench::kPageHeight);
        qmbench::MemoryTiff memoryTiff(qmbench::ReadBytes(tiff));
        for (int i = 0; i < times; ++i)
            if (!memoryTiff.DecodeStrip(out)) return 1;
        return 0;
    }
    const qm::decoder::CodeReading reading =
        path == "perbit" ? qm::decoder::CodeReading::kBitByBit : qm::decoder::CodeReading::kTables;
    qm::decoder::PageRecord record;
    record.coding = static_cast<int>(c);
    record.width = qmbench::kPageWidth;
    record.height = qmbench::kPageHeight;
    for (int i = 0; i < times; ++i) {
        std::size_t written = 0;
        if (qm::decoder::DecodeBytesToBuffer(record, coded.data(), coded.size(), out.data(), out.size(), &written,
                                             reading) != qm::decoder::Outcome::kEndOfPage)
            return 1;
        if (written != expected.size() || std::memcmp(out.data(), expected.data(), expected.size()) != 0) return 1;
    }
    return 0;
}
