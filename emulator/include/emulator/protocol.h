// The emulated scanner's side of the wire: the PJL jobs it accepts and the
// framed records it answers with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::emulator {

// Command codes of the scan command set, and the codes of the records the
// device sends on its own.
namespace code {
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::uint16_t kScanStatus = 8448;
inline constexpr std::uint16_t kNotice = 8449;
inline constexpr std::uint16_t kStart = 8576;
inline constexpr std::uint16_t kTreatError = 8577;
inline constexpr std::uint16_t kFileStart = 8578;
inline constexpr std::uint16_t kCancel = 8581;
inline constexpr std::uint16_t kDelete = 8582;
inline constexpr std::uint16_t kBoxInfo = 8641;
inline constexpr std::uint16_t kFileInfo = 8642;
inline constexpr std::uint16_t kPageInfo = 8643;
inline constexpr std::uint16_t kPageStart = 8644;
inline constexpr std::uint16_t kImageData = 8645;
inline constexpr std::uint16_t kGetName = 8648;
inline constexpr std::uint16_t kAllBoxInfo = 8649;
}  // namespace code

// Job frame: ESC "%-12345X@PJL" CR LF <command line> CR LF ESC "%-12345X" CR LF.
inline constexpr char kJobHead[] = "\x1b%-12345X@PJL\r\n";
inline constexpr char kJobTail[] = "\x1b%-12345X\r\n";
// Record frame markers.
inline constexpr char kRecordStart[] = "%-123S";
inline constexpr char kRecordEnd[] = "%-456S";
inline constexpr std::size_t kMarkerLength = 6;
// Marker, code, value and length in front of the data; check word and end
// marker behind it.
inline constexpr std::size_t kRecordOverhead = 20;
inline constexpr std::size_t kMaxRecordData = 0xFFFF - kRecordOverhead;

// One command line taken from a job. `arg[i]` is nArg(i+1) of the host's call;
// numbers the command does not carry stay 0.
struct ScanCommand {
    std::uint16_t code = 0;
    std::array<int, 5> arg{};
    std::string line;  // the command line as received
};

// Parses "@PJL SCAN ..." exactly as the host writes it: the command name, the
// blank where the command has one, signed decimal numbers without leading zeros
// joined by "." in the order of the command. nullopt with `problem` set when
// the line is not such a command.
std::optional<ScanCommand> ParseCommandLine(const std::string& line, std::string* problem);

// Cuts jobs out of the bytes written to the device. Bytes arrive in any
// pieces: a job split over several writes is kept until it is whole, several
// jobs in one write come out in order. Anything that is not a well-formed job
// is reported once and skipped.
class JobParser {
public:
    struct Result {
        std::optional<ScanCommand> command;  // set for a well-formed job
        std::string problem;                 // why the bytes were ignored otherwise
    };

    // Longest command line the device accepts (the host's lines are far shorter).
    static constexpr std::size_t kMaxLine = 256;

    std::vector<Result> Feed(const std::uint8_t* data, std::size_t size);
    void Reset() { pending_.clear(); }
    std::size_t PendingBytes() const { return pending_.size(); }

private:
    std::string pending_;
};

// Builds big-endian record data.
class RecordData {
public:
    RecordData& Word(std::uint32_t value);  // low 16 bits, high byte first
    RecordData& Bytes(const std::uint8_t* data, std::size_t size);
    RecordData& Text(const std::string& text, std::size_t width);  // zero padded / cut
    const std::vector<std::uint8_t>& Get() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// One framed record. The two bytes before the end marker carry the 16-bit sum
// of the data bytes (the host does not look at them). Throws
// std::length_error when the data exceed kMaxRecordData.
std::string MakeRecord(std::uint16_t recordCode, std::uint16_t value,
                       const std::vector<std::uint8_t>& data);

}  // namespace qm::emulator
