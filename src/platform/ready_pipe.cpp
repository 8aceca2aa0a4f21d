// The pipe a frontend selects on while it waits for image data.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "quelmorn/platform.h"

namespace qm::platform {

ReadyPipe::ReadyPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_ = ends[0];
    write_ = ends[1];
}

ReadyPipe::~ReadyPipe() {
    if (read_ >= 0) close(read_);
    if (write_ >= 0) close(write_);
}

void ReadyPipe::Signal() {
    if (write_ < 0) return;
    const char byte = 1;
    ssize_t n;
    do {
        n = write(write_, &byte, 1);
    } while (n < 0 && errno == EINTR);
    // A full pipe is readable already: nothing is lost.
}

void ReadyPipe::Clear() {
    if (read_ < 0) return;
    char bytes[64];
    for (;;) {
        const ssize_t n = read(read_, bytes, sizeof bytes);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;  // empty (EAGAIN) or closed
    }
}

}  // namespace qm::platform
