// What the benchmarks share: a private scratch directory that is also the
// library's temporary directory, the test pages and their coded forms, and
// the summary printed after the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/bitmap.h"
#include "emulator/fax_coding.h"

namespace qmbench {

using Bytes = std::vector<std::uint8_t>;

// The scratch directory (made on first use, removed at exit).
const std::string& ScratchDir();
std::string ScratchFile(const std::string& name);

void WriteBytes(const std::string& path, const Bytes& bytes);
Bytes ReadBytes(const std::string& path);

// The three kinds of page the decoders are measured on, 1728 x 2200 pixels.
enum class PageKind { kText, kLineArt, kHalftone };
inline constexpr PageKind kPageKinds[] = {PageKind::kText, PageKind::kLineArt, PageKind::kHalftone};
const char* PageName(PageKind kind);
const qm::emulator::Bitmap& TestPage(PageKind kind);
// The page coded by libtiff (MR with K = 4); made once.
const Bytes& CodedPage(PageKind kind, qm::emulator::Coding coding);
// The page as a decoded page file holds it (rows are whole bytes at 1728).
Bytes PackedPage(PageKind kind);

// Peak resident memory of this process so far, in KiB.
long PeakRssKiB();

}  // namespace qmbench
