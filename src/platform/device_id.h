// The IEEE 1284 device ID as the printer class driver answers it.
#pragma once

#include <cstddef>

namespace qm::platform::detail {

// Copies the ID out of `answer` (`answerSize` bytes received) into `out` (at
// most `outSize` bytes) and returns the bytes copied. The answer starts with a
// big-endian length that counts its own two bytes; the length comes from the
// device, so nothing past `answerSize` is ever read. 0 means no ID.
std::size_t ExtractDeviceId(const unsigned char* answer, std::size_t answerSize, void* out,
                            std::size_t outSize);

}  // namespace qm::platform::detail
