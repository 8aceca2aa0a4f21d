// Differential fuzz target: decoding with code tables against decoding a bit
// at a time (the reference). Both run the same decoder engine; what differs
// is how codes are recognised and how bits are taken from the data.
//
// Input: byte 0 picks the decoder (value % 3: MH, MR, MMR) unless the
// environment variable QM_DIFFERENTIAL_CODING (0, 1 or 2) fixes it for a
// session; bytes 1 and 2 give the line width (1 + big-endian value % 4096),
// which also bounds the page to 1024 rows of it; the rest is the coded page.
// The decoded pages must be equal byte for byte and the outcomes the same,
// or the target aborts with both described.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decode/decoders.h"

namespace {

struct Result {
    std::vector<std::uint8_t> decoded;
    qm::DecodeOutcome outcome;
};

Result Run(int coding, qm::DecoderPath path, const std::uint8_t* data, std::size_t size, int width) {
    qm::PageDecoder decoder(coding + 1, width, path);
    decoder.SetPixelLimit(qm::PagePixelLimit(width, 1024));
    Result result;
    result.outcome = decoder.DecodeMemory(data, size, result.decoded);
    return result;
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

    const Result perBit = Run(coding, qm::DecoderPath::kPerBit, data + 3, size - 3, width);
    const Result fast = Run(coding, qm::DecoderPath::kFast, data + 3, size - 3, width);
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
