// How tests reach the library's one connection (the state behind the six
// entry points).
#pragma once

#include "exports/connection.h"

namespace qm::test {

inline ConnectionState& State() { return LibraryConnection().State(); }

}  // namespace qm::test
