// One opened device of the backend: its options, the host-layer session
// that drives the library, and the page being read.
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "page_shape.h"
#include "host/page_image.h"
#include "host/session.h"

namespace qm::emulator {
class EmulatedDevice;
}

namespace qm::sane {

// A device the backend offers. `name` is what sane_open receives.
struct DeviceEntry {
    std::string name;  // "emulated" or the device path
    std::string vendor;
    std::string model;
    std::optional<EmulatedConfig> emulated;  // set for the emulated scanner
};

enum Option {
    kOptCount,
    kOptGroupScan,
    kOptMode,
    kOptSource,
    kOptResolution,
    kOptPreview,
    kOptGroupGeometry,
    kOptTlX,
    kOptTlY,
    kOptBrX,
    kOptBrY,
    kOptGroupBox,
    kOptBox,
    kOptFile,
    kOptTotal
};

// Why the device file at `path` did not open, in a debug line that says
// what to do, and the status for it (ACCESS_DENIED, DEVICE_BUSY, ...).
SANE_Status ExplainOpenFailure(const std::string& path);

class Scanner : private qm::host::Observer {
public:
    explicit Scanner(DeviceEntry entry);
    ~Scanner() override;
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    SANE_Status Open();
    const DeviceEntry& Entry() const { return entry_; }
    const SANE_Option_Descriptor* Descriptor(SANE_Int option) const;
    SANE_Status Control(SANE_Int option, SANE_Action action, void* value, SANE_Int* info);
    SANE_Status Parameters(SANE_Parameters* params);
    SANE_Status Start();
    SANE_Status Read(SANE_Byte* data, SANE_Int maxLength, SANE_Int* length);
    // Safe from another thread and from a signal handler: it only sets
    // flags. A Start that waits returns CANCELLED at once; the next call on
    // the handle ends the transfer on the device.
    void Cancel();
    void Close();
    // Non-blocking reads: Read never waits (the page is whole once Start
    // returned); the select fd is readable while the started page has data.
    SANE_Status SetIoMode(bool nonBlocking);
    SANE_Status SelectFd(SANE_Int* fd) const;

private:
    // qm::host::Observer
    void Warning(const std::string& line) override;

    SANE_Status OpenSession();
    void StartTransfer();
    void EndTransfer();  // CANCEL or a jam given up; the connection stays
    void DropPage();
    // What a sane_cancel left for the next call to do (it may have come from
    // a signal handler, which can only set flags).
    void FinishCancel(bool requested = false);
    // The body of Start, on the worker thread.
    SANE_Status StartPage();
    // Waits for the worker of a start to end; false when a cancel came first
    // (`cancellable`), the worker still running.
    bool AwaitWorker(bool cancellable);
    void ReadFileInformation();
    bool BoxSource() const { return source_ == 1; }
    bool Jammed() { return session_.Current().State() == qm::host::TransferState::kJammed; }
    int Coding() const { return entry_.emulated ? entry_.emulated->coding : 0; }
    Depth OutputDepth() const { return gray_ ? Depth::kGray : Depth::kLineart; }
    AreaMm Area() const;
    // The parameters of a `width` x `height` page at `dpi`, cut to the area.
    SANE_Parameters ParametersFor(int width, int height, int dpi) const;
    SANE_Status SetValue(SANE_Int option, void* value, SANE_Int* info);
    SANE_Status SetResolution(SANE_Word dpi, SANE_Int* info);

    DeviceEntry entry_;
    SANE_Option_Descriptor descriptors_[kOptTotal]{};
    qm::host::Session session_;
    std::shared_ptr<qm::emulator::EmulatedDevice> emulator_;
    bool emulatorInstalled_ = false;
    bool clockSet_ = false;

    // Option values.
    bool gray_ = false;
    int source_ = 0;  // 0 ADF, 1 Document box
    SANE_Word box_ = 1;
    SANE_Word file_ = 1;
    // Before a page: the resolution asked for (for the stored file, the
    // file's own); from the start of a page: the page's true resolution.
    SANE_Word resolution_ = 200;
    SANE_Bool preview_ = SANE_FALSE;
    SANE_Word geometry_[4] = {};  // tl-x, tl-y, br-x, br-y (SANE_Fixed mm)
    int fileWidth_ = 0;   // the stored file's first page, from the file information
    int fileHeight_ = 0;

    // The transfer.
    bool inTransfer_ = false;  // pages may still come (or a jam waits)
    bool previewTaken_ = false;
    std::optional<qm::host::Page> page_;
    std::unique_ptr<qm::host::BmpPageReader> reader_;
    PixelWindow window_;             // the part of the page delivered
    std::vector<SANE_Byte> sourceRow_;  // one row of the page as the reader gives it
    std::vector<SANE_Byte> row_;     // one delivered row
    std::size_t rowOffset_ = 0;      // bytes of row_ already given
    int rowsRead_ = 0;               // rows of the page taken from the reader
    SANE_Parameters params_{};
    // The started page's parameters hold until the next start or a cancel:
    // a frontend may ask for them after the page was read (saned reads
    // ahead of its client).
    bool paramsKnown_ = false;
    std::atomic<bool> busy_{false};             // Start or Read runs
    std::atomic<bool> cancelRequested_{false};  // a cancel waits to be acted on
    std::atomic<bool> cancelled_{false};        // reads say CANCELLED until the next start
    std::atomic<bool> keepJam_{false};          // the cancel came while a jam waited

    bool nonBlocking_ = false;
    qm::platform::ReadyPipe ready_;

    // The thread that does the work of a start, and its result.
    static constexpr int kCancelSliceMs = 20;
    std::thread worker_;
    std::mutex workMutex_;
    std::condition_variable workDoneChanged_;
    bool workDone_ = true;
    std::atomic<bool> workerRunning_{false};  // for Cancel, which cannot lock
    SANE_Status workStatus_ = SANE_STATUS_GOOD;
};

}  // namespace qm::sane
