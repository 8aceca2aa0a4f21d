/*
 * Keeps the table of capabilities the data source offers and answers TWAIN's get, set, reset and
 * query messages on it. The constructor fills the table once; after that only current values
 * change, through Handle for the program, Observe for the source and ResetAll for a new session.
 * Handle takes a live value where there is one, and either checks and stores a new value or packs
 * the answer into global memory. Values travel as 32-bit CapValue numbers and take their TWAIN
 * width only at the containers.
 */
#include "capabilities.h"

#include <cmath>
#include <cstring>

namespace qm::twain {
namespace {

// Bytes one item takes inside a container's ItemList. Types not named here count as four bytes,
// which fits TWTY_FIX32 and the 32-bit integers; a wider or text type would need its own case
// first.
std::size_t ItemSize(TW_UINT16 type) {
    switch (type) {
        case TWTY_INT8:
        case TWTY_UINT8: return 1;
        case TWTY_INT16:
        case TWTY_UINT16:
        case TWTY_BOOL: return 2;
        default: return 4;
    }
}

// The value of one item as TWAIN lays it out (little-endian, its own size).
void PutItem(std::uint8_t* at, TW_UINT16 type, CapValue value) {
    const std::size_t size = ItemSize(type);
    for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
}

// Drops the bits above the item's own size, so values compare equal however the sender filled the
// upper half. A TWTY_INT16 of -1 sent as 0xFFFFFFFF becomes 0xFFFF, the stored form of
// CAP_XFERCOUNT's default.
CapValue Narrow(TW_UINT16 type, CapValue value) {
    switch (ItemSize(type)) {
        case 1: return value & 0xFF;
        case 2: return value & 0xFFFF;
        default: return value;
    }
}

// A container in movable global memory, which the application frees.
TW_HANDLE Container(std::size_t bytes, std::uint8_t** at) {
    // GHND gives a movable block filled with zeros. On success it comes back locked with its
    // address in `at`, so the caller must unlock it before handing it on; on failure nothing stays
    // allocated.
    HGLOBAL block = GlobalAlloc(GHND, bytes);
    if (block == nullptr) return nullptr;
    *at = static_cast<std::uint8_t*>(GlobalLock(block));
    if (*at == nullptr) {
        GlobalFree(block);
        return nullptr;
    }
    return block;
}

TW_HANDLE OneValue(TW_UINT16 type, CapValue value) {
    std::uint8_t* at = nullptr;
    TW_HANDLE block = Container(sizeof(TW_ONEVALUE), &at);
    if (block == nullptr) return nullptr;
    TW_ONEVALUE one{};
    one.ItemType = type;
    one.Item = Narrow(type, value);
    std::memcpy(at, &one, sizeof one);
    GlobalUnlock(block);
    return block;
}

// The fixed part ends where ItemList begins, and the items follow it without gaps: four TWTY_FIX32
// resolutions need `head` plus 16 bytes. `current` and `defaultIndex` are positions in `items`,
// not values.
TW_HANDLE Enumeration(TW_UINT16 type, const std::vector<CapValue>& items, std::uint32_t current,
                      std::uint32_t defaultIndex) {
    const std::size_t head = offsetof(TW_ENUMERATION, ItemList);
    std::uint8_t* at = nullptr;
    TW_HANDLE block = Container(head + items.size() * ItemSize(type), &at);
    if (block == nullptr) return nullptr;
    TW_ENUMERATION e{};
    e.ItemType = type;
    e.NumItems = static_cast<TW_UINT32>(items.size());
    e.CurrentIndex = current;
    e.DefaultIndex = defaultIndex;
    std::memcpy(at, &e, head);
    for (std::size_t i = 0; i < items.size(); ++i) PutItem(at + head + i * ItemSize(type), type, items[i]);
    GlobalUnlock(block);
    return block;
}

TW_HANDLE Array(TW_UINT16 type, const std::vector<CapValue>& items) {
    const std::size_t head = offsetof(TW_ARRAY, ItemList);
    std::uint8_t* at = nullptr;
    TW_HANDLE block = Container(head + items.size() * ItemSize(type), &at);
    if (block == nullptr) return nullptr;
    TW_ARRAY a{};
    a.ItemType = type;
    a.NumItems = static_cast<TW_UINT32>(items.size());
    std::memcpy(at, &a, head);
    for (std::size_t i = 0; i < items.size(); ++i) PutItem(at + head + i * ItemSize(type), type, items[i]);
    GlobalUnlock(block);
    return block;
}

// Gives 0 for a value that is not in the list as well as for the first item, so the index alone
// does not prove a match.
std::uint32_t IndexOf(const std::vector<CapValue>& items, CapValue value) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i] == value) return static_cast<std::uint32_t>(i);
    }
    return 0;
}

Capability Enumerated(TW_UINT16 id, TW_UINT16 type, std::vector<CapValue> allowed, CapValue defaultValue,
                      bool settable) {
    Capability c;
    c.id = id;
    c.itemType = type;
    c.allowed = std::move(allowed);
    c.defaultValue = c.current = defaultValue;
    c.settable = settable;
    return c;
}

}  // namespace

// FIX32 keeps the signed whole part in the low 16 bits and the fraction, in 65536ths, in the high
// 16. Rounding down first keeps the fraction positive: 11.97 gives 11 and 63570, so 0xF852000B,
// and -1.5 gives -2 and 32768, so 0x8000FFFE.
CapValue Fix32(double value) {
    const double whole = std::floor(value);
    const auto frac = static_cast<std::uint32_t>(std::lround((value - whole) * 65536.0)) & 0xFFFF;
    return (static_cast<std::uint32_t>(static_cast<std::int16_t>(whole)) & 0xFFFF) | (frac << 16);
}

double FromFix32(CapValue value) {
    return static_cast<std::int16_t>(value & 0xFFFF) + static_cast<double>(value >> 16) / 65536.0;
}

Capabilities::Capabilities(std::function<bool()> deviceOnline, std::function<bool()> feederLoaded) {
    Capability count;
    count.id = CAP_XFERCOUNT;
    count.itemType = TWTY_INT16;
    count.allowed = {0xFFFF};
    count.defaultValue = count.current = 0xFFFF;  // -1: every page
    count.settable = true;
    count.anyValue = true;
    // Zero and the other negative counts are refused. `anyValue` makes Handle ask this test
    // instead of `allowed`, whose single entry keeps MSG_GET answering with a ONEVALUE.
    count.accepts = [](CapValue v) { return v == 0xFFFF || (v >= 1 && v <= 0x7FFF); };
    caps_.push_back(count);

    caps_.push_back(Enumerated(CAP_FEEDERENABLED, TWTY_BOOL, {TRUE}, TRUE, true));
    Capability loaded = Enumerated(CAP_FEEDERLOADED, TWTY_BOOL, {TRUE}, TRUE, false);
    loaded.live = [feederLoaded] { return feederLoaded() ? TRUE : FALSE; };
    caps_.push_back(loaded);
    // Scans without a dialog of its own, and has none to show alone.
    caps_.push_back(Enumerated(CAP_UICONTROLLABLE, TWTY_BOOL, {TRUE}, TRUE, false));
    caps_.push_back(Enumerated(CAP_ENABLEDSUIONLY, TWTY_BOOL, {FALSE}, FALSE, false));
    // No progress window of its own: the indicators stay off.
    caps_.push_back(Enumerated(CAP_INDICATORS, TWTY_BOOL, {FALSE}, FALSE, true));
    Capability online = Enumerated(CAP_DEVICEONLINE, TWTY_BOOL, {TRUE}, TRUE, false);
    // Asking may do work: the source's callback tries to open the port when it is closed, and
    // Handle asks before it looks at the message, so even MSG_QUERYSUPPORT here can reach the
    // device.
    online.live = [deviceOnline] { return deviceOnline() ? TRUE : FALSE; };
    caps_.push_back(online);
    caps_.push_back(Enumerated(ICAP_PIXELTYPE, TWTY_UINT16, {TWPT_BW}, TWPT_BW, true));
    caps_.push_back(Enumerated(ICAP_BITDEPTH, TWTY_UINT16, {1}, 1, true));
    caps_.push_back(Enumerated(ICAP_COMPRESSION, TWTY_UINT16, {TWCP_NONE}, TWCP_NONE, true));
    caps_.push_back(Enumerated(ICAP_PIXELFLAVOR, TWTY_UINT16, {TWPF_CHOCOLATE}, TWPF_CHOCOLATE, true));
    caps_.push_back(Enumerated(ICAP_UNITS, TWTY_UINT16, {TWUN_INCHES}, TWUN_INCHES, true));
    // The resolution is chosen on the device; each page reports its own.
    const std::vector<CapValue> resolutions = {Fix32(200), Fix32(300), Fix32(400), Fix32(600)};
    // Not settable, yet `current` moves: the source stores each page's resolution through Observe.
    caps_.push_back(Enumerated(ICAP_XRESOLUTION, TWTY_FIX32, resolutions, Fix32(200), false));
    caps_.push_back(Enumerated(ICAP_YRESOLUTION, TWTY_FIX32, resolutions, Fix32(200), false));
    // The widest page the device codes (2432 pixels at 8 per mm: A3) and
    // the length of an A3 sheet, in inches.
    caps_.push_back(Enumerated(ICAP_PHYSICALWIDTH, TWTY_FIX32, {Fix32(11.97)}, Fix32(11.97), false));
    caps_.push_back(Enumerated(ICAP_PHYSICALHEIGHT, TWTY_FIX32, {Fix32(16.54)}, Fix32(16.54), false));
    caps_.push_back(Enumerated(ICAP_XFERMECH, TWTY_UINT16, {TWSX_NATIVE, TWSX_FILE}, TWSX_NATIVE, true));
    caps_.push_back(Enumerated(ICAP_IMAGEFILEFORMAT, TWTY_UINT16, {TWFF_BMP, TWFF_TIFF}, TWFF_BMP, true));
    // The list stays empty here because Handle builds it from the table at each MSG_GET, this
    // entry included.
    caps_.push_back(Enumerated(CAP_SUPPORTEDCAPS, TWTY_UINT16, {}, 0, false));
}

// The pointer leads into caps_, so it stays valid only while the table does not grow; after the
// constructor nothing is added.
Capability* Capabilities::Find(TW_UINT16 id) {
    for (Capability& c : caps_) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

const Capability* Capabilities::Find(TW_UINT16 id) const {
    for (const Capability& c : caps_) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

CapValue Capabilities::Current(TW_UINT16 id) const {
    const Capability* c = Find(id);
    return c != nullptr ? c->current : 0;
}

// Stores the value without asking `settable`, `allowed` or `accepts`, so the caller must have
// checked it. An unknown id is ignored.
void Capabilities::Observe(TW_UINT16 id, CapValue value) {
    if (Capability* c = Find(id)) c->current = value;
}

void Capabilities::ResetAll() {
    for (Capability& c : caps_) c.current = c.defaultValue;
}

// ConType may already be changed when the call fails for lack of memory, but hContainer is written
// only on success. A container sent with MSG_SET stays the program's: it is locked, read and
// unlocked, not freed.
CapResult Capabilities::Handle(TW_UINT16 msg, TW_CAPABILITY* cap, bool setAllowed) {
    if (cap == nullptr) return {TWRC_FAILURE, TWCC_BADVALUE};
    Capability* c = Find(cap->Cap);
    if (c == nullptr) return {TWRC_FAILURE, TWCC_CAPUNSUPPORTED};
    const CapValue value = c->live ? c->live() : c->current;
    TW_HANDLE result = nullptr;
    switch (msg) {
        case MSG_QUERYSUPPORT: {
            CapValue flags = TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT;
            if (c->settable) flags |= TWQC_SET | TWQC_RESET;
            cap->ConType = TWON_ONEVALUE;
            result = OneValue(TWTY_INT32, flags);
            break;
        }
        case MSG_GET:
            if (c->id == CAP_SUPPORTEDCAPS) {
                std::vector<CapValue> ids;
                for (const Capability& each : caps_) ids.push_back(each.id);
                cap->ConType = TWON_ARRAY;
                result = Array(TWTY_UINT16, ids);
            } else if (c->allowed.size() > 1) {
                cap->ConType = TWON_ENUMERATION;
                result = Enumeration(c->itemType, c->allowed, IndexOf(c->allowed, value),
                                     IndexOf(c->allowed, c->defaultValue));
            } else {
                cap->ConType = TWON_ONEVALUE;
                result = OneValue(c->itemType, value);
            }
            break;
        case MSG_GETCURRENT:
        case MSG_GETDEFAULT:
            if (c->id == CAP_SUPPORTEDCAPS) return {TWRC_FAILURE, TWCC_CAPBADOPERATION};
            cap->ConType = TWON_ONEVALUE;
            // A live capability has no separate default: it reports the live value for both
            // messages.
            result = OneValue(c->itemType, msg == MSG_GETCURRENT || c->live ? value : c->defaultValue);
            break;
        case MSG_SET: {
            if (!c->settable) return {TWRC_FAILURE, TWCC_CAPBADOPERATION};
            if (!setAllowed) return {TWRC_FAILURE, TWCC_SEQERROR};
            if (cap->ConType != TWON_ONEVALUE || cap->hContainer == nullptr) return {TWRC_FAILURE, TWCC_BADVALUE};
            const auto* one = static_cast<const TW_ONEVALUE*>(GlobalLock(cap->hContainer));
            if (one == nullptr) return {TWRC_FAILURE, TWCC_BADVALUE};
            const CapValue wanted = Narrow(c->itemType, one->Item);
            GlobalUnlock(cap->hContainer);
            // The item at the found index is compared again because IndexOf gives 0 for a missing
            // value too; the size check comes first to keep an empty list from being indexed.
            const bool ok = c->anyValue ? c->accepts(wanted)
                                        : IndexOf(c->allowed, wanted) < c->allowed.size() &&
                                              c->allowed[IndexOf(c->allowed, wanted)] == wanted;
            if (!ok) return {TWRC_FAILURE, TWCC_BADVALUE};
            c->current = wanted;
            return {};
        }
        case MSG_RESET:
            if (!c->settable) return {TWRC_FAILURE, TWCC_CAPBADOPERATION};
            if (!setAllowed) return {TWRC_FAILURE, TWCC_SEQERROR};
            c->current = c->defaultValue;
            cap->ConType = TWON_ONEVALUE;
            result = OneValue(c->itemType, c->current);
            break;
        default:
            return {TWRC_FAILURE, TWCC_BADPROTOCOL};
    }
    if (result == nullptr) return {TWRC_FAILURE, TWCC_LOWMEMORY};
    cap->hContainer = result;
    return {};
}

}  // namespace qm::twain
