/*
 * Finds scanners by asking the device files that match a pattern for their device ID text.
 * DiscoverDevices sends each matching path through ReadDeviceId and splits the answer with
 * ParseDeviceId. A failed open, a failed query and an empty ID all come back as an empty string,
 * which drops the path from the list.
 */
#include "host/devices.h"

#include <algorithm>
#include <cctype>

namespace qm::host {

namespace {

constexpr DWORD kDeviceIdLimit = 1024;

// The casts matter: std::isspace is undefined for a negative char, which a byte above 0x7F can be.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::string Upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// The value of the first of `keys` present.
std::string Field(const std::map<std::string, std::string>& fields, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        // A key that is present with an empty value still ends the search; later spellings are
        // tried only when this one is absent.
        if (auto it = fields.find(key); it != fields.end()) return it->second;
    }
    return {};
}

}  // namespace

// "mfg: X ;MDL:Y:Z" gives MFG = "X" and MDL = "Y:Z", since only the first colon splits an item.
// Items without a colon or with a blank key are skipped.
DeviceId ParseDeviceId(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    DeviceId id;
    while (!text.empty()) {
        const auto end = text.find(';');
        const std::string_view item = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto colon = item.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = Upper(Trim(item.substr(0, colon)));
        if (key.empty()) continue;
        id.fields.emplace(key, std::string(Trim(item.substr(colon + 1))));  // the first of a key counts
    }
    id.manufacturer = Field(id.fields, {"MFG", "MANUFACTURER"});
    id.model = Field(id.fields, {"MDL", "MODEL"});
    id.serial = Field(id.fields, {"SN", "SERIALNUMBER", "SERN"});
    id.commandSet = Field(id.fields, {"CMD", "COMMAND SET"});
    id.description = Field(id.fields, {"DES", "DESCRIPTION"});
    id.deviceClass = Field(id.fields, {"CLS", "CLASS"});
    return id;
}

std::string ReadDeviceId(const std::string& path, const DeviceOpener& open) {
    const std::shared_ptr<qm::platform::Device> device =
        open ? open(path) : qm::platform::OpenCharacterDevice(path);
    if (!device) return {};
    char buffer[kDeviceIdLimit] = {};
    DWORD got = 0;
    const bool answered = device->QueryDeviceId(buffer, sizeof buffer, &got);
    // Closed before the answer is looked at, so that a failed query releases the device too.
    device->Close();
    if (!answered) return {};
    const std::string_view text(buffer, std::min<DWORD>(got, sizeof buffer));
    return std::string(text.substr(0, text.find('\0')));
}

std::vector<FoundDevice> DiscoverDevices(const std::string& pattern, const DeviceOpener& open) {
    std::vector<FoundDevice> found;
    for (const std::string& path : qm::platform::MatchingPaths(pattern)) {
        std::string raw = ReadDeviceId(path, open);
        if (raw.empty()) continue;
        // Must come before raw is moved into the list on the next line.
        DeviceId id = ParseDeviceId(raw);
        found.push_back(FoundDevice{path, std::move(raw), std::move(id)});
    }
    return found;
}

}  // namespace qm::host
