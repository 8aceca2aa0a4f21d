// The IEEE 1284 device ID as the printer class driver answers it.
#pragma once

#include <cstddef>
#include <string>

namespace qm::platform::detail {

// Copies the ID out of `answer` (`answerSize` bytes received) into `out` (at
// most `outSize` bytes) and returns the bytes copied. The answer starts with a
// big-endian length that counts its own two bytes; the length comes from the
// device, so nothing past `answerSize` is ever read. 0 means no ID.
std::size_t ExtractDeviceId(const unsigned char* answer, std::size_t answerSize, void* out,
                            std::size_t outSize);

// The last ID a device answered to the device-ID request in this process
// (up to its first zero byte); "" when none has answered yet. The printer
// check finds the device's print queue by it.
void RememberDeviceId(const void* id, std::size_t size);
std::string LastDeviceId();

}  // namespace qm::platform::detail
