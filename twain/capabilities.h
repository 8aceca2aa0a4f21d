// The data source's capabilities: what each one offers, its current and
// default values, and the containers TWAIN programs exchange them in.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "twain_protocol.h"

namespace qm::twain {

// A value as a ONEVALUE's Item holds it (a FIX32 as its four bytes).
using CapValue = std::uint32_t;

CapValue Fix32(double value);
double FromFix32(CapValue value);

struct Capability {
    TW_UINT16 id = 0;
    TW_UINT16 itemType = TWTY_UINT16;
    std::vector<CapValue> allowed;    // the values MSG_GET lists (one: a ONEVALUE)
    CapValue defaultValue = 0;
    CapValue current = 0;
    bool settable = false;            // MSG_SET and MSG_RESET change it
    bool anyValue = false;            // set: every value `accepts` takes, not only `allowed`
    std::function<bool(CapValue)> accepts;
    std::function<CapValue()> live;   // read from the device each time (read-only)
};

// The outcome of a capability operation: a return code and, on failure,
// the condition code.
struct CapResult {
    TW_UINT16 rc = TWRC_SUCCESS;
    TW_UINT16 cc = TWCC_SUCCESS;
};

class Capabilities {
public:
    // `deviceOnline` and `feederLoaded` are asked at each MSG_GET.
    Capabilities(std::function<bool()> deviceOnline, std::function<bool()> feederLoaded);

    // One operation on `cap` (MSG_GET ... MSG_QUERYSUPPORT). `setAllowed`
    // is false outside state 4: MSG_SET and MSG_RESET are then refused.
    CapResult Handle(TW_UINT16 msg, TW_CAPABILITY* cap, bool setAllowed);

    CapValue Current(TW_UINT16 id) const;
    // A read-only value the device decides (the resolution of the last page).
    void Observe(TW_UINT16 id, CapValue value);
    // Back to every default (a new session).
    void ResetAll();

private:
    Capability* Find(TW_UINT16 id);
    const Capability* Find(TW_UINT16 id) const;

    std::vector<Capability> caps_;
};

}  // namespace qm::twain
