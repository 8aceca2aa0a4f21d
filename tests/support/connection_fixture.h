// A host of the library's one connection, as a test fixture: a sandbox, the
// host's main and progress windows, the page event (manual reset) and the
// next-page event (auto reset), and the calls a host makes through the six
// entry points. The device is the test's own: a FakeDeviceScope member of the
// derived fixture, or the emulated scanner installed in its SetUp.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

#include "quelmorn/quelmorn.h"
#include "support/test_support.h"

namespace qm::test {

class ConnectionFixture : public ::testing::Test {
protected:
    ConnectionFixture();
    ~ConnectionFixture() override;
    // Closes the port (a derived TearDown calls this first).
    void TearDown() override;

    // OpenPort with the main window and the two events.
    int Open(int mode = 1);
    // Open, and on success the progress window handed over with SetDSWnd.
    int OpenWithProgress(int mode = 1);
    // Waits up to `milliseconds` for the page event and takes the page as a
    // host does: WaitForBmp's block, checked to hold one NUL-terminated path,
    // freed. The BMP's path ("" for a null block, which announces a lost
    // page); nullopt, with the test failed, when no page came.
    std::optional<std::string> TakePage(DWORD milliseconds = 20000);
    // Lets the next page come.
    void LetNextCome() { SetEvent(nextEvent_); }

    Sandbox sandbox_;
    HostWindow main_;
    HostWindow progress_;
    HANDLE bmpEvent_ = nullptr;
    HANDLE nextEvent_ = nullptr;
};

// Whether a BMP file's bytes hold the page's rows as they are (1 = black),
// top row first, each padded to a 4-byte stride; names the first row that
// differs. Page: Width(), Height(), Stride() and Row(y) of packed rows.
template <class Page>
::testing::AssertionResult BmpHolds(const std::string& bmp, const Page& page) {
    constexpr std::size_t kHeader = 62;
    if (bmp.size() < kHeader || bmp.compare(0, 2, "BM") != 0) {
        return ::testing::AssertionFailure() << "not a BMP (" << bmp.size() << " bytes)";
    }
    const std::size_t stride = static_cast<std::size_t>((page.Width() + 31) / 32 * 4);
    const std::size_t height = static_cast<std::size_t>(page.Height());
    if (bmp.size() != kHeader + stride * height) {
        return ::testing::AssertionFailure()
               << bmp.size() << " bytes, not " << kHeader + stride * height << " for the page";
    }
    const std::size_t rowBytes = static_cast<std::size_t>(page.Stride());
    for (std::size_t y = 0; y < height; ++y) {
        const std::string row(reinterpret_cast<const char*>(page.Row(static_cast<int>(y))), rowBytes);
        if (bmp.compare(kHeader + stride * y, rowBytes, row) != 0) {
            return ::testing::AssertionFailure() << "row " << y << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qm::test
