// The backend's edge: the one conversion of the host layer's errors to SANE
// statuses.
#pragma once

#include <sane/sane.h>

#include "host/error.h"

namespace qm::sane {

// The SANE status a user understands for a failure of the host layer.
SANE_Status StatusFor(const qm::host::Error& error);
// The same by kind; `deviceResult` is the device's result word of a refusal.
SANE_Status StatusFor(qm::host::ErrorKind kind, int deviceResult);

}  // namespace qm::sane
