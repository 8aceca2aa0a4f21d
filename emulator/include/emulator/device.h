// The emulated scanner behind the device file "\\.\DOLV1": it takes the PJL
// scan jobs the port library writes, acts on its document store, and answers
// with framed records, as the real machine on the parallel port does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/document_store.h"
#include "emulator/protocol.h"
#include "quelmorn/platform.h"

namespace qm::emulator {

inline constexpr const char* kDeviceName = "\\\\.\\DOLV1";
inline constexpr const char* kDefaultDeviceId =
    "MFG:Quelmorn;CMD:PJL;MDL:QM-1;CLS:PRINTER;DES:Quelmorn QM-1 scanner (emulated);";

// Result words of the replies (word 0 of the reply data).
namespace result {
inline constexpr std::uint16_t kOk = 0;
inline constexpr std::uint16_t kNoBox = 1;
inline constexpr std::uint16_t kNoFile = 2;
inline constexpr std::uint16_t kNoPage = 3;
inline constexpr std::uint16_t kBadArgument = 4;
inline constexpr std::uint16_t kBusy = 5;
inline constexpr std::uint16_t kFeederEmpty = 6;
inline constexpr std::uint16_t kNothingToDo = 7;  // CANCEL or TREATERROR with nothing running
}  // namespace result

// Status words of the scan status record (8448).
namespace status {
inline constexpr std::uint16_t kSending = 1;   // data follow (detail 0)
inline constexpr std::uint16_t kFinished = 2;  // transfer over; detail = pages sent
inline constexpr std::uint16_t kJam = 3;       // paper jam; detail = page that jammed
}  // namespace status

// Notice words of the device notice record (8449).
namespace notice {
inline constexpr std::uint16_t kFeederEmpty = 1;
inline constexpr std::uint16_t kPaperJam = 2;
}  // namespace notice

// Names an image data packet: the page's number in its file (1-based) and the
// packet's sequence number within the page (1-based).
struct PacketRef {
    int page = 1;
    int sequence = 1;
};

// Misbehaviour chosen when the device is made.
// Lines the coding of a bomb page (FaultConfig::bombPage) holds: 8 MiB decoded.
inline constexpr int kBombLines = 1024;

struct FaultConfig {
    std::optional<PacketRef> dropPacket;   // this packet is never sent
    std::optional<PacketRef> stallAfter;   // nothing of the transfer after this packet
    bool garbageBetweenRecords = false;    // stray bytes (never a whole start marker) before records
    std::vector<std::size_t> splitAt;      // stream offsets at which a read stops short
    std::size_t maxReadSize = 0;           // most bytes one read returns (0: no limit)
    // Idle fill: some reads return only 0x00 or only 0xFF bytes (1, 2, 63 or
    // 5000 of them) instead of data, between records and inside records none
    // of whose own reads is uniform.
    bool idleFill = false;
    bool neverAnswer = false;              // jobs are taken but nothing is ever sent
    bool failWrites = false;               // every write fails
    bool failDeviceId = false;             // the device-ID query fails
    bool failOpen = false;                 // the device file cannot be opened
    bool busyPrinter = false;              // a printer on "LPT1:" has jobs waiting
    std::optional<int> jamAtPage;          // START: the paper jams when this page (2..) is reached
    bool emptyFeeder = false;              // START finds no sheet in the feeder
    std::optional<int> jammedAt;           // the device starts out as a START left it that jammed at this sheet (2..)
    std::optional<int> noPageInfo;         // this page (1..) comes without its page information
    std::optional<int> unknownCoding;      // this page's information announces compression 7 (no such coding)
    std::optional<int> resendLastPacket;   // the last packet of this page is sent twice
    // This page's information announces 65535 x 65535 pixels (512 MiB
    // decoded) while its coding holds kBombLines white lines of that width.
    std::optional<int> bombPage;
    // Line noise before every reply outside a transfer: ten stray bytes, a
    // start marker and a length word of 65535.
    bool noiseBeforeReplies = false;
    // Every read that finds nothing queued returns a device notice and a scan
    // status record nobody asked for.
    bool flood = false;
};


struct DeviceConfig {
    std::size_t packetPayload = 4096;  // coded bytes per image data packet
    std::string deviceId = kDefaultDeviceId;
    FaultConfig faults;
};

// Reads a comma-separated list of faults into `config`: drop=PAGE:PACKET,
// stall=PAGE:PACKET, split=OFFSET[:OFFSET...], max-read=N, packet=N (the
// packet payload), jam=PAGE, jammed=PAGE, no-page-info=PAGE, unknown-coding=PAGE,
// resend=PAGE, bomb=PAGE, empty-feeder, idle-fill, garbage, noise, flood, never-answer,
// fail-writes, fail-device-id, fail-open, busy-printer. False with `problem`
// naming the item that cannot be used.
bool ParseFaultList(const std::string& text, DeviceConfig* config, std::string* problem);

class EmulatedDevice : public qm::platform::Device {
public:
    struct Counters {
        std::size_t jobs = 0;            // well-formed jobs taken
        std::size_t ignoredJobs = 0;     // malformed jobs and stray bytes, each reported once
        std::size_t failedWrites = 0;
        std::size_t packetsQueued = 0;
        std::size_t packetsDropped = 0;  // by the drop-packet fault
        std::size_t bytesRead = 0;       // handed to the host
        std::size_t cancelledBytes = 0;  // thrown away by CANCEL
        std::size_t fillReads = 0;       // reads of idle fill (idle-fill fault)
    };

    explicit EmulatedDevice(DocumentStore store = DocumentStore::WithSampleDocument(),
                            DeviceConfig config = {});
    ~EmulatedDevice() override;

    // qm::platform::Device
    bool Read(void* buffer, DWORD size, DWORD* got) override;
    bool Write(const void* data, DWORD size, DWORD* written) override;
    bool QueryDeviceId(void* buffer, DWORD size, DWORD* got) override;
    void Close() override;

    // Queues a device notice record (8449), as the panel or the paper path would.
    void PostNotice(std::uint16_t word);

    const DeviceConfig& Config() const { return config_; }
    Counters GetCounters() const;
    std::vector<std::string> ReceivedCommands() const;  // command lines of the jobs taken
    std::vector<std::string> IgnoredJobs() const;       // why each was ignored
    std::size_t PendingBytes() const;                   // sent but not yet read
    // Runs `visit` on the store under the device's lock.
    void InspectStore(const std::function<void(const DocumentStore&)>& visit) const;

private:
    struct Chunk {
        std::string bytes;
        std::uint64_t transfer = 0;  // 0: not part of an image transfer
        bool uniformRead = false;    // one of the reads that took its bytes was uniform
    };
    struct Jam {
        std::uint64_t transfer = 0;
        std::size_t nextPage = 0;  // index into the feeder's pages
        Coding coding = Coding::MMR;
    };

    // Under queueMutex_: most bytes the next read at stream offset `position`
    // returns when `size` are asked for.
    std::size_t ReadLimit(std::uint64_t position, std::size_t size) const;
    // Under queueMutex_: up to n queued bytes from `skip` bytes past the read
    // position on.
    std::string Peek(std::size_t skip, std::size_t n) const;
    // Under queueMutex_: true when idle fill may be read now (idle-fill fault).
    bool FillFits(std::size_t size) const;
    void Execute(const ScanCommand& command);
    void Queue(std::uint16_t recordCode, const std::vector<std::uint8_t>& data,
               std::uint64_t transfer = 0);
    void QueueStatus(std::uint16_t statusWord, std::uint16_t detail, std::uint64_t transfer);
    // Sends pages [first, last) of a file; false when the stall fault stopped it.
    bool QueuePages(std::uint64_t transfer, const StoredFile& file, std::size_t first,
                    std::size_t last, Coding coding, int box);
    std::vector<std::uint8_t> FileInformation(std::uint16_t resultWord, int box, int fileNumber,
                                              const StoredFile* file, Coding coding) const;
    bool Busy() const;

    void DoStart(const ScanCommand& command);
    void DoTreatError(const ScanCommand& command);
    void DoFileStart(const ScanCommand& command);
    void DoPageStart(const ScanCommand& command);
    void DoCancel(const ScanCommand& command);
    void DoDelete(const ScanCommand& command);
    void DoBoxInfo(const ScanCommand& command);
    void DoAllBoxInfo();
    void DoGetName();
    void DoFileInfo(const ScanCommand& command);

    const DeviceConfig config_;

    // Taken by Write (the host's thread); guards the store and the job state.
    mutable std::mutex stateMutex_;
    DocumentStore store_;
    JobParser parser_;
    std::optional<Jam> jam_;
    std::uint64_t nextTransfer_ = 1;
    std::uint32_t garbageSeed_ = 12345;
    std::vector<std::string> commands_;
    std::vector<std::string> ignored_;

    // Taken by Read (the port thread) and, after stateMutex_, by Write.
    mutable std::mutex queueMutex_;
    std::deque<Chunk> queue_;
    std::size_t frontOffset_ = 0;  // bytes of queue_.front() already read
    std::uint64_t streamPosition_ = 0;
    std::uint32_t fillSeed_ = 777;
    bool lastReadWasFill_ = false;
    Counters counters_;
};

// Registers `device` as "\\.\DOLV1" with the platform layer (every open hands
// out this same device, or fails with the fail-open fault) and, with the
// busy-printer fault, installs a printer list with a busy printer on "LPT1:".
void InstallDevice(std::shared_ptr<EmulatedDevice> device);
// Removes the registration and restores the default printer list.
void UninstallDevice();

}  // namespace qm::emulator
