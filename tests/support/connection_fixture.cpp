/*
 * Plays the host of the library: it opens the port with its window and events, waits for a page
 * and collects the path of its file. TakePage needs an open port to get a page from. gtest runs
 * TearDown, which closes the port, before the destructor closes the event handles.
 */
#include "support/connection_fixture.h"

#include <cstring>

namespace qm::test {

ConnectionFixture::ConnectionFixture()
    : bmpEvent_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      nextEvent_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

ConnectionFixture::~ConnectionFixture() {
    CloseHandle(bmpEvent_);
    CloseHandle(nextEvent_);
}

void ConnectionFixture::TearDown() { ClosePort(); }

int ConnectionFixture::Open(int mode) { return OpenPort(main_.hwnd(), bmpEvent_, nextEvent_, mode); }

int ConnectionFixture::OpenWithProgress(int mode) {
    const int status = Open(mode);
    if (status == 0) SetDSWnd(progress_.hwnd());
    return status;
}

std::optional<std::string> ConnectionFixture::TakePage(DWORD milliseconds) {
    if (WaitForSingleObject(bmpEvent_, milliseconds) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "no page announced within " << milliseconds << " ms";
        return std::nullopt;
    }
    HGLOBAL block = nullptr;
    const DWORD status = WaitForBmp(&block);
    if (status != WAIT_OBJECT_0) {
        ADD_FAILURE() << "WaitForBmp returned " << status << " after the page event";
        if (block != nullptr) GlobalFree(block);
        return std::nullopt;
    }
    if (block == nullptr) return std::string();
    const char* text = static_cast<const char*>(GlobalLock(block));
    EXPECT_EQ(GlobalSize(block), std::strlen(text) + 1) << "the block holds one path and its NUL";
    GlobalUnlock(block);
    // Unlocked above, since TakeBlock frees the block. The string still includes the NUL, and the
    // resize cuts it off: 6 bytes for a.bmp become 5.
    std::string path = TakeBlock(reinterpret_cast<LPARAM>(block));
    path.resize(std::strlen(path.c_str()));
    return path;
}

}  // namespace qm::test
