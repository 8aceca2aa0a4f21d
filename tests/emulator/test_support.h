// Test helpers: the host's side of the wire written afresh (job frames, a
// record reader), a connection to the emulated device through the platform
// calls, and a libtiff decoder for coded pages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/bitmap.h"
#include "emulator/device.h"
#include "emulator/fax_coding.h"

namespace qm::emulator::test {

// ESC "%-12345X@PJL" CR LF line CR LF ESC "%-12345X" CR LF.
std::string Job(const std::string& line);

struct Record {
    std::uint16_t code = 0;
    std::uint16_t value = 0;
    std::vector<std::uint8_t> data;
    // Big-endian word at a data offset; the test fails when it lies outside.
    std::uint16_t Word(std::size_t offset) const;
};

// Cuts records out of a byte stream: skips bytes up to a start marker, checks
// the length field and the end marker.
class RecordReader {
public:
    void Feed(const std::uint8_t* data, std::size_t size);
    std::vector<Record> Take();
    std::size_t SkippedBytes() const { return skipped_; }
    std::size_t BadFrames() const { return badFrames_; }
    std::size_t Pending() const { return buffer_.size(); }

private:
    std::vector<std::uint8_t> buffer_;
    std::vector<Record> records_;
    std::size_t skipped_ = 0;
    std::size_t badFrames_ = 0;
};

// Installs a device and opens "\\.\DOLV1" through CreateFileA.
class Connection {
public:
    explicit Connection(std::shared_ptr<EmulatedDevice> device);
    explicit Connection(DeviceConfig config = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    EmulatedDevice& Device() { return *device_; }
    HANDLE Handle() const { return handle_; }
    bool Send(const std::string& bytes);  // WriteFile
    // Reads until the device has nothing ready, in reads of at most `chunk` bytes.
    std::vector<Record> ReadAll(DWORD chunk = 5000);
    // Reads at most `bytes` bytes in total.
    std::vector<Record> ReadSome(std::size_t bytes);
    RecordReader& Reader() { return reader_; }

private:
    std::shared_ptr<EmulatedDevice> device_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    RecordReader reader_;
};

// The default store with a small extra box for quick tests: box 2 "TEST"
// holding file 1 of two small pages (MH) and file 2 of one page (MR).
DocumentStore SmallStore();
Bitmap PatternPage(int width, int height, std::uint32_t seed);

// Decodes coded bytes (LSB first) with libtiff into a bitmap.
Bitmap DecodeWithLibtiff(const std::vector<std::uint8_t>& coded, Coding coding, int width,
                         int height);

// Joins the coded bytes of the image packets of each page (in arrival order).
std::vector<std::vector<std::uint8_t>> PagesFrom(const std::vector<Record>& records);
std::vector<std::uint16_t> Codes(const std::vector<Record>& records);

}  // namespace qm::emulator::test
