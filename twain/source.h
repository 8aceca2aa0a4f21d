// The TWAIN data source: its states (3 loaded ... 7 transferring), the
// triplets it answers in each, and the pages it takes from the port library
// through the host layer's session (windows, events, messages and the page
// handshake of the library's six functions).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "capabilities.h"
#include "host/page_image.h"
#include "host/transfer.h"
#include "host/session.h"
#include "twain_protocol.h"

namespace qm::twain {

// What a failed triplet reports: TWRC_FAILURE with this condition code.
struct Refusal {
    TW_UINT16 cc;
};

class Source {
public:
    Source();
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // One call of DS_Entry. Throws Refusal (and anything else on a fault;
    // the entry point maps both).
    TW_UINT16 Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
    void SetCondition(TW_UINT16 cc) { cc_ = cc; }

    // Posted to the source's own window once a transfer is ready.
    void OnTransferReady();

private:
    TW_UINT16 Identity(TW_UINT16 msg, pTW_IDENTITY origin, TW_MEMREF data);
    TW_UINT16 Capability(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 UserInterface(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 PendingTransfers(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 SetupFileTransfer(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 ImageInfo(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 NativeTransfer(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 FileTransfer(TW_UINT16 msg, TW_MEMREF data);

    void Open(pTW_IDENTITY origin, pTW_IDENTITY self);
    void Close();
    bool EnsurePort();
    void Enable();
    // The page in hand, taken from the session when there is none yet.
    const host::PageImage& AcquirePage();
    // After a page's end (MSG_ENDXFER): how many more are pending.
    void AfterPage();
    void StopTransfer();
    // The transfer stopped at a jammed sheet and waits to go on or be given up.
    bool Jammed() const;
    void SignalTransferReady();
    void Require(bool condition, TW_UINT16 cc = TWCC_SEQERROR) const {
        if (!condition) throw Refusal{cc};
    }

    int state_ = 3;
    TW_UINT16 cc_ = TWCC_SUCCESS;
    TW_IDENTITY self_{};
    TW_IDENTITY app_{};
    Capabilities caps_;
    std::unique_ptr<host::Session> session_;
    HWND window_ = nullptr;
    DSMENTRYPROC dsmEntry_ = nullptr;
    DSMENTRYPROC callback_ = nullptr;
    std::string fileName_ = "TWAIN.TMP";
    bool feederEmpty_ = false;         // the last START found no sheet
    std::optional<host::PageImage> page_;
    int taken_ = 0;                    // pages transferred since MSG_ENABLEDS
    TW_UINT16 pending_ = 0;            // 0xFFFF: not known yet
    TW_UINT16 deferred_ = TWCC_SUCCESS;  // a failure met while looking ahead
};

// The one source of the process (the port library has one connection).
Source& TheSource();

}  // namespace qm::twain
