// The printer list from CUPS: which queue is the printer on the scanner's
// port, and what its state and jobs look like to the printer-busy check.
//
// The queue is the one named by the user (QUELMORN_PRINTER, or the host's
// SetPrinterQueue), else the queue whose usb:// device URI names the same
// maker, model and serial number as the device's IEEE 1284 ID. It is listed
// on port "LPT1:", the port the check looks at; nothing else is listed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quelmorn/platform.h"

namespace qm::platform::detail {

// One CUPS queue as the server describes it.
struct CupsQueue {
    std::string name;
    std::string deviceUri;
    int state = 3;                     // printer-state: 3 idle, 4 processing, 5 stopped
    std::vector<std::string> reasons;  // printer-state-reasons
    int jobs = 0;                      // queued-job-count: pending, held and processing jobs
};

// What a CUPS server answered: the queues, or why there are none to read.
struct CupsAnswer {
    std::optional<std::vector<CupsQueue>> queues;
    std::string problem;  // set when queues is empty
};

// Asks the CUPS server for its queues; must give up once `budget` has passed.
class CupsClient {
public:
    virtual ~CupsClient() = default;
    virtual CupsAnswer Queues(std::chrono::milliseconds budget) = 0;
};

// The CUPS client on libcups, loaded with dlopen on first use.
CupsClient& LibCupsClient();

// Maker, model and serial number of a printer.
struct UsbIdentity {
    std::string maker;
    std::string model;
    std::string serial;  // empty: not known
};

// From an IEEE 1284 device ID ("MFG:...;MDL:...;SN:...;"); nullopt without
// both maker and model.
std::optional<UsbIdentity> IdentityFromDeviceId(const std::string& deviceId);
// From a CUPS usb backend URI ("usb://Maker/Model?serial=..."); nullopt for
// any other URI.
std::optional<UsbIdentity> IdentityFromUsbUri(const std::string& uri);
// Maker and model equal (ignoring case; the model may repeat the maker in
// front); serial numbers equal when the device reports one.
bool SameDevice(const UsbIdentity& device, const UsbIdentity& queue);

// The printer status bits of a queue: paused when stopped, error when a
// state reason ends in "-error".
DWORD StatusOf(const CupsQueue& queue);

// The printer list the check reads, from the server's queues: the queue named
// `queueName` (when not empty), else the one that matches `deviceId`, on
// "LPT1:"; empty when the server cannot be asked or no queue is the one.
inline constexpr std::chrono::milliseconds kCupsBudget{1000};
std::vector<PrinterEntry> PrintersFromCups(CupsClient& client, const std::string& queueName,
                                           const std::string& deviceId);

}  // namespace qm::platform::detail
