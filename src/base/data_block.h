// One record from the device: its code, value word and data bytes.
#pragma once

#include <cstdint>
#include <memory>

namespace qm {

class CDataBlock {
public:
    // code, value and length hold unsigned 16-bit values.
    CDataBlock(int code, int value, int length)
        : m_nCode(code), m_nValue(value), m_nLength(length),
          m_pData(new std::uint8_t[static_cast<std::size_t>(length)]) {}
    virtual ~CDataBlock() = default;
    CDataBlock(const CDataBlock&) = delete;
    CDataBlock& operator=(const CDataBlock&) = delete;

    // Copies m_nLength bytes from source.
    void CopyIn(const std::uint8_t* source);

    // Big-endian word at data offset `offset`, or `fallback` when the record's
    // data does not reach that far.
    int WordAt(int offset, int fallback = 0) const;

    int m_nCode;
    int m_nValue;
    int m_nLength;
    std::unique_ptr<std::uint8_t[]> m_pData;
};

}  // namespace qm
