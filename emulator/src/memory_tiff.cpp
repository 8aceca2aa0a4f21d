/*
 * Gives libtiff a file that lives in a byte vector. The constructor opens it with a set of
 * callbacks, and each of them gets the object itself as its handle and works on the shared buffer
 * and position. Error texts gather in a string, and Finish closes the TIFF and moves the bytes
 * out.
 */
#include "memory_tiff.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace qm::emulator::detail {

MemoryTiff::MemoryTiff(std::vector<std::uint8_t> bytes, const char* mode) : data_(std::move(bytes)) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    // The handlers go in before opening, because opening can already report errors. The object's
    // address is registered here, so it must stay put while the TIFF is open.
    TIFFOpenOptionsSetErrorHandlerExtR(options, &MemoryTiff::ErrorHandler, this);
    TIFFOpenOptionsSetWarningHandlerExtR(options, &MemoryTiff::WarningHandler, this);
    // Memory-mapping is off ("m"): the map procedures never hand out the buffer,
    // which may move while writing.
    std::string fullMode = std::string(mode) + "m";
    tiff_ = TIFFClientOpenExt("memory", fullMode.c_str(), this, &ReadProc, &WriteProc, &SeekProc,
                              &CloseProc, &SizeProc, &MapProc, &UnmapProc, options);
    TIFFOpenOptionsFree(options);
}

MemoryTiff::~MemoryTiff() {
    if (tiff_ != nullptr) TIFFClose(tiff_);
}

// Closing may still write through WriteProc, so it comes before the move. It may also report
// errors, so Errors() is worth checking afterwards. Clearing the pointer keeps the destructor from
// closing twice.
std::vector<std::uint8_t> MemoryTiff::Finish() {
    if (tiff_ != nullptr) {
        TIFFClose(tiff_);
        tiff_ = nullptr;
    }
    return std::move(data_);
}

tmsize_t MemoryTiff::ReadProc(thandle_t h, void* buf, tmsize_t size) {
    auto* self = static_cast<MemoryTiff*>(h);
    // A position at or past the end reads nothing; without this test the subtraction below would
    // wrap around.
    if (size <= 0 || self->pos_ >= self->data_.size()) return 0;
    std::uint64_t available = self->data_.size() - self->pos_;
    std::uint64_t n = std::min<std::uint64_t>(available, static_cast<std::uint64_t>(size));
    std::memcpy(buf, self->data_.data() + self->pos_, n);
    self->pos_ += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t MemoryTiff::WriteProc(thandle_t h, void* buf, tmsize_t size) {
    auto* self = static_cast<MemoryTiff*>(h);
    if (size <= 0) return 0;
    std::uint64_t end = self->pos_ + static_cast<std::uint64_t>(size);
    if (end > (std::uint64_t{1} << 31)) return -1;  // far beyond any page
    // A write past the end fills the gap with zeros: with 8 bytes held, 4 bytes written at
    // position 12 grow the buffer to 16. Writes inside the buffer overwrite in place.
    if (end > self->data_.size()) self->data_.resize(end);
    std::memcpy(self->data_.data() + self->pos_, buf, static_cast<std::size_t>(size));
    self->pos_ = end;
    return size;
}

toff_t MemoryTiff::SeekProc(thandle_t h, toff_t offset, int whence) {
    auto* self = static_cast<MemoryTiff*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = self->pos_;
    else if (whence == SEEK_END) base = self->data_.size();
    std::uint64_t target = base + offset;  // libtiff seeks forward only from a base
    if (target > (std::uint64_t{1} << 31)) return static_cast<toff_t>(-1);
    // The position may lie past the end; the buffer grows only when something is written there. A
    // refused seek leaves the position alone.
    self->pos_ = target;
    return target;
}

int MemoryTiff::CloseProc(thandle_t) { return 0; }

toff_t MemoryTiff::SizeProc(thandle_t h) { return static_cast<MemoryTiff*>(h)->data_.size(); }

int MemoryTiff::MapProc(thandle_t, void**, toff_t*) { return 0; }

void MemoryTiff::UnmapProc(thandle_t, void*, toff_t) {}

int MemoryTiff::ErrorHandler(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* self = static_cast<MemoryTiff*>(user);
    char text[512];
    // Longer messages are cut to 511 characters plus the terminator.
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (!self->errors_.empty()) self->errors_ += "; ";
    if (module != nullptr && *module != '\0') {
        self->errors_ += module;
        self->errors_ += ": ";
    }
    self->errors_ += text;
    return 1;  // handled: nothing goes to standard error
}

int MemoryTiff::WarningHandler(TIFF*, void*, const char*, const char*, va_list) {
    return 1;  // warnings (unknown tags and the like) are of no interest here
}

}  // namespace qm::emulator::detail
