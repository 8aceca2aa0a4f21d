// Writes the emulated scanner's sample document: page-1.pbm ... and
// page-1.png ... in the directory given.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "emulator/sample_document.h"

// Makes and writes one page at a time, both formats before the next page, so pages finished before
// a failure stay on disk. An exception from any step ends the run with status 1; a wrong argument
// count gives 2.
int main(int argc, char** argv) {
    // The count is tested first, so argv[1] is only read when it exists.
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fprintf(argc == 2 ? stdout : stderr,
                     "usage: quelmorn-sample-document DIR\n"
                     "Writes the %d pages of the emulated scanner's sample document into DIR\n"
                     "as page-N.pbm (P4) and page-N.png.\n",
                     qm::emulator::kSamplePages);
        return argc == 2 ? 0 : 2;
    }
    try {
        std::string dir = argv[1];
        for (int n = 1; n <= qm::emulator::kSamplePages; ++n) {
            qm::emulator::Bitmap page = qm::emulator::MakeSamplePage(n);
            std::string base = dir + "/page-" + std::to_string(n);
            qm::emulator::WriteWholeFile(base + ".pbm", qm::emulator::EncodePbm(page));
            qm::emulator::WritePng(page, base + ".png");
            // Printed only once both files of the page are written, so no name is listed for a
            // page that threw.
            std::printf("%s.pbm\n%s.png\n", base.c_str(), base.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quelmorn-sample-document: %s\n", e.what());
        return 1;
    }
    return 0;
}
