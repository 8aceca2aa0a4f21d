// The fault list of the emulated device as a host's user writes it.
#include <charconv>
#include <string_view>

#include "emulator/device.h"

namespace qm::emulator {

namespace {

// Keeps empty parts: "a,,b" gives three, and empty text gives one empty part. The parts are views
// into the text, which must outlive them.
std::vector<std::string_view> SplitOn(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Accepts a whole number within low..high and sets out only on success. The length limit counts a
// sign too, and from_chars takes no leading plus.
bool Number(std::string_view text, long long low, long long high, long long* out) {
    if (text.empty() || text.size() > 15) return false;
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end must be reached, otherwise "12x" would pass as 12.
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
    *out = value;
    return true;
}

// Reads page and packet, both counted from 1 as in QueuePages: "2:5" is the fifth packet of page
// 2.
bool Packet(std::string_view text, PacketRef* out) {
    const auto parts = SplitOn(text, ':');
    long long page = 0;
    long long sequence = 0;
    if (parts.size() != 2 || !Number(parts[0], 1, 65535, &page) || !Number(parts[1], 1, 65535, &sequence))
        return false;
    *out = PacketRef{static_cast<int>(page), static_cast<int>(sequence)};
    return true;
}

// One item; false when it cannot be used.
bool ApplyFault(std::string_view item, DeviceConfig* config) {
    FaultConfig& f = config->faults;
    const auto equals = item.find('=');
    const std::string_view name = item.substr(0, equals);
    // Items without a value are plain switches. A switch written with one, such as "garbage=1",
    // matches nothing further down and is refused.
    if (equals == std::string_view::npos) {
        if (name == "garbage") f.garbageBetweenRecords = true;
        else if (name == "never-answer") f.neverAnswer = true;
        else if (name == "fail-writes") f.failWrites = true;
        else if (name == "fail-device-id") f.failDeviceId = true;
        else if (name == "fail-open") f.failOpen = true;
        else if (name == "busy-printer") f.busyPrinter = true;
        else if (name == "empty-feeder") f.emptyFeeder = true;
        else if (name == "idle-fill") f.idleFill = true;
        else if (name == "noise") f.noiseBeforeReplies = true;
        else if (name == "flood") f.flood = true;
        else return false;
        return true;
    }
    const std::string_view value = item.substr(equals + 1);
    long long number = 0;
    if (name == "drop" || name == "stall") {
        PacketRef ref;
        if (!Packet(value, &ref)) return false;
        (name == "drop" ? f.dropPacket : f.stallAfter) = ref;
        return true;
    }
    if (name == "split") {
        // Offsets are parted by colons because commas already separate the items. They are added
        // to those of earlier split items and may be in any order, as the device sorts them when
        // it is made.
        for (std::string_view offset : SplitOn(value, ':')) {
            if (!Number(offset, 0, 1LL << 40, &number)) return false;
            f.splitAt.push_back(static_cast<std::size_t>(number));
        }
        return true;
    }
    if (name == "max-read" && Number(value, 1, 1 << 20, &number)) {
        f.maxReadSize = static_cast<std::size_t>(number);
        return true;
    }
    // The device's constructor applies its own upper limit, so a size accepted here can still be
    // refused there.
    if (name == "packet" && Number(value, 1, 65000, &number)) {
        config->packetPayload = static_cast<std::size_t>(number);
        return true;
    }
    // Starts at 2, matching DoStart, which ignores a jam on the first page.
    if (name == "jam" && Number(value, 2, 65535, &number)) {
        f.jamAtPage = static_cast<int>(number);
        return true;
    }
    if (name == "jammed" && Number(value, 2, 65535, &number)) {
        f.jammedAt = static_cast<int>(number);
        return true;
    }
    // These faults differ only in the field that takes the page number, so one loop over names and
    // field pointers serves them.
    for (const auto& [faultName, page] : {std::pair{"no-page-info", &f.noPageInfo},
                                          std::pair{"unknown-coding", &f.unknownCoding},
                                          std::pair{"resend", &f.resendLastPacket},
                                          std::pair{"bomb", &f.bombPage}}) {
        if (name == faultName && Number(value, 1, 65535, &number)) {
            *page = static_cast<int>(number);
            return true;
        }
    }
    return false;
}

}  // namespace

// Applies the items from left to right and stops at the first bad one; those before it have then
// already changed the config. Empty text or a trailing comma gives an empty item and so fails. A
// repeated item replaces the earlier value, except for split, which adds up.
bool ParseFaultList(const std::string& text, DeviceConfig* config, std::string* problem) {
    for (std::string_view item : SplitOn(text, ',')) {
        if (!ApplyFault(item, config)) {
            if (problem != nullptr) *problem = "unknown or malformed fault '" + std::string(item) + "'";
            return false;
        }
    }
    return true;
}

}  // namespace qm::emulator
