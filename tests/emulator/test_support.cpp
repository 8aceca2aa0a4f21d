/*
 * Lets tests act as the host: they send framed jobs through Win32 file calls to an installed
 * device and get its byte stream back as records. A Connection installs the device before opening
 * it and removes it on destruction, and its reader keeps unfinished bytes between reads. PagesFrom
 * then joins the image packets of the records into coded pages, and DecodeWithLibtiff turns such a
 * page into a bitmap through libtiff, independently of the emulator's own coder. Store and page
 * patterns are deterministic, so results can be compared bit by bit.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>

namespace qm::emulator::test {

// The line is not checked, so tests can also wrap commands that the device must refuse.
std::string Job(const std::string& line) {
    return std::string("\x1b%-12345X@PJL\r\n") + line + "\r\n\x1b%-12345X\r\n";
}

// Reads two bytes, high byte first, so 0x00 0x05 is 5. With 6 data bytes, 4 is the last valid
// offset. A word beyond the end marks the test as failed but does not stop it, and the odd return
// value keeps later comparisons from passing by chance.
std::uint16_t Record::Word(std::size_t offset) const {
    if (offset + 2 > data.size()) {
        ADD_FAILURE() << "record " << code << " has " << data.size() << " data bytes, word at "
                      << offset << " asked";
        return 0xDEAD;
    }
    return static_cast<std::uint16_t>(data[offset] << 8 | data[offset + 1]);
}

// Takes any slice of the stream and stores each record it completes. A frame has the start marker
// at 0, code at 6, value at 8, length at 10, data from 12, and ends with 2 bytes and the end
// marker.
void RecordReader::Feed(const std::uint8_t* data, std::size_t size) {
    buffer_.insert(buffer_.end(), data, data + size);
    static const std::string start = "%-123S", end = "%-456S";
    std::size_t pos = 0;
    while (true) {
        auto it = std::search(buffer_.begin() + static_cast<std::ptrdiff_t>(pos), buffer_.end(),
                              start.begin(), start.end());
        std::size_t at = static_cast<std::size_t>(it - buffer_.begin());
        if (it == buffer_.end()) {
            // Keep a tail that may be the beginning of a marker.
            std::size_t keep = 0;
            // Five bytes at most, as a full marker of six would have been found. The longest match
            // wins: a buffer ending in "%-1" keeps 3 bytes.
            for (std::size_t n = std::min<std::size_t>(5, buffer_.size() - pos); n > 0; --n) {
                if (std::equal(buffer_.end() - static_cast<std::ptrdiff_t>(n), buffer_.end(), start.begin())) {
                    keep = n;
                    break;
                }
            }
            // The kept tail is not counted yet; if it turns out to be garbage, a later call counts
            // it.
            skipped_ += buffer_.size() - pos - keep;
            pos = buffer_.size() - keep;
            break;
        }
        skipped_ += at - pos;
        pos = at;
        // The length field ends at byte 12. Leaving with pos at the marker keeps the partial frame
        // for the next call.
        if (buffer_.size() - at < 12) break;
        std::size_t length = static_cast<std::size_t>(buffer_[at + 10] << 8 | buffer_[at + 11]);
        // 12 bytes before the data and 8 after it make 20 the smallest frame. A smaller length
        // would put the end of the data before its start below.
        if (length < 20) {
            ++badFrames_;
            pos = at + 6;
            continue;
        }
        if (buffer_.size() - at < length) break;
        if (!std::equal(end.begin(), end.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(at + length - 6))) {
            ++badFrames_;
            // Goes on just behind the start marker and not behind the claimed length, which may be
            // wrong; a real record inside that span is still found.
            pos = at + 6;
            continue;
        }
        Record r;
        r.code = static_cast<std::uint16_t>(buffer_[at + 6] << 8 | buffer_[at + 7]);
        r.value = static_cast<std::uint16_t>(buffer_[at + 8] << 8 | buffer_[at + 9]);
        // Copies length - 20 bytes; a frame of 22 gives the 2 bytes at offsets 12 and 13.
        r.data.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(at + 12),
                      buffer_.begin() + static_cast<std::ptrdiff_t>(at + length - 8));
        records_.push_back(std::move(r));
        pos = at + length;
    }
    // Consumed bytes are removed once per call, after the loop, so positions stay valid while it
    // runs.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
}

std::vector<Record> RecordReader::Take() {
    std::vector<Record> out = std::move(records_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly. Bytes of an
    // unfinished record stay in the reader.
    records_.clear();
    return out;
}

Connection::Connection(std::shared_ptr<EmulatedDevice> device) : device_(std::move(device)) {
    // The device must be in place before CreateFileA looks for its name. A failed open is kept in
    // handle_ for the test to inspect.
    InstallDevice(device_);
    handle_ = CreateFileA(kDeviceName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

Connection::Connection(DeviceConfig config)
    : Connection(std::make_shared<EmulatedDevice>(SmallStore(), std::move(config))) {}

Connection::~Connection() {
    // The handle is closed while the device is still installed.
    if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
    UninstallDevice();
}

bool Connection::Send(const std::string& bytes) {
    DWORD written = 0;
    return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0;
}

// Reads until a call succeeds with zero bytes, the sign that the device has nothing more for now.
// A failed read marks the test as failed but still returns the records gathered so far.
std::vector<Record> Connection::ReadAll(DWORD chunk) {
    std::vector<std::uint8_t> buffer(chunk);
    while (true) {
        DWORD got = 0;
        if (!ReadFile(handle_, buffer.data(), chunk, &got, nullptr)) {
            ADD_FAILURE() << "ReadFile failed";
            break;
        }
        if (got == 0) break;
        reader_.Feed(buffer.data(), got);
    }
    return reader_.Take();
}

// Asks only for what is left, so the total does not exceed bytes. A record cut by that limit stays
// in the reader and comes out with a later read.
std::vector<Record> Connection::ReadSome(std::size_t bytes) {
    std::vector<std::uint8_t> buffer(bytes);
    DWORD got = 0;
    std::size_t total = 0;
    while (total < bytes &&
           ReadFile(handle_, buffer.data(), static_cast<DWORD>(bytes - total), &got, nullptr) && got > 0) {
        reader_.Feed(buffer.data(), got);
        total += got;
    }
    return reader_.Take();
}

Bitmap PatternPage(int width, int height, std::uint32_t seed) {
    Bitmap page(width, height);
    std::uint32_t s = seed;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // A linear congruential step modulo 2^32, so the same seed gives the same page. The
            // test below uses the upper bits, since the low bits of such a generator repeat
            // quickly.
            s = s * 1103515245u + 12345u;
            // Runs of varying length rather than noise, as on paper.
            if (((s >> 16) % 7) < 2 || (x / 13 + y / 5) % 4 == 0) page.Set(x, y);
        }
    }
    return page;
}

DocumentStore SmallStore() {
    // Made once: the sample pages take a while to draw and code.
    static const DocumentStore sample = DocumentStore::WithSampleDocument();
    // Each caller gets its own copy, so files added or deleted in one test do not reach the next.
    // Box 2 holds a two-page MH file as number 1 and a one-page MR file as number 2.
    DocumentStore store = sample;
    store.AddBox(2, "TEST");
    FileOptions mh;
    mh.coding = Coding::MH;
    store.AddFile(2, {Page{PatternPage(300, 40, 1), 0}, Page{PatternPage(200, 30, 2), 1}}, mh);
    FileOptions mr;
    mr.coding = Coding::MR;
    store.AddFile(2, {Page{PatternPage(120, 25, 3), 2}}, mr);
    return store;
}

namespace {

// Stands in for a file on disk. The position may lie beyond the end: a read there returns nothing
// and a write fills the gap with zeros.
struct MemoryFile {
    std::vector<std::uint8_t> data;
    std::uint64_t pos = 0;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    // Cuts the request to what is left: at position 8 of 10 bytes a request for 4 returns 2.
    std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size),
                                              f->pos < f->data.size() ? f->data.size() - f->pos : 0);
    std::memcpy(buf, f->data.data() + f->pos, n);
    f->pos += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    if (f->pos + static_cast<std::uint64_t>(size) > f->data.size()) f->data.resize(f->pos + size);
    std::memcpy(f->data.data() + f->pos, buf, static_cast<std::size_t>(size));
    f->pos += static_cast<std::uint64_t>(size);
    return size;
}
// The offset type is unsigned, so a negative step arrives as a huge number; the addition wraps
// around and still lands in the right place.
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    std::uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->data.size() : 0;
    f->pos = base + off;
    return f->pos;
}
// Nothing is freed, because the caller owns the data and reopens it after closing.
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemoryFile*>(h)->data.size(); }
// Returning 0 says that mapping is not available, so libtiff reads through MemRead.
int MemMap(thandle_t, void**, toff_t*) { return 0; }
void MemUnmap(thandle_t, void*, toff_t) {}

TIFF* Open(MemoryFile& f, const char* mode) {
    return TIFFClientOpen("test", mode, &f, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

}  // namespace

// Wraps the coded bytes unchanged in a one-strip TIFF in memory, then has libtiff decode that
// strip. Width, height and coding must match those used for coding; a wrong byte count throws.
Bitmap DecodeWithLibtiff(const std::vector<std::uint8_t>& coded, Coding coding, int width, int height) {
    MemoryFile file;
    TIFF* out = Open(file, "wm");
    if (out == nullptr) throw std::runtime_error("TIFFClientOpen for writing failed");
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    // Tells libtiff that the first bit of the code sits in the lowest bit of each byte.
    TIFFSetField(out, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(height));
    if (coding == Coding::MMR) {
        TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    } else {
        TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
        // MR needs the two-dimensional option; MH is the same compression without it.
        TIFFSetField(out, TIFFTAG_GROUP3OPTIONS, coding == Coding::MR ? GROUP3OPT_2DENCODING : 0);
    }
    std::vector<std::uint8_t> raw = coded;
    TIFFWriteRawStrip(out, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
    // Closing writes the directory, so it must come before the data is opened for reading.
    TIFFClose(out);

    file.pos = 0;
    TIFF* in = Open(file, "rm");
    if (in == nullptr) throw std::runtime_error("TIFFClientOpen for reading failed");
    Bitmap page(width, height);
    tmsize_t size = static_cast<tmsize_t>(page.Bits().size());
    // Decodes straight into the bitmap, which works because its rows lie one after another with
    // the same byte padding as libtiff's.
    tmsize_t got = TIFFReadEncodedStrip(in, 0, page.Row(0), size);
    TIFFClose(in);
    // Checked after closing, so the throw leaks no handle. libtiff returns -1 on errors, which
    // fails this comparison too.
    if (got != size) throw std::runtime_error("TIFFReadEncodedStrip decoded " + std::to_string(got) + " bytes");
    // Bits beyond the width must be cleared, or they could spoil comparisons with other bitmaps.
    page.ClearPadding();
    return page;
}

// Joins the data behind the three leading words of each image packet. A page ends only at a packet
// whose first word is 3, not when the page number changes, and an unfinished last page is returned
// as well.
std::vector<std::vector<std::uint8_t>> PagesFrom(const std::vector<Record>& records) {
    std::vector<std::vector<std::uint8_t>> pages;
    bool open = false;
    for (const Record& r : records) {
        if (r.code != code::kImageData) continue;
        if (!open) pages.emplace_back();
        open = true;
        pages.back().insert(pages.back().end(), r.data.begin() + 6, r.data.end());
        if (r.Word(0) == 3) open = false;
    }
    return pages;
}

std::vector<std::uint16_t> Codes(const std::vector<Record>& records) {
    std::vector<std::uint16_t> codes;
    for (const Record& r : records) codes.push_back(r.code);
    return codes;
}

}  // namespace qm::emulator::test
