// The device link over the host layer: one session, opened for each scan
// and closed after it, so that the device is free between scans.
#pragma once

#include <memory>

#include "host/session.h"
#include "serve/device_link.h"

namespace qm::serve {

std::unique_ptr<DeviceLink> MakeHostLink(qm::host::DeviceChoice device, LogSink log);

}  // namespace qm::serve
