/*
 * Picks numbers out of the raw reply bytes of a device command and puts result words into text.
 */
#include "host/replies.h"

#include <cstdint>
#include <cstring>

namespace qm::host {

// The offset counts bytes and is not checked, so the caller must keep offset + 2 within the reply.
// memcpy allows any alignment; the value is 0 to 65535 in the host's byte order.
int ResultWord(const CommandResult& result, int offset) {
    std::uint16_t word = 0;
    std::memcpy(&word, result.bytes + offset, sizeof word);
    return word;
}

long ResultLong(const CommandResult& result, int offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, result.bytes + offset, sizeof value);
    return static_cast<long>(value);
}

// For words other than 0: the session's callers take 0 as success, and here it would read "result
// 0".
std::string DeviceResultText(int word) {
    switch (word) {
        case 1: return "no such box";
        case 2: return "no such file";
        case 3: return "no such page";
        case 4: return "bad argument";
        case 5: return "the device is busy with another transfer";
        case 6: return "the document feeder is empty";
        case 7: return "nothing to do";
        default: return "result " + std::to_string(word);
    }
}

// The fields are read even when the device refused, so look at result before using the others.
FileInfo ReadFileInfo(const CommandResult& result) {
    FileInfo info;
    info.result = ResultWord(result, 0);
    info.pages = ResultLong(result, 8);
    info.sizeKb = ResultLong(result, 12);
    info.coding = ResultWord(result, 16);
    info.resolution = ResultWord(result, 18);
    info.width = ResultWord(result, 22);
    info.height = ResultWord(result, 24);
    info.date = ResultWord(result, 26);
    info.time = ResultWord(result, 28);
    return info;
}

}  // namespace qm::host
