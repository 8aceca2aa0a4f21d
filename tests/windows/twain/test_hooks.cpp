// The test build of quelmorn.dll: the same library with two more exports,
// QmTestPlugDevice and QmTestMessageBoxes (test_hooks.h), which reach the
// platform layer inside this DLL. The shipped DLL has neither.
#include <atomic>
#include <cstdio>
#include <memory>

#include "quelmorn/platform.h"
#include "test_hooks.h"

namespace {

// The C escapes spell \\.\DOLV1. Registering and unregistering both use this constant, so a null
// plug removes exactly what was plugged in.
constexpr const char* kPortName = "\\\\.\\DOLV1";

std::atomic<int> g_boxes{0};

// Wraps the C record as a platform device. It holds its own copy of the record, but context stays
// a borrowed pointer and must outlive the device.
class PluggedDevice final : public qm::platform::Device {
public:
    explicit PluggedDevice(const QmTestDevice& ops) : ops_(ops) {}
    // Having no data is not an error: the call succeeds with *got at 0. A callback that returns
    // more than size is cut back to size.
    bool Read(void* buffer, DWORD size, DWORD* got) override {
        *got = ops_.read != nullptr ? static_cast<DWORD>(ops_.read(ops_.context, buffer, size)) : 0;
        if (*got > size) *got = size;
        return true;
    }
    // A write is all or nothing: the callback's non-zero answer counts as size bytes written, its
    // 0 as none and a failure.
    bool Write(const void* data, DWORD size, DWORD* written) override {
        const bool ok = ops_.write != nullptr && ops_.write(ops_.context, data, size) != 0;
        *written = ok ? size : 0;
        return ok;
    }
    bool QueryDeviceId(void* buffer, DWORD size, DWORD* got) override {
        *got = ops_.device_id != nullptr ? static_cast<DWORD>(ops_.device_id(ops_.context, buffer, size)) : 0;
        if (*got > size) *got = size;
        return *got != 0;
    }

private:
    QmTestDevice ops_;
};

}  // namespace

extern "C" void QmTestPlugDevice(const QmTestDevice* device) {
    try {
        // Installed before the null test, so boxes are still counted after unplugging.
        qm::platform::SetMessageBoxHandler([](HWND, const std::string& text, const std::string&, UINT) {
            std::fprintf(stderr, "quelmorn.dll message box: %s\n", text.c_str());
            g_boxes.fetch_add(1);
            return IDOK;
        });
        if (device == nullptr) {
            qm::platform::UnregisterDevice(kPortName);
            qm::platform::SetPrinterSource({});
            return;
        }
        const QmTestDevice ops = *device;
        qm::platform::RegisterDevice(kPortName, [ops] { return std::make_shared<PluggedDevice>(ops); });
        // The jobs are asked for at each query, so a later mode change shows without plugging in
        // again.
        qm::platform::SetPrinterSource([ops]() -> std::optional<std::vector<qm::platform::PrinterEntry>> {
            const DWORD jobs = ops.printer_jobs != nullptr ? static_cast<DWORD>(ops.printer_jobs(ops.context)) : 0;
            return std::vector<qm::platform::PrinterEntry>{{"Office printer", "LPT1:", 0, jobs}};
        });
    } catch (...) {
        qm::platform::DebugTrace("the test device was not plugged in\n");
    }
}

extern "C" int QmTestMessageBoxes(void) { return g_boxes.load(); }
