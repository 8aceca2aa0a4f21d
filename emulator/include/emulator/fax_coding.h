// Fax coding of pages for the emulated scanner: ITU-T T.4 one-dimensional (MH),
// T.4 two-dimensional (MR) and T.6 (MMR), done with libtiff.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/bitmap.h"

namespace qm::emulator {

// The numbers are the compression types of the page information record.
enum class Coding : int { MH = 1, MR = 2, MMR = 3 };

// "mh", "mr", "mmr" (any case); nullopt for anything else.
std::optional<Coding> ParseCoding(const std::string& text);
const char* CodingName(Coding coding);

struct EncodeOptions {
    // MR only: a one-dimensionally coded line starts every K lines (2 or 4).
    int mrK = 4;
};

// The coded bytes of one page, least significant bit first (fill order
// LSB to MSB):
//  - MH: every line starts with an EOL; the page ends with RTC (6 EOLs).
//  - MR: every line starts with an EOL and its tag bit (1: the line is coded
//    one-dimensionally, 0: two-dimensionally); the page ends with RTC
//    (6 x EOL + 1).
//  - MMR: no EOLs; the page ends with EOFB (2 EOLs).
// Throws PageError when the page is empty or libtiff fails.
std::vector<std::uint8_t> EncodePage(const Bitmap& page, Coding coding,
                                     const EncodeOptions& options = {});

}  // namespace qm::emulator
