// The host's message-box handler behind MessageBoxA, shared by both systems'
// sides.
#pragma once

#include "quelmorn/platform.h"

namespace qm::platform::detail {

// The handler given by SetMessageBoxHandler; empty when none is (the
// system's own message box, or standard error on POSIX, answers then).
MessageBoxHandler HostMessageBoxHandler();

}  // namespace qm::platform::detail
