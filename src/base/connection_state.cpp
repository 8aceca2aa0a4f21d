/*
 * Resets, releases and queries the state of the device connection. The resets put the transfer
 * flags back to idle, Release gives up the handle and trace files, and Route and HandOver turn the
 * flags into one named decision for the code that handles records and pages.
 */
#include "base/connection_state.h"

#include <cstring>
#include <mutex>
#include <string>

namespace qm {

namespace {
bool ValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
}  // namespace

// The lock keeps the poller from detaching between the check and the change.
void Watchdog::Set(int bOn) {
    std::lock_guard lock(lock_);
    if (dialog_.load() != nullptr) SetOwn(bOn);
}

void Watchdog::SetOwn(int bOn) {
    bWatch = bOn;
    if (bOn == 0) bTiming = 0;
}

void Watchdog::Attach(CHideDialog* dialog) {
    std::lock_guard lock(lock_);
    if (dialog != nullptr) {
        bWatch = 0;
        bTiming = 0;
        timeQuietStart = 0;
    }
    dialog_ = dialog;
}

void PageFileState::Clear() {
    std::memset(szImagePath, 0, sizeof szImagePath);
    nPacketNo = 0;
    bPageLost = false;
    nPageBytes = 0;
}

void ConnectionState::ResetTransfer() {
    lstResponse.RemoveAll();
    lstPage.RemoveAll();
    bSendPic = 0;
    bPreview = 0;
    bWaitData = 0;
    bFileMode = 0;
    nPageDone = 0;
    nPageTotal = 0;
    pCurPage = nullptr;
    page.nPacketNo = 0;
    hDSWnd = nullptr;
    nOpenMode = 1;
    bCancel = 0;
}

void ConnectionState::ResetImageData() {
    std::lock_guard lock(page.lock);
    if (page.fileImage.IsOpen()) {
        // Copied before Close, as the path is needed for the delete.
        const std::string path = page.fileImage.Path();
        page.fileImage.Close();
        DeleteFileA(path.c_str());
    }
    page.nPacketNo = 0;
    bWaitData = 0;
    page.Clear();
    page.lastPacket.clear();
}

void ConnectionState::Release() {
    // The exchange lets only one caller get the open handle, so a repeated Release doesn't close
    // it twice.
    if (HANDLE port = hPort.exchange(INVALID_HANDLE_VALUE); ValidHandle(port)) CloseHandle(port);
    fileData.Close();
    fileDataID.Close();
    fileDataSpeed.Close();
}

bool ConnectionState::IsOpen() const { return ValidHandle(hPort.load()); }

// After ResetTransfer both counts are 0, which also gives 1.
int ConnectionState::BeLastImage() const {
    platform::DebugTrace("BeLastImage__g_bPreview = %d\n", bPreview.load());
    return (bPreview.load() != 0 || nPageDone.load() == nPageTotal.load()) ? 1 : 0;
}

void ConnectionState::WriteSpeed(const char* text) {
    if (fileDataSpeed.IsOpen()) fileDataSpeed.Write(text, std::strlen(text));
}

// Polls every 10 ms; with 0 it checks once and returns.
bool ConnectionState::WaitForPoller(DWORD milliseconds) const {
    constexpr DWORD kStepMs = 10;
    const DWORD start = GetTickCount();
    while (watchdog.Dialog() == nullptr) {
        if (GetTickCount() - start >= milliseconds) return false;
        Sleep(kStepMs);
    }
    return true;
}

RecordRoute ConnectionState::Route() const {
    if (bWaitData.load() == 0) return RecordRoute::kIdle;
    return bFileMode.load() != 0 ? RecordRoute::kFeederScan : RecordRoute::kTransfer;
}

// Closing outranks the preview flag.
PageHandOver ConnectionState::HandOver() const {
    if (bClosing.load() != 0) return PageHandOver::kDrop;
    return bPreview.load() != 0 ? PageHandOver::kPreview : PageHandOver::kTransferPage;
}

}  // namespace qm
