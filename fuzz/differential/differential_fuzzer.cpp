// Differential fuzz target: decoding with code tables against decoding a bit
// at a time (the reference). Both run the same decoder engine; what differs
// is how codes are recognised and how bits are taken from the data. Both are
// also held against the oracle (element_oracle.cpp): the engine as it stood
// before it kept its state in registers, element by element with every limit
// checked at every run, so that a change made for speed cannot change what
// any input decodes to.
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

#include "element_oracle.h"
#include "quelmorn/decoder.h"

namespace {

struct Result {
    std::vector<std::uint8_t> decoded;
    qm::decoder::Outcome outcome;
};

Result Run(const qm::decoder::PageRecord& page, qm::decoder::CodeReading reading, const std::uint8_t* data,
           std::size_t size) {
    Result result;
    result.outcome = qm::decoder::DecodeBytes(page, data, size, &result.decoded, reading);
    return result;
}

// Aborts with both described when two decodes differ.
void Compare(const char* coding, int width, const char* nameA, const Result& a, const char* nameB, const Result& b) {
    if (a.outcome == b.outcome && a.decoded == b.decoded) return;
    std::size_t at = 0;
    while (at < a.decoded.size() && at < b.decoded.size() && a.decoded[at] == b.decoded[at]) ++at;
    std::fprintf(stderr, "%s (width %d): %s: %s, %zu bytes; %s: %s, %zu bytes; first difference at %zu\n", coding,
                 width, nameA, qm::decoder::OutcomeText(a.outcome), a.decoded.size(), nameB,
                 qm::decoder::OutcomeText(b.outcome), b.decoded.size(), at);
    std::abort();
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

    qm::decoder::PageRecord page;
    page.coding = coding + 1;
    page.width = width;
    page.height = 1024;
    const Result perBit = Run(page, qm::decoder::CodeReading::kBitByBit, data + 3, size - 3);
    const Result fast = Run(page, qm::decoder::CodeReading::kTables, data + 3, size - 3);
    Result oracle;
    oracle.outcome = qm::oracle::Decode(page, data + 3, size - 3, oracle.decoded);
    Compare(kNames[coding], width, "per-bit", perBit, "fast", fast);
    Compare(kNames[coding], width, "oracle", oracle, "per-bit", perBit);
    return 0;
}
