// The library's page decoder for programs beside it (the quelmorn tool's
// decode command, the benchmarks, the fuzz targets): the same decoders, the
// same limits a received page is decoded under, and the BMP a host receives.
// Part of the static library the tool links (quelmorn_core); the shared
// library exports only its six entry points, and none of these.
//
// Nothing here throws: every failure is an outcome.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qm::decoder {

// How a decode ended. The decoded page keeps what was decoded up to then.
enum class Outcome : int {
    kNone = 0,         // no decode has run
    kEndOfPage,        // the end-of-page mark was reached
    kEndOfInput,       // the coded data ended before the end-of-page mark
    kInvalidCode,      // bits that form no code
    kInvalidData,      // codes that cannot describe a line, or more pixels than the page may have
    kUncompressed,     // T.6 extension code for uncompressed mode (not supported)
    kCancelled,        // the cancel flag was set
    kInputOpenFailed,  // the coded page file could not be opened
    kOutputOpenFailed, // the decoded page file could not be made or opened
    kReadFailed,       // reading the coded data failed
    kWriteFailed,      // writing the decoded data failed (or it did not fit)
    kNoDecoder,        // the coding names no decoder
    kNoMemory,         // no memory for the decode
};
const char* OutcomeText(Outcome outcome);

// The codings (PageRecord::coding).
inline constexpr int kCodingMH = 1;   // ITU-T T.4 one-dimensional
inline constexpr int kCodingMR = 2;   // ITU-T T.4 two-dimensional
inline constexpr int kCodingMMR = 3;  // ITU-T T.6
// The widest line the decoders take.
inline constexpr int kMaxLinePixels = 1 << 24;

// What the device announces of a page, which sets the decode's limits.
struct PageRecord {
    int coding = 0;      // 1 MH, 2 MR, 3 MMR
    int width = 0;       // pixels per line
    int height = 0;      // lines (0: unknown)
    int resolution = 0;  // 0..3 = 200, 300, 400, 600 dpi
    int dataSize = 0;    // coded bytes announced
};
// The most pixels a page with this record may decode to.
std::uint64_t PixelLimit(const PageRecord& page);

// The decoded page is the rows of `width` pixels one after the other, 1 a
// black pixel, most significant bit first, without padding between rows.
//
// A one- or two-dimensional decode stops when *cancel becomes non-zero (null:
// never); a T.6 decode runs to its end.
//
// From the stream `in` to its end into the stream `out`.
Outcome DecodeStream(const PageRecord& page, std::FILE* in, std::FILE* out, const std::atomic<int>* cancel = nullptr);
// From the stream `in` into the caller's buffer; `*written` gets the bytes
// decoded. A page that does not fit fails as kWriteFailed.
Outcome DecodeStreamToBuffer(const PageRecord& page, std::FILE* in, std::uint8_t* buffer, std::size_t capacity,
                             std::size_t* written, const std::atomic<int>* cancel = nullptr);
// How codes are read from the coded data: by tables, as the library decodes
// every page, or a bit at a time, the slower reference the tables are held
// against (for cross-checks and measurements). Both give the same decoded
// page and outcome on every input.
enum class CodeReading : int { kTables = 0, kBitByBit = 1 };

// From coded bytes in memory into `out` (emptied first).
Outcome DecodeBytes(const PageRecord& page, const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>* out,
                    CodeReading reading = CodeReading::kTables);
// From coded bytes in memory into the caller's buffer; `*written` gets the
// bytes decoded. A page that does not fit fails as kWriteFailed.
Outcome DecodeBytesToBuffer(const PageRecord& page, const std::uint8_t* data, std::size_t size, std::uint8_t* buffer,
                            std::size_t capacity, std::size_t* written, CodeReading reading = CodeReading::kTables);

// As the library does with a page it received: decodes the coded page file
// `codedPath` (which is deleted) into a new decoded page file in the
// temporary directory, whose path goes to `decodedPath` ("" when none was made).
Outcome DecodePageFile(const PageRecord& page, const std::string& codedPath, std::string* decodedPath);
// Replaces the decoded page file by the BMP the library hands a host (1 bit,
// rows padded to 32 bits, the top row first). False when it cannot be made.
bool WritePageBmp(const std::string& decodedPath, const PageRecord& page);

}  // namespace qm::decoder
