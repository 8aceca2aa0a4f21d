// Writes the seed corpus of the differential target: small pages coded by
// libtiff in each coding (MR with K = 2 and 4), whole and cut short, each
// behind the target's three-byte header.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/bitmap.h"
#include "emulator/fax_coding.h"
#include "emulator/sample_document.h"

namespace emu = qm::emulator;

namespace {

// Width is stored less 1, high byte first, because the target adds 1 back: 200 is written as 0,
// 199 and read as 1 + 199 % 4096 = 200. Only widths 1 to 4096 survive that round trip.
void Write(const std::filesystem::path& path, int coding, int width, const std::vector<std::uint8_t>& coded) {
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(coding),
                                       static_cast<std::uint8_t>(((width - 1) >> 8) & 0xFF),
                                       static_cast<std::uint8_t>((width - 1) & 0xFF)};
    bytes.insert(bytes.end(), coded.begin(), coded.end());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

emu::Bitmap Page(int kind, int width, int height) {
    emu::Bitmap page(width, height);
    switch (kind) {
        case 0: emu::DrawText(page, 2, 2, "INVOICE 1234 / Total $99.50", 1); break;
        case 1:
            emu::DrawFrame(page, 1, 1, width - 2, height - 2, 1);
            for (int i = 0; i < width; i += 3) page.FillRect(i, height / 2, 1 + i % 4, 1 + i % 3);
            break;
        default:
            // Black gets denser from left to right. The residue runs from 0 to 10 and its
            // threshold grows with x: at width 37 it is 0 in column 0, which stays white, and 396
            // / 37 = 10 in column 36, where only residue 10 stays white.
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    if (((x * 7 + y * 3) % 11) < (x * 11) / width) page.Set(x, y);
            break;
    }
    return page;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    int n = 0;
    for (int kind = 0; kind < 3; ++kind) {
        for (int width : {37, 64, 200}) {
            const emu::Bitmap page = Page(kind, width, 12);
            for (int coding = 0; coding < 4; ++coding) {
                emu::EncodeOptions options;
                options.mrK = coding == 3 ? 2 : 4;
                // Codings 1 and 3 are both MR and differ only in K, 4 and 2.
                const emu::Coding c = coding == 0 ? emu::Coding::MH : coding == 2 ? emu::Coding::MMR : emu::Coding::MR;
                const std::vector<std::uint8_t> coded = emu::EncodePage(page, c, options);
                // The header byte counts codings from 0, in the order of the target's kNames.
                const int target = static_cast<int>(c) - 1;
                // Both writes advance n, so a page and its cut copy have neighbouring numbers,
                // such as page-0 and cut-1, and n ends as the number of files: 3 * 3 * 4 * 2 = 72.
                Write(dir / ("page-" + std::to_string(n++)), target, width, coded);
                // Keeping the first half of the coded bytes makes the data stop before the page is
                // complete.
                const std::vector<std::uint8_t> cut(coded.begin(), coded.begin() + static_cast<long>(coded.size() / 2));
                Write(dir / ("cut-" + std::to_string(n++)), target, width, cut);
            }
        }
    }
    std::printf("%d seeds written to %s\n", n, argv[1]);
    return 0;
}
