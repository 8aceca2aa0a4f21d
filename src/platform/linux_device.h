// The scanner's port as a Linux character device (for example /dev/usb/lp0).
#pragma once

#include <memory>

#include "quelmorn/platform.h"

namespace qm::platform::detail {

// Opens the character device at `path` for reading and writing; null when it
// cannot be opened or is not a character device.
std::shared_ptr<Device> OpenLinuxDevice(const char* path);

}  // namespace qm::platform::detail
