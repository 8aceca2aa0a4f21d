/*
 * Translates between the byte stream of the host and the emulator's commands and records.
 * JobParser::Feed collects incoming chunks in pending_, cuts out complete jobs between the fixed
 * head and tail, and passes each line to ParseCommandLine, which looks it up in the command table.
 * In the other direction, RecordData builds a payload field by field and MakeRecord wraps it with
 * codes, length and checksum.
 */
#include "emulator/protocol.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace qm::emulator {

namespace {

// An empty wireOrder marks a command without numbers, which must match the whole line; otherwise
// the text is only a prefix.
struct CommandEntry {
    std::uint16_t code;
    std::string_view text;       // up to and including the blank before the numbers
    std::vector<int> wireOrder;  // nArg indices (1..5) in the order they are written
};

const std::vector<CommandEntry>& CommandTable() {
    static const std::vector<CommandEntry> table = {
        {code::kVersion, "@PJL SCAN VERSION", {}},
        {code::kStart, "@PJL SCAN START ", {5, 4, 3, 2, 1}},
        {code::kTreatError, "@PJL SCAN TREATERROR ", {1}},
        {code::kFileStart, "@PJL SCAN FILESTART ", {2, 1, 3}},
        {code::kCancel, "@PJL SCAN CANCEL ", {2, 3}},
        {code::kDelete, "@PJL SCAN DEL ", {2, 1, 3}},
        {code::kBoxInfo, "@PJL SCAN BOXINFO ", {2, 1}},
        {code::kFileInfo, "@PJL SCAN FILEINFO ", {2, 1, 3}},
        {code::kPageStart, "@PJL SCAN PAGESTART ", {2, 1, 3, 4}},
        {code::kGetName, "@PJL SCAN GETNAME", {}},
        {code::kAllBoxInfo, "@PJL SCAN ALLBOXINFO", {}},
    };
    return table;
}

// One signed decimal without leading zeros, fitting a 32-bit int.
bool ParseNumber(std::string_view text, int* value) {
    bool negative = false;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    // Ten digits are enough for any 32-bit value and cannot overflow the long long used below. A
    // lone minus sign is caught here as empty.
    if (text.empty() || text.size() > 10) return false;
    // Refuses "007" and "-0" but lets a plain "0" through.
    if (text[0] == '0' && (text.size() > 1 || negative)) return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    // The sign is applied before the range test, so -2147483648 is accepted while 2147483648 is
    // not.
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

// Makes text fit for a message: bytes outside printable ASCII become escapes such as \x1B, and
// only the first 80 input bytes are shown.
std::string Printable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 80)) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        }
    }
    if (text.size() > 80) out += "...";
    return out;
}

}  // namespace

// Returns the command, or nothing with the reason in problem, which must not be null. Once an
// entry's prefix matches, that entry decides the outcome and no later one is tried.
std::optional<ScanCommand> ParseCommandLine(const std::string& line, std::string* problem) {
    for (const CommandEntry& entry : CommandTable()) {
        std::string_view view(line);
        bool takesNumbers = !entry.wireOrder.empty();
        if (!takesNumbers) {
            if (view != entry.text) continue;
            ScanCommand command;
            command.code = entry.code;
            command.line = line;
            return command;
        }
        if (view.substr(0, entry.text.size()) != entry.text) continue;
        view.remove_prefix(entry.text.size());
        ScanCommand command;
        command.code = entry.code;
        command.line = line;
        std::size_t i = 0;
        while (true) {
            std::size_t dot = view.find('.');
            std::string_view part = view.substr(0, dot);
            int value = 0;
            // The count is tested first because wireOrder is indexed with i below. An empty part,
            // as in "1..2" or after a trailing dot, fails in ParseNumber.
            if (i >= entry.wireOrder.size() || !ParseNumber(part, &value)) {
                *problem = "bad numbers in \"" + Printable(line) + "\"";
                return std::nullopt;
            }
            // The table's indices start at 1 and the array's at 0. For FILESTART with order 2, 1,
            // 3, the numbers "3.7.1" put 3 in arg[1], 7 in arg[0] and 1 in arg[2].
            command.arg[static_cast<std::size_t>(entry.wireOrder[i] - 1)] = value;
            ++i;
            if (dot == std::string_view::npos) break;
            view.remove_prefix(dot + 1);
        }
        // Only too few numbers get here, since a surplus one has already failed inside the loop.
        if (i != entry.wireOrder.size()) {
            *problem = "expected " + std::to_string(entry.wireOrder.size()) + " numbers in \"" +
                       Printable(line) + "\"";
            return std::nullopt;
        }
        return command;
    }
    *problem = "unknown command \"" + Printable(line) + "\"";
    return std::nullopt;
}

// Chunks may break anywhere, even inside the head, the line ending or the tail; an unfinished job
// stays in pending_ for the next call. Results come back in stream order, with problems among the
// commands. Each pass that continues removes at least one byte, so the loop ends.
std::vector<JobParser::Result> JobParser::Feed(const std::uint8_t* data, std::size_t size) {
    std::vector<Result> results;
    pending_.append(reinterpret_cast<const char*>(data), size);
    const std::string_view head(kJobHead), tail(kJobTail);

    while (!pending_.empty()) {
        std::size_t start = pending_.find(head);
        if (start != 0) {
            // Keep only what may still become the head of a job.
            std::size_t keep = 0;
            if (start == std::string::npos) {
                // Looks for the longest end of pending_ that is also a beginning of the head. If
                // the head were "ABC" and pending_ held "xxAB", 2 bytes would be kept and 2
                // reported as junk. The search starts one below the full length because a whole
                // head would have been found already.
                for (std::size_t n = std::min(head.size() - 1, pending_.size()); n > 0; --n) {
                    if (std::string_view(pending_).substr(pending_.size() - n) == head.substr(0, n)) {
                        keep = n;
                        break;
                    }
                }
            }
            std::size_t junk = start == std::string::npos ? pending_.size() - keep : start;
            if (junk > 0) {
                results.push_back({std::nullopt, std::to_string(junk) + " bytes outside a job: \"" +
                                                     Printable(std::string_view(pending_).substr(0, junk)) +
                                                     "\""});
                pending_.erase(0, junk);
            }
            // Without a head only a possible beginning of one is left, so more input is needed.
            if (start == std::string::npos) break;
        }
        // pending_ starts with a job head.
        std::size_t lineStart = head.size();
        std::size_t lineEnd = pending_.find("\r\n", lineStart);
        std::size_t escape = pending_.find('\x1b', lineStart);
        // An escape ahead of the line ending cannot belong to a command line. Dropping everything
        // before it lets the next pass test whether a new head starts there.
        if (escape != std::string::npos && (lineEnd == std::string::npos || escape < lineEnd)) {
            // A job broken off before its line ended; what follows may be a job.
            results.push_back({std::nullopt, "job cut off in \"" +
                                                 Printable(pending_.substr(lineStart, escape - lineStart)) +
                                                 "\""});
            pending_.erase(0, escape);
            continue;
        }
        if (lineEnd == std::string::npos) {
            // Keeps pending_ from growing without bound when no line ending comes. Only the head
            // is dropped, so the remaining bytes are searched again for another job.
            if (pending_.size() - lineStart > kMaxLine) {
                results.push_back({std::nullopt, "command line longer than " +
                                                     std::to_string(kMaxLine) + " bytes"});
                pending_.erase(0, head.size());
                continue;
            }
            break;  // wait for the rest of the line
        }
        std::size_t tailStart = lineEnd + 2;
        std::size_t available = pending_.size() - tailStart;
        std::size_t compare = std::min(available, tail.size());
        // Compares just the part of the tail that has arrived: a wrong byte is reported at once,
        // while a correct but partial tail passes and waits below.
        if (std::string_view(pending_).substr(tailStart, compare) != tail.substr(0, compare)) {
            results.push_back({std::nullopt, "job not closed after \"" +
                                                 Printable(pending_.substr(lineStart, lineEnd - lineStart)) +
                                                 "\""});
            // The bytes after the line ending stay, since they may hold the next job.
            pending_.erase(0, tailStart);
            continue;
        }
        if (available < tail.size()) break;  // wait for the rest of the closing frame

        std::string line = pending_.substr(lineStart, lineEnd - lineStart);
        pending_.erase(0, tailStart + tail.size());
        Result result;
        // A line that cannot be parsed still gives a result, with no command and the problem
        // filled in.
        result.command = ParseCommandLine(line, &result.problem);
        results.push_back(std::move(result));
    }
    return results;
}

RecordData& RecordData::Word(std::uint32_t value) {
    // Writes the high byte first and only the low 16 bits, so 0x12345 is stored as 23 45.
    bytes_.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>(value & 0xFF));
    return *this;
}

RecordData& RecordData::Bytes(const std::uint8_t* data, std::size_t size) {
    bytes_.insert(bytes_.end(), data, data + size);
    return *this;
}

// Writes exactly width bytes: "AB" in width 4 becomes 41 42 00 00. Longer text is cut, and text
// that fills the width has no terminating zero.
RecordData& RecordData::Text(const std::string& text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        bytes_.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
    }
    return *this;
}

std::string MakeRecord(std::uint16_t recordCode, std::uint16_t value,
                       const std::vector<std::uint8_t>& data) {
    // Tested before the length is narrowed to 16 bits.
    if (data.size() > kMaxRecordData) throw std::length_error("record data too long");
    // The length field counts the record's fixed overhead as well as the data.
    std::uint16_t length = static_cast<std::uint16_t>(data.size() + kRecordOverhead);
    std::uint16_t sum = 0;
    // The checksum covers the data bytes alone and wraps at 16 bits: 300 bytes of 0xFF add up to
    // 76500, which is stored as 10964.
    for (std::uint8_t b : data) sum = static_cast<std::uint16_t>(sum + b);
    std::string record(kRecordStart);
    auto word = [&record](std::uint16_t w) {
        record += static_cast<char>(w >> 8);
        record += static_cast<char>(w & 0xFF);
    };
    word(recordCode);
    word(value);
    word(length);
    record.append(reinterpret_cast<const char*>(data.data()), data.size());
    word(sum);
    record += kRecordEnd;
    return record;
}

}  // namespace qm::emulator
