// The process-wide handle table. Every object a handle can name (events,
// message windows, global memory blocks, device handles, modules) is kept here
// under a number, so that a null, stale or made-up handle is simply not found.
#pragma once

#include <memory>

#include "quelmorn/platform.h"

namespace qm::platform::detail {

class Object {
public:
    virtual ~Object();
    // Whether CloseHandle may release this kind of object (kernel objects only;
    // windows, memory blocks and modules have their own release calls).
    virtual bool ClosedByCloseHandle() const { return false; }
};

// Adds an object and returns its new handle, never 0 nor INVALID_HANDLE_VALUE.
// Handle numbers are not reused, so a stale handle never names a newer object.
// Returns null when the table cannot grow.
HANDLE AddHandle(std::shared_ptr<Object> object);

// The object behind a handle, or null. The caller's reference keeps the object
// alive even if the handle is closed meanwhile.
std::shared_ptr<Object> FindHandle(HANDLE h);

template <class T>
std::shared_ptr<T> Find(HANDLE h) {
    return std::dynamic_pointer_cast<T>(FindHandle(h));
}

// Removes the handle and returns its object (null when unknown).
std::shared_ptr<Object> RemoveHandle(HANDLE h);

}  // namespace qm::platform::detail
