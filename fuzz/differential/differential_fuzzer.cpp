// Differential fuzz target: the fast decoders against the per-bit decoders.
//
// Input: byte 0 picks the decoder (value % 3: MH, MR, MMR) unless the
// environment variable QM_DIFFERENTIAL_CODING (0, 1 or 2) fixes it for a
// session; bytes 1 and 2 give the T.6 line width (1 + big-endian value %
// 4096); the rest is the coded page.
// Both decoders run on the same coded page file; the decoded page files must
// be equal byte for byte and the outcomes the same, or the target aborts with
// both described.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decode/decoders.h"
#include "decode/fast_decode.h"

namespace {

// A private directory for the two files, in memory where the system has one.
// Kept for the whole run (never destroyed), so that the clean-up at exit can
// still name it.
const std::string& WorkDir() {
    static const std::string* const dir = new std::string([] {
        std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        pattern += "/qm-differential-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] {
            std::remove((WorkDir() + "/coded").c_str());
            std::remove((WorkDir() + "/decoded").c_str());
            rmdir(WorkDir().c_str());
        });
        return pattern;
    }());
    return *dir;
}

std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::uint8_t buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

struct Result {
    std::vector<std::uint8_t> decoded;
    qm::DecodeOutcome outcome;
};

Result Run(int coding, bool bFast, const std::string& in, int width) {
    const std::string out = WorkDir() + "/decoded";
    std::remove(out.c_str());
    qm::SetDecodeOutcome(qm::DecodeOutcome::kNone);
    switch (coding) {
        case 0: (bFast ? qm::DecodeMHFast : qm::DecodeMH)(in.c_str(), out.c_str()); break;
        case 1: (bFast ? qm::DecodeMRFast : qm::DecodeMR)(in.c_str(), out.c_str()); break;
        default: (bFast ? qm::DecodeMMRFast : qm::DecodeMMR)(in.c_str(), out.c_str(), width); break;
    }
    return {ReadAll(out), qm::LastDecodeOutcome()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static const char* const kNames[] = {"MH", "MR", "MMR"};
    static const int fixedCoding = [] {
        const char* text = std::getenv("QM_DIFFERENTIAL_CODING");
        return text != nullptr && text[0] >= '0' && text[0] <= '2' && text[1] == '\0' ? text[0] - '0' : -1;
    }();
    const int coding = fixedCoding >= 0 ? fixedCoding : data[0] % 3;
    const int width = 1 + ((data[1] << 8) | data[2]) % 4096;

    const std::string in = WorkDir() + "/coded";
    std::FILE* f = std::fopen(in.c_str(), "wb");
    if (f == nullptr || std::fwrite(data + 3, 1, size - 3, f) != size - 3 || std::fclose(f) != 0) {
        std::perror("writing the coded page");
        std::abort();
    }
    const Result perBit = Run(coding, false, in, width);
    const Result fast = Run(coding, true, in, width);
    if (fast.outcome != perBit.outcome || fast.decoded != perBit.decoded) {
        std::size_t at = 0;
        while (at < fast.decoded.size() && at < perBit.decoded.size() && fast.decoded[at] == perBit.decoded[at])
            ++at;
        std::fprintf(stderr,
                     "%s (width %d): per-bit: %s, %zu bytes; fast: %s, %zu bytes; first difference at %zu\n",
                     kNames[coding], width, qm::DecodeOutcomeText(perBit.outcome), perBit.decoded.size(),
                     qm::DecodeOutcomeText(fast.outcome), fast.decoded.size(), at);
        std::abort();
    }
    return 0;
}
