// One opened device of the backend: its options, the host-layer session
// that drives the library, and the page being read.
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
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
    kOptMode,
    kOptSource,
    kOptBox,
    kOptFile,
    kOptResolution,
    kOptPreview,
    kOptTotal
};

class Scanner : private qm::host::Observer {
public:
    explicit Scanner(DeviceEntry entry);
    ~Scanner() override;
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    SANE_Status Open();
    const SANE_Option_Descriptor* Descriptor(SANE_Int option) const;
    SANE_Status Control(SANE_Int option, SANE_Action action, void* value, SANE_Int* info);
    SANE_Status Parameters(SANE_Parameters* params) const;
    SANE_Status Start();
    SANE_Status Read(SANE_Byte* data, SANE_Int maxLength, SANE_Int* length);
    // Safe from a signal handler while Start or Read runs: it then only asks
    // them to stop.
    void Cancel();
    void Close();

private:
    // qm::host::Observer
    void Warning(const std::string& line) override;

    SANE_Status OpenSession();
    void StartTransfer();
    void EndTransfer();  // CANCEL or a jam given up; the connection stays
    void DropPage();
    void ReadFileInformation();
    bool BoxSource() const { return source_ == 1; }
    bool Jammed() { return session_.Current().State() == qm::host::TransferState::kJammed; }
    int Coding() const { return entry_.emulated ? entry_.emulated->coding : 0; }
    SANE_Status SetValue(SANE_Int option, void* value, SANE_Int* info);

    DeviceEntry entry_;
    SANE_Option_Descriptor descriptors_[kOptTotal]{};
    qm::host::Session session_;
    std::shared_ptr<qm::emulator::EmulatedDevice> emulator_;
    bool emulatorInstalled_ = false;
    bool clockSet_ = false;

    // Option values.
    int source_ = 0;  // 0 ADF, 1 Document box
    SANE_Word box_ = 1;
    SANE_Word file_ = 1;
    SANE_Word resolution_ = 200;
    SANE_Bool preview_ = SANE_FALSE;
    int fileWidth_ = 0;   // the stored file's first page, from the file information
    int fileHeight_ = 0;

    // The transfer.
    bool inTransfer_ = false;  // pages may still come (or a jam waits)
    bool previewTaken_ = false;
    std::optional<qm::host::Page> page_;
    std::unique_ptr<qm::host::BmpPageReader> reader_;
    std::vector<SANE_Byte> row_;
    std::size_t rowOffset_ = 0;  // bytes of row_ already given
    int rowsLeft_ = 0;
    SANE_Parameters params_{};
    // The started page's parameters hold until the next start or a cancel:
    // a frontend may ask for them after the page was read (saned reads
    // ahead of its client).
    bool paramsKnown_ = false;
    std::atomic<bool> busy_{false};            // Start or Read runs
    std::atomic<bool> cancelRequested_{false};
};

}  // namespace qm::sane
