// The public decoder (quelmorn/decoder.h) on the library's decoders.
#include "quelmorn/decoder.h"

#include <cstdlib>
#include <exception>
#include <new>

#include "base/page_info.h"
#include "decode/code_reader.h"
#include "decode/decode.h"
#include "decode/decoders.h"
#include "decode/pixel_writer.h"
#include "pipeline/bmp_writer.h"

namespace qm::decoder {

namespace {

// Page records carry the coding number unchanged into PageDecoder and CDecode, so a value that
// differed between the two sets would pick another decoder without any error.
static_assert(kCodingMH == kCompressMH && kCodingMR == kCompressMR && kCodingMMR == kCompressMMR &&
                  kMaxLinePixels == qm::kMaxLinePixels,
              "the public constants are the decoder's own");
// Outcomes cross between the two enums by number alone, in Public and in OutcomeText; renumbering
// one of these four on one side stops the build here.
static_assert(static_cast<int>(Outcome::kNoMemory) == static_cast<int>(DecodeOutcome::kNoMemory) &&
                  static_cast<int>(Outcome::kEndOfPage) == static_cast<int>(DecodeOutcome::kEndOfPage) &&
                  static_cast<int>(Outcome::kCancelled) == static_cast<int>(DecodeOutcome::kCancelled) &&
                  static_cast<int>(Outcome::kWriteFailed) == static_cast<int>(DecodeOutcome::kWriteFailed),
              "the public outcomes are the decoder's own");

Outcome Public(DecodeOutcome outcome) { return static_cast<Outcome>(static_cast<int>(outcome)); }

// Only these five fields are filled; anything else in PageInfo keeps what its own construction
// gives it.
PageInfo Record(const PageRecord& page) {
    PageInfo info;
    info.nCompress = page.coding;
    info.nWidth = page.width;
    info.nHeight = page.height;
    info.nResolution = page.resolution;
    info.nDataSize = page.dataSize;
    return info;
}

// One decode with the record's limits; any exception is a lack of memory.
template <class Run>
Outcome Guarded(Run run) {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        // The exception ends here, so callers get an outcome and need no try block of their own.
        return Outcome::kNoMemory;
    } catch (...) {
        // Exceptions other than bad_alloc come back as kNoDecoder, not as kNoMemory.
        return Outcome::kNoDecoder;
    }
}

// Any reading other than kBitByBit takes the fast path.
DecoderPath Path(CodeReading reading) {
    return reading == CodeReading::kBitByBit ? DecoderPath::kPerBit : DecoderPath::kFast;
}

// Limit and cancel flag must be set before the decoder runs. Callers that name no path get the one
// SelectedDecoderPath returns at the time of the call.
Outcome Decode(const PageRecord& page, ByteSource& source, PageSink& sink, const std::atomic<int>* cancel,
               DecoderPath path = SelectedDecoderPath()) {
    const PageInfo info = Record(page);
    PageDecoder decoder(page.coding, page.width, path);
    decoder.SetPixelLimit(PageRecordPixelLimit(&info));
    decoder.SetCancelFlag(cancel);
    return Public(decoder.Decode(source, sink));
}

}  // namespace

const char* OutcomeText(Outcome outcome) {
    return DecodeOutcomeText(static_cast<DecodeOutcome>(static_cast<int>(outcome)));
}

// The same figure that Decode and DecodeBytes set on their decoder, so a caller can learn it
// beforehand.
std::uint64_t PixelLimit(const PageRecord& page) {
    const PageInfo info = Record(page);
    return PageRecordPixelLimit(&info);
}

Outcome DecodeStream(const PageRecord& page, std::FILE* in, std::FILE* out, const std::atomic<int>* cancel) {
    return Guarded([&] {
        FileSource source(in);
        FileSink sink(out);
        return Decode(page, source, sink, cancel);
    });
}

Outcome DecodeStreamToBuffer(const PageRecord& page, std::FILE* in, std::uint8_t* buffer, std::size_t capacity,
                             std::size_t* written, const std::atomic<int>* cancel) {
    *written = 0;
    return Guarded([&] {
        FileSource source(in);
        BufferSink sink(buffer, capacity);
        // The outcome is held back so that the sink's size can be read after the decode, whatever
        // the outcome was. If an exception cuts the decode short, the count stays at 0.
        const Outcome outcome = Decode(page, source, sink, cancel);
        *written = sink.Size();
        return outcome;
    });
}

Outcome DecodeBytes(const PageRecord& page, const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>* out,
                    CodeReading reading) {
    return Guarded([&] {
        const PageInfo info = Record(page);
        PageDecoder decoder(page.coding, page.width, Path(reading));
        decoder.SetPixelLimit(PageRecordPixelLimit(&info));
        return Public(decoder.DecodeMemory(data, size, *out));
    });
}

Outcome DecodeBytesToBuffer(const PageRecord& page, const std::uint8_t* data, std::size_t size, std::uint8_t* buffer,
                            std::size_t capacity, std::size_t* written, CodeReading reading) {
    *written = 0;
    return Guarded([&] {
        MemorySource source(data, size);
        BufferSink sink(buffer, capacity);
        // The null pointer means this decode has no cancel flag; the path follows the caller's
        // reading, not the selected default.
        const Outcome outcome = Decode(page, source, sink, nullptr, Path(reading));
        *written = sink.Size();
        return outcome;
    });
}

Outcome DecodePageFile(const PageRecord& page, const std::string& codedPath, std::string* decodedPath) {
    // Cleared first, so every failure that returns early leaves an empty path.
    decodedPath->clear();
    return Guarded([&] {
        PageInfo info = Record(page);
        // Decompress takes a char**, so it gets a writable, zero-terminated copy and the caller's
        // string stays untouched.
        std::vector<char> buffer(codedPath.begin(), codedPath.end());
        buffer.push_back('\0');
        char* path = buffer.data();
        CDecode decode(page.coding, &info);
        decode.Decompress(&path);  // deletes the coded page file
        if (path == nullptr) return Outcome::kNoMemory;
        *decodedPath = path;
        // This must free the string Decompress put in path, never the vector's storage that path
        // pointed to before the call.
        std::free(path);
        // Read straight after Decompress, because another decode in between could replace the last
        // outcome.
        return Public(LastDecodeOutcome());
    });
}

bool WritePageBmp(const std::string& decodedPath, const PageRecord& page) {
    try {
        const PageInfo info = Record(page);
        // Open mode 1 leaves the rows without the 64 extra zero bytes of mode 0. The result is a
        // height, so 0 still counts as written and only a negative value is a failure.
        return WriteBmpFile(decodedPath.c_str(), &info, 1) >= 0;
    } catch (...) {
        return false;
    }
}

}  // namespace qm::decoder
