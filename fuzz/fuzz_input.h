// Reads a fuzz input from the front: small header fields first, the rest as
// the payload. Reading past the end yields zeros, so every input is usable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Big-endian 16-bit word.
    int Word() {
        const int high = Byte();
        return high * 256 + Byte();
    }
    // The bytes not read yet.
    const std::uint8_t* Rest() const { return data_ + pos_; }
    std::size_t RestSize() const { return size_ - pos_; }
    std::string RestString() const { return std::string(reinterpret_cast<const char*>(Rest()), RestSize()); }
    // The next n bytes (fewer at the end) as a string.
    std::string Take(std::size_t n) {
        if (n > size_ - pos_) n = size_ - pos_;
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace qm::fuzz
