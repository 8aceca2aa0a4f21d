// The state of the library's one connection: the device and its lock, the
// host's windows and events, the reply and page lists, the trace files, the
// page file being received and the transfer flags. Every part of the library
// works on the connection it is handed; the entry points own the one
// instance (exports/connection.h).
//
// LOCK ORDER. A thread may take a lock only while every lock it holds comes
// before it in this list (the levels in base/lock_order.h; a build with
// QM_LOCK_ORDER_CHECK stops the process at the first inversion):
//   1. csConnection  the open, close and reset sequences
//   2. thread.lock   the port thread's life against the release of the port
//   3. the port thread's quit request (pipeline/port_thread.h)
//   4. page.lock     the page file being received
//   5. watchdog      the poller's existence and its data watchdog
//   6. csPort        one device operation (device-ID query, write, read)
//   7. lstResponse, lstPage: one list operation; never both at once
// Nothing waits for an event, a reply or the host while holding 4 to 7.
//
// Flags and counters that one thread writes and another polls are atomics;
// they are read and written without a lock.
#pragma once

#include <atomic>
#include <vector>
#include <cstdint>
#include <memory>

#include "base/data_block.h"
#include "base/lock_order.h"
#include "base/page_info.h"
#include "base/ptr_list.h"
#include "quelmorn/system.h"

namespace qm {

class CHideDialog;
class CPortThread;

// What a record means depends on what the connection expects; each
// combination of the transfer flags that the record routing reads has a name.
enum class RecordRoute {
    kIdle,         // no image data expected: packets are dropped, all but
                   // status and notices are replies
    kTransfer,     // image data expected (FILESTART, PAGESTART, a scan status
                   // of 1): file information is a command's reply
    kFeederScan,   // image data expected during a START scan: file
                   // information goes to the host
};

// How a finished page is handed on.
enum class PageHandOver {
    kDrop,          // the connection closes: no host takes it
    kPreview,       // the single page of a PAGESTART
    kTransferPage,  // a page of a file, through WaitForBmp and the next-page event
};

// The poller's data watchdog: armed while records are expected, it reports a
// quiet spell of more than 20 s. Commands and the record handler arm and
// disarm it; only a running poller's watchdog can be armed.
class Watchdog {
public:
    // SetWatch: arms (1) or disarms (0) the watchdog of the running poller;
    // disarming ends a quiet spell. Nothing happens while no poller runs.
    void Set(int bOn);
    // Arms or disarms regardless of a poller (the poller's own call).
    void SetOwn(int bOn);
    // The poller starts (true: fresh watchdog, disarmed) or ends.
    void Attach(CHideDialog* dialog);
    CHideDialog* Dialog() const { return dialog_.load(); }

    std::atomic<int> bWatch{0};
    std::atomic<int> bTiming{0};
    std::atomic<std::int64_t> timeQuietStart{0};

private:
    mutable OrderedMutex lock_{LockLevel::kWatchdog, "watchdog"};
    std::atomic<CHideDialog*> dialog_{nullptr};
};

// The page file being received: open from a page's first packet to its last.
struct PageFileState {
    OrderedMutex lock{LockLevel::kPageFile, "page file"};
    platform::File fileImage;
    char szImagePath[MAX_PATH] = {};  // empty while no page file is open
    std::atomic<int> nPacketNo{0};    // the last packet's number; 0 before the first
    bool bPageLost = false;           // the page file failed: packets skipped to the last
    std::int64_t nPageBytes = 0;      // bytes written to the page file
    // Page timing for the speed trace (calendar seconds).
    std::int64_t timePageStart = 0;
    std::int64_t timeDecodeStart = 0;
    std::int64_t spanElapsed = 0;
    // The data of the last packet of the page that ended last, kept until
    // the next page's information or a reset: a device that sends that
    // packet again sends no new page.
    std::vector<std::uint8_t> lastPacket;

    // Forgets the page in progress (not lastPacket); the caller holds the lock.
    void Clear();
};

// The port thread's life against ClosePort's release of the connection.
struct ThreadLife {
    OrderedMutex lock{LockLevel::kThreadLifetime, "port thread life"};
    bool bAlive = false;          // a port thread runs
    bool bReleaseOnExit = false;  // it releases the connection as it ends
};

class ConnectionState {
public:
    ConnectionState() = default;
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;

    // The Reset body: empties both lists and puts the transfer flags back to
    // idle. Leaves the page file, the events, the device and the trace files.
    void ResetTransfer();
    // Throws the page in progress away: its file closed and deleted, the
    // packet count and the page path cleared, and no image data expected.
    void ResetImageData();
    // Releases the device handle and the trace files (ClosePort's release).
    void Release();
    // True while a connection is open (a valid port handle).
    bool IsOpen() const;
    // 1 when the page in hand is a preview page or the last page of its file.
    int BeLastImage() const;
    // Appends text to the speed trace.
    void WriteSpeed(const char* text);

    // Waits up to `milliseconds` for the poller to exist (the port thread
    // sets it up just after the open); true when it does.
    bool WaitForPoller(DWORD milliseconds) const;

    RecordRoute Route() const;
    PageHandOver HandOver() const;

    OrderedMutex csConnection{LockLevel::kConnection, "connection"};

    PtrList<PageInfo> lstPage;        // page records waiting for their pages
    PtrList<CDataBlock> lstResponse;  // replies waiting to be claimed
    platform::File fileData;          // "c:\Data.tmp": raw bytes read
    platform::File fileDataID;        // "c:\DataID.tmp": record codes
    platform::File fileDataSpeed;     // "c:\DataSped.txt": page timings

    HINSTANCE hInstance = nullptr;
    std::atomic<HANDLE> hPort{nullptr};  // 0 before the first open; INVALID_HANDLE_VALUE when closed
    COMMTIMEOUTS timeouts{};
    OrderedMutex csPort{LockLevel::kPort, "port"};  // serialises every device operation
    std::atomic<HWND> hWnd{nullptr};     // the host's main window
    std::atomic<HWND> hDSWnd{nullptr};   // the host's progress window; 0 means none
    std::atomic<HANDLE> hBmpEvent{nullptr};
    std::atomic<HANDLE> hNextEvent{nullptr};
    std::atomic<HANDLE> hEndEvent{nullptr};
    std::atomic<HGLOBAL> hBmpPath{nullptr};
    std::atomic<CPortThread*> pPortThread{nullptr};
    ThreadLife thread;
    Watchdog watchdog;

    std::atomic<int> nOpenMode{1};   // 0 widens every BMP row by 64 bytes
    std::atomic<int> bWaitData{0};   // image data is expected
    std::atomic<int> bFileMode{0};   // a START scan is running
    std::atomic<int> bPreview{0};    // the page in transfer is a preview page
    std::atomic<int> bSendPic{0};    // a page is being decoded and handed over
    std::atomic<int> bCancel{0};     // abort request
    // Scan status and notice messages posted while no data was expected since
    // the host's last command: what no host asked for is posted up to a bound
    // (a device repeating them must not fill a window nobody reads).
    std::atomic<int> nUnaskedPosts{0};
    std::atomic<int> bClosing{0};    // ClosePort runs: no page is handed over any more
    std::atomic<int> nCurDataSize{0};
    std::atomic<PageInfo*> pCurPage{nullptr};  // the page being decoded; owned by the delivery
    std::atomic<int> nPageDone{0};
    std::atomic<int> nPageTotal{0};
    int bAppend = 0;                 // the next read joins the unparsed rest (port thread only)

    PageFileState page;
};

}  // namespace qm
