#include "device_id.h"

#include <algorithm>
#include <cstring>

namespace qm::platform::detail {

std::size_t ExtractDeviceId(const unsigned char* answer, std::size_t answerSize, void* out,
                            std::size_t outSize) {
    constexpr std::size_t kLengthBytes = 2;
    if (answer == nullptr || answerSize <= kLengthBytes) {
        return 0;
    }
    std::size_t length = (std::size_t{answer[0]} << 8) | answer[1];
    length = std::min(length, answerSize);
    if (length <= kLengthBytes || out == nullptr) {
        return 0;
    }
    const std::size_t copy = std::min(length - kLengthBytes, outSize);
    std::memcpy(out, answer + kLengthBytes, copy);
    return copy;
}

}  // namespace qm::platform::detail
