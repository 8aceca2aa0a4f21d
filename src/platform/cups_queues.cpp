/*
 * Finds the CUPS queue that stands for the printer and reports it as a one-entry printer list.
 * PrintersFromCups drives the rest: with a queue name it compares names only, otherwise it turns
 * the device ID and each queue's URI into a UsbIdentity and lets SameDevice decide. StatusOf then
 * maps the chosen queue's state to printer status bits. Every failure ends in an empty list and a
 * trace line, which the check takes as not busy. Nothing is kept between calls.
 */
#include "cups_queues.h"

#include <algorithm>
#include <cctype>

namespace qm::platform::detail {
namespace {

constexpr const char* kCheckedPort = "LPT1:";
constexpr int kStateStopped = 5;

// Strips spaces and tabs only. Blank text must return early, since substr with npos as its start
// would throw.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool EqualNoCase(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Returns 0 to 15, or -1 for a character that is no hex digit; PercentDecode relies on the sign to
// spot a broken escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded; a broken escape is kept as it is.
std::string PercentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. "%20"
        // gives 2 * 16 + 0 = 32, a space.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The value of the first of `keys` present in the ID (keys compared ignoring case).
std::string IdField(const std::string& deviceId, std::initializer_list<const char*> keys) {
    // Key order outranks position in the ID: for {"MFG", "MANUFACTURER"}, "MANUFACTURER:A;MFG:B;"
    // yields B. A key that is present with a blank value ends the search with an empty result.
    for (const char* key : keys) {
        std::size_t start = 0;
        while (start < deviceId.size()) {
            std::size_t end = deviceId.find(';', start);
            // The last field may lack its closing semicolon.
            if (end == std::string::npos) end = deviceId.size();
            const std::string pair = deviceId.substr(start, end - start);
            const auto colon = pair.find(':');
            if (colon != std::string::npos && EqualNoCase(Trim(pair.substr(0, colon)), key)) {
                // Only the first colon splits the pair, so a value may contain colons itself.
                return Trim(pair.substr(colon + 1));
            }
            start = end + 1;
        }
    }
    return {};
}

}  // namespace

std::optional<UsbIdentity> IdentityFromDeviceId(const std::string& deviceId) {
    UsbIdentity id;
    id.maker = IdField(deviceId, {"MFG", "MANUFACTURER"});
    id.model = IdField(deviceId, {"MDL", "MODEL"});
    id.serial = IdField(deviceId, {"SN", "SERN", "SERIALNUMBER"});
    if (id.maker.empty() || id.model.empty()) return std::nullopt;
    return id;
}

std::optional<UsbIdentity> IdentityFromUsbUri(const std::string& uri) {
    static const std::string kScheme = "usb://";
    if (uri.size() <= kScheme.size() || !EqualNoCase(uri.substr(0, kScheme.size()), kScheme)) {
        return std::nullopt;
    }
    const std::string rest = uri.substr(kScheme.size());
    // The query is cut off first so that a slash inside it is not taken for the one between maker
    // and model.
    const auto query = rest.find('?');
    const std::string path = rest.substr(0, query);
    const auto slash = path.find('/');
    if (slash == std::string::npos) return std::nullopt;
    UsbIdentity id;
    id.maker = PercentDecode(path.substr(0, slash));
    id.model = PercentDecode(path.substr(slash + 1));
    if (query != std::string::npos) {
        const std::string params = rest.substr(query + 1);
        std::size_t start = 0;
        while (start <= params.size()) {
            std::size_t end = params.find('&', start);
            if (end == std::string::npos) end = params.size();
            const std::string param = params.substr(start, end - start);
            // The parameter name is matched with its case; if it is repeated, the last one wins.
            if (param.rfind("serial=", 0) == 0) id.serial = PercentDecode(param.substr(7));
            start = end + 1;
        }
    }
    if (id.maker.empty() || id.model.empty()) return std::nullopt;
    return id;
}

// The arguments are not interchangeable: only the device's model may carry the maker in front, and
// only the device's serial number can waive the serial check.
bool SameDevice(const UsbIdentity& device, const UsbIdentity& queue) {
    if (!EqualNoCase(device.maker, queue.maker)) return false;
    const std::string model = Lower(device.model);
    const std::string queueModel = Lower(queue.model);
    // The trailing space keeps the maker a whole word: maker "HP" with model "HP LaserJet" matches
    // queue model "LaserJet", while "HPLaserJet" does not.
    const std::string makerPrefix = Lower(device.maker) + " ";
    const bool modelMatches =
        model == queueModel ||
        (model.rfind(makerPrefix, 0) == 0 && Trim(model.substr(makerPrefix.size())) == queueModel);
    if (!modelMatches) return false;
    // A device with a serial number does not match a queue without one; the comparison respects
    // case.
    return device.serial.empty() || device.serial == queue.serial;
}

DWORD StatusOf(const CupsQueue& queue) {
    DWORD status = queue.state == kStateStopped ? PRINTER_STATUS_PAUSED : 0;
    for (const std::string& reason : queue.reasons) {
        static const std::string kError = "-error";
        // Suffix test: "media-jam-error" sets the bit, "toner-low-warning" does not. It adds to
        // the paused bit rather than replacing it.
        if (reason.size() > kError.size() &&
            reason.compare(reason.size() - kError.size(), kError.size(), kError) == 0) {
            status |= PRINTER_STATUS_ERROR;
        }
    }
    return status;
}

std::vector<PrinterEntry> PrintersFromCups(CupsClient& client, const std::string& queueName,
                                           const std::string& deviceId) {
    std::optional<UsbIdentity> device;
    if (queueName.empty()) {
        device = IdentityFromDeviceId(deviceId);
        // Without an identity no queue could match, so the server is not asked at all. Past this
        // point device is set whenever queueName is empty, which the dereferences below depend on.
        if (!device) {
            DebugTrace("printer check: no queue named and no maker and model in the device ID; "
                       "not busy\n");
            return {};
        }
    }
    const CupsAnswer answer = client.Queues(kCupsBudget);
    if (!answer.queues) {
        DebugTrace("printer check: CUPS: %s; not busy\n", answer.problem.c_str());
        return {};
    }
    for (const CupsQueue& queue : *answer.queues) {
        bool chosen = false;
        if (!queueName.empty()) {
            // A named queue is matched exactly, case included, and its device URI is not looked
            // at.
            chosen = queue.name == queueName;
        } else if (const auto queueId = IdentityFromUsbUri(queue.deviceUri)) {
            chosen = SameDevice(*device, *queueId);
        }
        if (!chosen) continue;
        PrinterEntry entry;
        entry.name = queue.name;
        entry.port = kCheckedPort;
        entry.status = StatusOf(queue);
        // A negative count would turn into a huge unsigned one, so -1 is reported as 0 jobs.
        entry.jobs = static_cast<DWORD>(std::max(queue.jobs, 0));
        DebugTrace("printer check: CUPS queue %s, state %d, %d job(s)\n", queue.name.c_str(),
                   queue.state, queue.jobs);
        // The first match in the server's order wins; later queues are not examined.
        return {entry};
    }
    if (!queueName.empty()) {
        DebugTrace("printer check: CUPS has no queue %s; not busy\n", queueName.c_str());
    } else {
        DebugTrace("printer check: no CUPS queue on usb://%s/%s; not busy\n", device->maker.c_str(),
                   device->model.c_str());
    }
    return {};
}

}  // namespace qm::platform::detail
