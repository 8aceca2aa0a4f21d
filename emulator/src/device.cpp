/*
 * Emulates a scanner with a document store behind a byte stream: host writes go in, reply records
 * come out. Write feeds the bytes to the job parser and runs each recognised command through
 * Execute, whose handlers check the request and queue their records at once, a whole transfer
 * included. Read later drains that queue in pieces shaped by the configured faults. stateMutex_
 * covers the parser, the store, the jam and the command logs, queueMutex_ the queue and the
 * counters; where both are held, stateMutex_ is taken first. A nonzero transfer number on a chunk
 * marks it as part of a page transfer, which is what Busy and DoCancel go by.
 */
#include "emulator/device.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace qm::emulator {

namespace {

// Rounds up and then caps, so that the figure fits a 16-bit word: 0 bytes give 0, 1 byte gives 1,
// 1025 bytes give 2, and anything past 65535 KB stays at 0xFFFF.
std::uint16_t Kilobytes(std::size_t bytes) {
    return static_cast<std::uint16_t>(std::min<std::size_t>((bytes + 1023) / 1024, 0xFFFF));
}

// The coding a command asks for: 0 keeps the stored one.
std::optional<Coding> ChooseCoding(int argument, Coding stored) {
    // The result is empty for anything outside 0..3, which the callers turn into kBadArgument.
    if (argument == 0) return stored;
    if (argument >= 1 && argument <= 3) return static_cast<Coding>(argument);
    return std::nullopt;
}

std::size_t CodedSize(const StoredFile& file, Coding coding) {
    std::size_t total = 0;
    for (const auto& page : file.pages) total += page->Coded(coding).size();
    return total;
}

}  // namespace

namespace {
// True when all bytes equal the first one. Empty input counts as uniform, because the search then
// finds nothing.
bool Uniform(const std::string& bytes) {
    return bytes.find_first_not_of(bytes.empty() ? '\0' : bytes[0]) == std::string::npos;
}

// ReadLimit searches splitAt with upper_bound, which needs ascending order, while a host may list
// the offsets in any order.
DeviceConfig Normalized(DeviceConfig config) {
    std::sort(config.faults.splitAt.begin(), config.faults.splitAt.end());
    return config;
}
}  // namespace

EmulatedDevice::EmulatedDevice(DocumentStore store, DeviceConfig config)
    : config_(Normalized(std::move(config))), store_(std::move(store)) {
    // The 6 bytes taken off are the three words that QueuePages puts ahead of the image bytes in
    // each packet. Zero must be refused too, since the packet count is a division by this value.
    if (config_.packetPayload == 0 || config_.packetPayload > kMaxRecordData - 6) {
        throw std::invalid_argument("packet payload outside 1.." + std::to_string(kMaxRecordData - 6));
    }
    // A scan that jammed before this device object was made (by an earlier
    // connection) waits for TREATERROR, the sheets before the jam sent.
    if (const auto& at = config_.faults.jammedAt; at && static_cast<std::size_t>(*at) <= store_.Feeder().pages.size()) {
        // Jam keeps a zero-based page index: with jammedAt 3, pages 1 and 2 count as sent and
        // nextPage is 2, so TREATERROR goes on with page 3. The transfer number comes from the
        // same counter as those of later transfers, which keeps them distinct.
        jam_ = Jam{nextTransfer_++, static_cast<std::size_t>(*at) - 1, store_.Feeder().options.coding};
    }
}

EmulatedDevice::~EmulatedDevice() = default;

// Fills the buffer from the queue, crossing record boundaries where the limit allows, so one read
// can return several records or a part of one. An empty queue is no failure: the call returns true
// with a count of 0.
bool EmulatedDevice::Read(void* buffer, DWORD size, DWORD* got) {
    if (got != nullptr) *got = 0;
    if (buffer == nullptr || got == nullptr) return false;
    std::lock_guard lock(queueMutex_);
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (config_.faults.idleFill && !queue_.empty()) {
        fillSeed_ = fillSeed_ * 1664525u + 1013904223u;
        // Two fill reads never follow each other, so a host that keeps reading gets on with the
        // real data. The seed decides whether fill comes, how long it is and which of the two byte
        // values it has. Fill does not advance streamPosition_, so split offsets keep counting
        // queued bytes alone.
        if (!lastReadWasFill_ && (fillSeed_ >> 16) % 3 == 0 && FillFits(size)) {
            static constexpr std::size_t kFillLengths[] = {1, 2, 63, 5000};
            const std::size_t n = std::min<std::size_t>(size, kFillLengths[(fillSeed_ >> 20) % 4]);
            std::memset(out, (fillSeed_ >> 24) % 2 ? 0xFF : 0x00, n);
            ++counters_.fillReads;
            lastReadWasFill_ = true;
            *got = static_cast<DWORD>(n);
            return true;
        }
    }
    lastReadWasFill_ = false;
    // Refilling only an empty queue keeps the unasked records behind real replies. They carry
    // transfer 0, so they do not make the device busy.
    if (config_.faults.flood && queue_.empty()) {
        // Unasked records, as a device that keeps reporting would send them.
        queue_.push_back(Chunk{MakeRecord(code::kNotice, 0, RecordData().Word(notice::kFeederEmpty).Get()), 0});
        queue_.push_back(
            Chunk{MakeRecord(code::kScanStatus, 0, RecordData().Word(status::kFinished).Word(0).Get()), 0});
    }
    const std::size_t limit = ReadLimit(streamPosition_, size);

    std::size_t copied = 0;
    // Judged over the whole read before anything is copied, because the loop below pops the
    // chunks. Each chunk the read touches keeps the mark, and FillFits looks at it while the rest
    // of that chunk is pending.
    const bool uniform = Uniform(Peek(0, limit));
    while (copied < limit && !queue_.empty()) {
        Chunk& front = queue_.front();
        if (uniform) front.uniformRead = true;
        std::size_t n = std::min(limit - copied, front.bytes.size() - frontOffset_);
        std::memcpy(out + copied, front.bytes.data() + frontOffset_, n);
        copied += n;
        frontOffset_ += n;
        // Popping the chunk and resetting the offset belong together: frontOffset_ refers to the
        // front chunk and must be 0 whenever the queue is empty.
        if (frontOffset_ == front.bytes.size()) {
            queue_.pop_front();
            frontOffset_ = 0;
        }
    }
    streamPosition_ += copied;
    counters_.bytesRead += copied;
    *got = static_cast<DWORD>(copied);
    return true;
}

// Gives the most bytes that a read starting at this stream position may return. FillFits calls it
// with later positions to foresee coming reads, so both must use the same rule.
std::size_t EmulatedDevice::ReadLimit(std::uint64_t position, std::size_t size) const {
    std::size_t limit = size;
    if (config_.faults.maxReadSize > 0) limit = std::min(limit, config_.faults.maxReadSize);
    const auto& splits = config_.faults.splitAt;
    // Takes the first split strictly after the position, so a read starting on a split runs to the
    // next one and the distance is at least 1. With splits 100 and 250, position 100 and size 4096
    // the limit is 150.
    auto next = std::upper_bound(splits.begin(), splits.end(), position);
    if (next != splits.end()) limit = std::min<std::uint64_t>(limit, *next - position);
    return limit;
}

// Copies up to n bytes from skip bytes past the read point and leaves the queue as it is. The
// result is shorter when the queue ends first. The caller must hold queueMutex_.
std::string EmulatedDevice::Peek(std::size_t skip, std::size_t n) const {
    std::string bytes;
    std::size_t offset = frontOffset_ + skip;
    for (const Chunk& chunk : queue_) {
        if (bytes.size() == n) break;
        // The offset counts down over chunks that lie wholly before the start; once the first byte
        // is taken, later chunks are read from their beginning.
        if (offset >= chunk.bytes.size()) {
            offset -= chunk.bytes.size();
            continue;
        }
        const std::size_t take = std::min(n - bytes.size(), chunk.bytes.size() - offset);
        bytes.append(chunk.bytes, offset, take);
        offset = 0;
    }
    return bytes;
}

// Fill between records always fits. Inside a record it fits only when none of
// the record's reads, those taken and those to come, is uniform: a record
// mixing uniform reads of its own with fill cannot be told apart from fill.
bool EmulatedDevice::FillFits(std::size_t size) const {
    if (frontOffset_ == 0) return true;
    const Chunk& front = queue_.front();
    if (front.uniformRead) return false;
    std::size_t skip = 0;
    // Plays through the reads still needed to finish the front record, assuming the host keeps
    // asking for the same size. As in a real read, the last one may reach into the next record.
    while (frontOffset_ + skip < front.bytes.size()) {
        const std::size_t limit = ReadLimit(streamPosition_ + skip, size);
        // A zero limit would leave skip unchanged and the loop without an end.
        if (limit == 0) return false;
        if (Uniform(Peek(skip, limit))) return false;
        skip += limit;
    }
    return true;
}

// Takes the host's bytes and runs the jobs they complete before returning, so the replies are
// queued by then. A job that is ignored or fails still counts as written: the call returns true
// with the full size, and the loss shows in the counters.
bool EmulatedDevice::Write(const void* data, DWORD size, DWORD* written) {
    if (written != nullptr) *written = 0;
    if (config_.faults.failWrites) {
        std::lock_guard lock(queueMutex_);
        ++counters_.failedWrites;
        qm::platform::DebugTrace("quelmorn emulator: write of %u bytes refused (fault)\n",
                                 static_cast<unsigned>(size));
        return false;
    }
    if (data == nullptr && size > 0) return false;
    try {
        std::lock_guard lock(stateMutex_);
        for (JobParser::Result& job : parser_.Feed(static_cast<const std::uint8_t*>(data), size)) {
            if (!job.command) {
                qm::platform::DebugTrace("quelmorn emulator: ignored job: %s\n", job.problem.c_str());
                ignored_.push_back(job.problem);
                std::lock_guard qlock(queueMutex_);
                ++counters_.ignoredJobs;
                continue;
            }
            commands_.push_back(job.command->line);
            {
                std::lock_guard qlock(queueMutex_);
                ++counters_.jobs;
            }
            // With neverAnswer the command is still logged and counted, but not carried out, so a
            // DEL leaves the store unchanged as well.
            if (!config_.faults.neverAnswer) Execute(*job.command);
        }
    } catch (const std::exception& e) {
        // A page that cannot be coded any more, or no memory: the job is lost,
        // as on a device that resets its job interpreter.
        qm::platform::DebugTrace("quelmorn emulator: job failed: %s\n", e.what());
        // The exception also ends the loop, so later jobs from the same Feed result are lost with
        // the failing one. Records queued before the exception stay in the queue.
        std::lock_guard qlock(queueMutex_);
        ++counters_.ignoredJobs;
    }
    if (written != nullptr) *written = size;
    return true;
}

bool EmulatedDevice::QueryDeviceId(void* buffer, DWORD size, DWORD* got) {
    if (got != nullptr) *got = 0;
    if (config_.faults.failDeviceId || buffer == nullptr || got == nullptr) return false;
    // The text and its terminating zero, cut to the buffer.
    std::size_t n = std::min<std::size_t>(size, config_.deviceId.size() + 1);
    // The count includes the zero when it fits. A buffer no longer than the text gets no zero, so
    // the reader has to go by the count.
    std::memcpy(buffer, config_.deviceId.c_str(), n);
    *got = static_cast<DWORD>(n);
    return true;
}

// Drops a half-received job, a waiting jam and all unread replies, so the next connection starts
// clear of them. Counters, logs and streamPosition_ carry on, hence split offsets are not counted
// anew after a close.
void EmulatedDevice::Close() {
    std::lock_guard lock(stateMutex_);
    parser_.Reset();
    jam_.reset();
    std::lock_guard qlock(queueMutex_);
    queue_.clear();
    frontOffset_ = 0;
}

void EmulatedDevice::PostNotice(std::uint16_t word) {
    std::lock_guard lock(stateMutex_);
    Queue(code::kNotice, RecordData().Word(word).Get());
}

// Returns a copy taken under queueMutex_, the mutex under which the counters are changed, so the
// figures belong to one moment.
EmulatedDevice::Counters EmulatedDevice::GetCounters() const {
    std::lock_guard lock(queueMutex_);
    return counters_;
}

std::vector<std::string> EmulatedDevice::ReceivedCommands() const {
    std::lock_guard lock(stateMutex_);
    return commands_;
}

std::vector<std::string> EmulatedDevice::IgnoredJobs() const {
    std::lock_guard lock(stateMutex_);
    return ignored_;
}

std::size_t EmulatedDevice::PendingBytes() const {
    std::lock_guard lock(queueMutex_);
    std::size_t n = 0;
    for (const Chunk& c : queue_) n += c.bytes.size();
    // The front chunk stays whole in the queue until its last byte is read, so the part already
    // handed out is taken off here.
    return n - frontOffset_;
}

// The visitor runs with stateMutex_ held, which keeps commands from changing the store meanwhile.
// It should be brief, not call back into methods that take that mutex, and not keep the reference.
void EmulatedDevice::InspectStore(const std::function<void(const DocumentStore&)>& visit) const {
    std::lock_guard lock(stateMutex_);
    visit(store_);
}

// Appends one record, with stray bytes or noise ahead of it if those faults are on. All pieces go
// in under one lock, so no read falls between them. The caller must not hold queueMutex_.
void EmulatedDevice::Queue(std::uint16_t recordCode, const std::vector<std::uint8_t>& data,
                           std::uint64_t transfer) {
    std::string record = MakeRecord(recordCode, 0, data);
    std::lock_guard lock(queueMutex_);
    if (config_.faults.garbageBetweenRecords) {
        // Stray bytes: ESC, marker pieces, fill. 'S' never occurs, so they
        // never form a start marker.
        static const char kStray[] = "\x1b%-123456X\r\n\x00\xff@PJL";
        std::string garbage;
        garbageSeed_ = garbageSeed_ * 1664525u + 1013904223u;
        // Gives 1 to 24 stray bytes. They get the record's transfer number, so a cancel drops them
        // along with it. Taking 1 off sizeof leaves out the literal's closing zero but keeps the
        // zero inside the text.
        std::size_t length = 1 + (garbageSeed_ >> 24) % 24;
        for (std::size_t i = 0; i < length; ++i) {
            garbageSeed_ = garbageSeed_ * 1664525u + 1013904223u;
            garbage += kStray[(garbageSeed_ >> 16) % (sizeof kStray - 1)];
        }
        queue_.push_back(Chunk{std::move(garbage), transfer});
    }
    // Records that belong to a transfer get no noise. The explicit string lengths are needed
    // because the pieces contain zero bytes, at which a plain C string would end.
    if (config_.faults.noiseBeforeReplies && transfer == 0) {
        // Noise that starts like a record and promises 64 KB.
        queue_.push_back(Chunk{std::string("\x07\x13\xfe\x01noise", 10) + "%-123S" +
                                   std::string("\x21\x00\x00\x00\xff\xff", 6),
                               0});
    }
    queue_.push_back(Chunk{std::move(record), transfer});
}

void EmulatedDevice::QueueStatus(std::uint16_t statusWord, std::uint16_t detail,
                                 std::uint64_t transfer) {
    Queue(code::kScanStatus, RecordData().Word(statusWord).Word(detail).Get(), transfer);
}

// There is no separate flag for a running transfer: it lasts until the host has read its last
// queued byte, or, after a jam, until TREATERROR or CANCEL clears jam_. The caller must not hold
// queueMutex_.
bool EmulatedDevice::Busy() const {
    if (jam_) return true;
    std::lock_guard lock(queueMutex_);
    for (const Chunk& c : queue_) {
        if (c.transfer != 0) return true;
    }
    return false;
}

// Builds 11 words in either case: result, file number and box, then eight about the file, or eight
// zeros when there is no file or it has no pages. Resolution and sides come from the first page,
// while the size is the sum over all pages in the given coding.
std::vector<std::uint8_t> EmulatedDevice::FileInformation(std::uint16_t resultWord, int box,
                                                          int fileNumber, const StoredFile* file,
                                                          Coding coding) const {
    RecordData data;
    data.Word(resultWord).Word(static_cast<std::uint32_t>(fileNumber)).Word(static_cast<std::uint32_t>(box));
    if (file == nullptr || file->pages.empty()) {
        for (int i = 0; i < 8; ++i) data.Word(0);
        return data.Get();
    }
    const StoredPage& first = *file->pages.front();
    data.Word(static_cast<std::uint32_t>(coding))
        .Word(static_cast<std::uint32_t>(first.Resolution()))
        .Word(static_cast<std::uint32_t>(first.Image().Width()))
        .Word(static_cast<std::uint32_t>(first.Image().Height()))
        .Word(file->options.date)
        .Word(file->options.time)
        .Word(static_cast<std::uint32_t>(file->pages.size()))
        .Word(Kilobytes(CodedSize(*file, coding)));
    return data.Get();
}

// Queues the pages with zero-based indexes from first up to, but not including, last. False means
// that the stall fault cut the transfer short; the callers then return without a final status, so
// the host is left waiting.
bool EmulatedDevice::QueuePages(std::uint64_t transfer, const StoredFile& file, std::size_t first,
                                std::size_t last, Coding coding, int box) {
    const FaultConfig& faults = config_.faults;
    for (std::size_t index = first; index < last; ++index) {
        const StoredPage& page = *file.pages[index];
        int pageNumber = static_cast<int>(index) + 1;
        const bool bomb = faults.bombPage == pageNumber;
        std::vector<std::uint8_t> bombCoding;
        // The bitmap that is coded has kBombLines lines, but the page record announces kMaxSide
        // for its height. bombCoding is declared outside the if because the reference below may
        // refer to it until the packets are queued.
        if (bomb) bombCoding = EncodePage(Bitmap(Bitmap::kMaxSide, kBombLines), coding);
        const std::vector<std::uint8_t>& coded = bomb ? bombCoding : page.Coded(coding);
        const int width = bomb ? Bitmap::kMaxSide : page.Image().Width();
        const int height = bomb ? Bitmap::kMaxSide : page.Image().Height();
        constexpr std::uint32_t kNoSuchCoding = 7;
        // Only the announced number changes; the image data is still in the coding that was asked
        // for. ChooseCoding accepts 1 to 3, so 7 is none of them.
        const std::uint32_t announced =
            faults.unknownCoding == pageNumber ? kNoSuchCoding : static_cast<std::uint32_t>(coding);
        if (faults.noPageInfo != pageNumber) Queue(code::kPageInfo,
              RecordData()
                  .Word(static_cast<std::uint32_t>(pageNumber))
                  .Word(static_cast<std::uint32_t>(file.number))
                  .Word(announced)
                  .Word(static_cast<std::uint32_t>(box))
                  .Word(static_cast<std::uint32_t>(page.Resolution()))
                  .Word(static_cast<std::uint32_t>(width))
                  .Word(static_cast<std::uint32_t>(height))
                  .Word(Kilobytes(coded.size()))
                  .Get(),
              transfer);
        // Rounds up: 10000 coded bytes with a payload of 4096 make three packets of 4096, 4096 and
        // 1808 bytes. The sequence starts at 1 again on each page, and the first word is 3 on a
        // page's last packet and 1 on the others.
        std::size_t packets = (coded.size() + config_.packetPayload - 1) / config_.packetPayload;
        for (std::size_t p = 0; p < packets; ++p) {
            int sequence = static_cast<int>(p) + 1;
            std::size_t offset = p * config_.packetPayload;
            std::size_t n = std::min(config_.packetPayload, coded.size() - offset);
            bool lastPacket = p + 1 == packets;
            // A dropped packet still uses up its sequence number, so the host sees a gap. If it is
            // the last one, the page ends without a packet marked 3.
            if (faults.dropPacket && faults.dropPacket->page == pageNumber &&
                faults.dropPacket->sequence == sequence) {
                std::lock_guard lock(queueMutex_);
                ++counters_.packetsDropped;
            } else {
                const std::vector<std::uint8_t> packet = RecordData()
                                                             .Word(lastPacket ? 3 : 1)
                                                             .Word(static_cast<std::uint32_t>(sequence))
                                                             .Word(static_cast<std::uint32_t>(pageNumber))
                                                             .Bytes(coded.data() + offset, n)
                                                             .Get();
                const int copies = lastPacket && faults.resendLastPacket == pageNumber ? 2 : 1;
                for (int copy = 0; copy < copies; ++copy) Queue(code::kImageData, packet, transfer);
                // Taken only after the Queue calls, which lock the same mutex themselves.
                std::lock_guard lock(queueMutex_);
                counters_.packetsQueued += static_cast<std::size_t>(copies);
            }
            if (faults.stallAfter && faults.stallAfter->page == pageNumber &&
                faults.stallAfter->sequence == sequence) {
                qm::platform::DebugTrace("quelmorn emulator: stalled after packet %d of page %d (fault)\n",
                                         sequence, pageNumber);
                return false;
            }
        }
    }
    return true;
}

// Runs one command to the end; Write calls it with stateMutex_ held, which the handlers rely on
// when they use store_, jam_ and nextTransfer_.
void EmulatedDevice::Execute(const ScanCommand& command) {
    switch (command.code) {
        case code::kVersion:
            Queue(code::kVersion, RecordData().Word(0x0103).Text("QM-1", 16).Get());
            break;
        case code::kStart: DoStart(command); break;
        case code::kTreatError: DoTreatError(command); break;
        case code::kFileStart: DoFileStart(command); break;
        case code::kPageStart: DoPageStart(command); break;
        case code::kCancel: DoCancel(command); break;
        case code::kDelete: DoDelete(command); break;
        case code::kBoxInfo: DoBoxInfo(command); break;
        case code::kAllBoxInfo: DoAllBoxInfo(); break;
        case code::kGetName: DoGetName(); break;
        case code::kFileInfo: DoFileInfo(command); break;
        default: break;  // the parser knows no other command
    }
}

// START a.b.c.d.e: scan the document in the feeder. nArg1 = coding
// (0 = the feeder's own); nArg2..nArg5 are accepted and not used.
void EmulatedDevice::DoStart(const ScanCommand& command) {
    const StoredFile& feeder = store_.Feeder();
    std::optional<Coding> coding = ChooseCoding(command.arg[0], feeder.options.coding);
    std::uint16_t answer = result::kOk;
    // The first failing check decides the answer, so a bad coding is reported even while a
    // transfer is running.
    if (!coding) answer = result::kBadArgument;
    else if (Busy()) answer = result::kBusy;
    else if (feeder.pages.empty() || config_.faults.emptyFeeder) answer = result::kFeederEmpty;
    Queue(code::kStart, RecordData().Word(answer).Get());
    if (answer == result::kFeederEmpty) Queue(code::kNotice, RecordData().Word(notice::kFeederEmpty).Get());
    if (answer != result::kOk) return;

    std::uint64_t transfer = nextTransfer_++;
    QueueStatus(status::kSending, 0, transfer);
    Queue(code::kFileInfo, FileInformation(result::kOk, 0, 0, &feeder, *coding), transfer);
    std::size_t last = feeder.pages.size();
    const auto& jamAt = config_.faults.jamAtPage;
    // A jam on page 1 or past the last page is ignored. With jamAtPage 3 and five pages, last
    // becomes 2: pages 1 and 2 are sent, the status names page 3, and nextPage is index 2. The
    // file information queued before still tells of all five.
    bool jams = jamAt && *jamAt >= 2 && static_cast<std::size_t>(*jamAt) <= last;
    if (jams) last = static_cast<std::size_t>(*jamAt) - 1;
    if (!QueuePages(transfer, feeder, 0, last, *coding, 0)) return;
    if (jams) {
        QueueStatus(status::kJam, static_cast<std::uint16_t>(*jamAt), transfer);
        Queue(code::kNotice, RecordData().Word(notice::kPaperJam).Get(), transfer);
        jam_ = Jam{transfer, last, *coding};
        return;
    }
    QueueStatus(status::kFinished, static_cast<std::uint16_t>(feeder.pages.size()), transfer);
}

// TREATERROR n: after a paper jam, 1 goes on with the page that jammed,
// anything else gives the rest of the scan up.
void EmulatedDevice::DoTreatError(const ScanCommand& command) {
    if (!jam_) {
        Queue(code::kTreatError, RecordData().Word(result::kNothingToDo).Get());
        return;
    }
    // Copied before the reset, since the values are needed below. Clearing jam_ first also means
    // that giving up the scan leaves no jam to keep the device busy.
    Jam jam = *jam_;
    jam_.reset();
    Queue(code::kTreatError, RecordData().Word(result::kOk).Get());
    if (command.arg[0] != 1) return;
    const StoredFile& feeder = store_.Feeder();
    QueueStatus(status::kSending, 0, jam.transfer);
    // Continues under the old transfer number and without new file information. jamAtPage is not
    // looked at here, so the rest of the scan does not jam again. The final status gives the page
    // count of the whole feeder.
    if (!QueuePages(jam.transfer, feeder, jam.nextPage, feeder.pages.size(), jam.coding, 0)) return;
    QueueStatus(status::kFinished, static_cast<std::uint16_t>(feeder.pages.size()), jam.transfer);
}

// FILESTART box.file.coding: send a stored file. Box 0 names no box: the
// device answers it with its direct reply alone.
void EmulatedDevice::DoFileStart(const ScanCommand& command) {
    int box = command.arg[1], fileNumber = command.arg[0];
    if (box == 0) {
        Queue(code::kFileStart, RecordData().Word(result::kNoBox).Get());
        return;
    }
    const StoredFile* file = store_.FindFile(box, fileNumber);
    std::optional<Coding> coding;
    std::uint16_t answer = result::kOk;
    if (store_.FindBox(box) == nullptr) answer = result::kNoBox;
    else if (file == nullptr) answer = result::kNoFile;
    else if (!(coding = ChooseCoding(command.arg[2], file->options.coding))) answer = result::kBadArgument;
    else if (Busy()) answer = result::kBusy;

    // A refused request uses up no transfer number and its records carry 0. For an accepted one
    // the direct reply belongs to the transfer too, so a CANCEL that comes before it is read drops
    // it as well.
    std::uint64_t transfer = answer == result::kOk ? nextTransfer_++ : 0;
    Queue(code::kFileStart, RecordData().Word(answer).Get(), transfer);
    Queue(code::kFileInfo,
          FileInformation(answer, box, fileNumber, answer == result::kOk ? file : nullptr,
                          coding.value_or(Coding::MMR)),
          transfer);
    if (answer == result::kBusy) return;  // the running transfer owns the status
    if (answer != result::kOk) {
        QueueStatus(status::kFinished, 0, 0);
        return;
    }
    if (!QueuePages(transfer, *file, 0, file->pages.size(), *coding, box)) return;
    QueueStatus(status::kFinished, static_cast<std::uint16_t>(file->pages.size()), transfer);
}

// PAGESTART box.file.page.coding: send one page of a stored file (a preview).
void EmulatedDevice::DoPageStart(const ScanCommand& command) {
    int box = command.arg[1], fileNumber = command.arg[0], pageNumber = command.arg[2];
    const StoredFile* file = store_.FindFile(box, fileNumber);
    std::optional<Coding> coding;
    std::uint16_t answer = result::kOk;
    if (store_.FindBox(box) == nullptr) answer = result::kNoBox;
    else if (file == nullptr) answer = result::kNoFile;
    else if (pageNumber < 1 || static_cast<std::size_t>(pageNumber) > file->pages.size()) answer = result::kNoPage;
    else if (!(coding = ChooseCoding(command.arg[3], file->options.coding))) answer = result::kBadArgument;
    else if (Busy()) answer = result::kBusy;

    std::uint64_t transfer = answer == result::kOk ? nextTransfer_++ : 0;
    Queue(code::kPageStart, RecordData().Word(answer).Get(), transfer);
    Queue(code::kFileInfo,
          FileInformation(answer, box, fileNumber, answer == result::kOk ? file : nullptr,
                          coding.value_or(Coding::MMR)),
          transfer);
    if (answer == result::kBusy) return;
    if (answer != result::kOk) {
        QueueStatus(status::kFinished, 0, 0);
        return;
    }
    auto index = static_cast<std::size_t>(pageNumber - 1);
    // The range holds just one page: page 3 is index 2, and its record still says page 3. The
    // final status therefore counts 1, though the file information describes the whole file.
    if (!QueuePages(transfer, *file, index, index + 1, *coding, box)) return;
    QueueStatus(status::kFinished, 1, transfer);
}

// CANCEL box.file: stop whatever transfer is under way (the numbers are only
// logged). A record already partly read is finished, the rest is dropped.
void EmulatedDevice::DoCancel(const ScanCommand& command) {
    // A waiting jam counts as a transfer to stop even if the host has already read everything that
    // was queued.
    bool stopped = jam_.has_value();
    jam_.reset();
    {
        std::lock_guard lock(queueMutex_);
        std::deque<Chunk> kept;
        for (std::size_t i = 0; i < queue_.size(); ++i) {
            Chunk& chunk = queue_[i];
            // Dropping the rest of a half-read record would run the next one into it. Keeping it
            // in front also keeps frontOffset_ valid. If it belongs to a transfer, the device
            // stays busy until the host has read it out.
            bool partlyRead = i == 0 && frontOffset_ > 0;
            if (chunk.transfer != 0 && !partlyRead) {
                stopped = true;
                counters_.cancelledBytes += chunk.bytes.size();
            } else {
                kept.push_back(std::move(chunk));
            }
        }
        queue_ = std::move(kept);
    }
    qm::platform::DebugTrace("quelmorn emulator: cancel %d.%d: %s\n", command.arg[1], command.arg[2],
                             stopped ? "transfer stopped" : "nothing to stop");
    Queue(code::kCancel, RecordData().Word(stopped ? result::kOk : result::kNothingToDo).Get());
}

// DEL box.file.x: delete a stored file; the third number is not used.
void EmulatedDevice::DoDelete(const ScanCommand& command) {
    int box = command.arg[1], fileNumber = command.arg[0];
    std::uint16_t answer = result::kOk;
    // Busy is asked after the lookups, so a missing box or file is reported as such during a
    // transfer. A running transfer blocks the deletion of any file, not just the one being sent.
    if (store_.FindBox(box) == nullptr) answer = result::kNoBox;
    else if (store_.FindFile(box, fileNumber) == nullptr) answer = result::kNoFile;
    else if (Busy()) answer = result::kBusy;
    else store_.RemoveFile(box, fileNumber);
    Queue(code::kDelete, RecordData().Word(answer).Get());
}

// BOXINFO box.first: the box's figures and the numbers of up to six of its
// files, from the first-th file on (1-based; 0 counts as 1).
void EmulatedDevice::DoBoxInfo(const ScanCommand& command) {
    int boxNumber = command.arg[1];
    int first = std::max(command.arg[0], 1);
    RecordData data;
    const Box* box = store_.FindBox(boxNumber);
    if (box == nullptr) {
        data.Word(result::kNoBox).Word(static_cast<std::uint32_t>(boxNumber));
        // Ten zeros after the first two words keep the record at 12 words, the same length as for
        // a box that exists.
        for (int i = 2; i < 12; ++i) data.Word(0);
    } else {
        std::size_t pages = 0, bytes = 0;
        for (const StoredFile& f : box->files) {
            pages += f.pages.size();
            bytes += CodedSize(f, f.options.coding);
        }
        data.Word(result::kOk)
            .Word(static_cast<std::uint32_t>(boxNumber))
            .Word(static_cast<std::uint32_t>(box->files.size()))
            .Word(static_cast<std::uint32_t>(std::min<std::size_t>(pages, 0xFFFF)))
            .Word(Kilobytes(bytes))
            .Word(static_cast<std::uint32_t>(std::min(first, 0xFFFF)));
        // Slots past the last file hold 0. With nine files and first 7, the slots give the files
        // at indexes 6, 7 and 8, then three zeros.
        for (int i = 0; i < 6; ++i) {
            std::size_t index = static_cast<std::size_t>(first - 1 + i);
            data.Word(index < box->files.size() ? static_cast<std::uint32_t>(box->files[index].number) : 0);
        }
    }
    Queue(code::kBoxInfo, data.Get());
}

// ALLBOXINFO: the number of boxes, then the file count of boxes 1..20.
void EmulatedDevice::DoAllBoxInfo() {
    RecordData data;
    data.Word(static_cast<std::uint32_t>(store_.Boxes().size()));
    for (int n = 1; n <= DocumentStore::kMaxBoxes; ++n) {
        const Box* box = store_.FindBox(n);
        // A box that does not exist gives 0 just like an empty one; BOXINFO tells them apart.
        data.Word(box == nullptr ? 0 : static_cast<std::uint32_t>(box->files.size()));
    }
    Queue(code::kAllBoxInfo, data.Get());
}

// GETNAME: the names of boxes 1..20, 16 bytes each, zero padded (no zero
// after a name of 16 bytes; an empty slot for a box that does not exist).
void EmulatedDevice::DoGetName() {
    RecordData data;
    for (int n = 1; n <= DocumentStore::kMaxBoxes; ++n) {
        const Box* box = store_.FindBox(n);
        // Writing a slot for missing boxes as well keeps the positions fixed: the name of box n
        // starts at byte (n - 1) * 16, so box 3 is at 32.
        data.Text(box == nullptr ? std::string() : box->name, DocumentStore::kNameLength);
    }
    Queue(code::kGetName, data.Get());
}

// FILEINFO box.file.coding: the file information alone.
void EmulatedDevice::DoFileInfo(const ScanCommand& command) {
    int box = command.arg[1], fileNumber = command.arg[0];
    const StoredFile* file = store_.FindFile(box, fileNumber);
    std::optional<Coding> coding;
    std::uint16_t answer = result::kOk;
    if (store_.FindBox(box) == nullptr) answer = result::kNoBox;
    else if (file == nullptr) answer = result::kNoFile;
    else if (!(coding = ChooseCoding(command.arg[2], file->options.coding))) answer = result::kBadArgument;
    // There is no busy check, since nothing is changed and no pages are sent. During a transfer
    // the record goes to the end of the queue, behind the pages still unread. A refusal shows in
    // its first word.
    Queue(code::kFileInfo, FileInformation(answer, box, fileNumber, answer == result::kOk ? file : nullptr,
                                           coding.value_or(Coding::MMR)));
}

// ---------------------------------------------------------------------------

namespace {
std::mutex g_installMutex;
// Remembers that the printer source in force was set by InstallDevice, so that a source set
// elsewhere is not cleared. Guarded by g_installMutex.
bool g_printerSourceSet = false;
}  // namespace

// The device must not be null. The registered function holds a shared pointer, so the device lives
// at least as long as that function, and each successful open gets this same object with its
// state.
void InstallDevice(std::shared_ptr<EmulatedDevice> device) {
    std::lock_guard lock(g_installMutex);
    bool failOpen = device->Config().faults.failOpen;
    bool busy = device->Config().faults.busyPrinter;
    qm::platform::RegisterDevice(kDeviceName, [device, failOpen]() -> std::shared_ptr<qm::platform::Device> {
        if (failOpen) return nullptr;
        return device;
    });
    if (busy) {
        qm::platform::SetPrinterSource([]() -> std::optional<std::vector<qm::platform::PrinterEntry>> {
            qm::platform::PrinterEntry printer;
            printer.name = "QM-1 Printer";
            printer.port = "LPT1:";
            printer.status = 0;
            printer.jobs = 2;
            return std::vector<qm::platform::PrinterEntry>{printer};
        });
        // Installing a device without the busy-printer fault later takes this source away again,
        // so the fault does not outlast its device.
        g_printerSourceSet = true;
    } else if (g_printerSourceSet) {
        qm::platform::SetPrinterSource({});
        g_printerSourceSet = false;
    }
}

void UninstallDevice() {
    std::lock_guard lock(g_installMutex);
    qm::platform::UnregisterDevice(kDeviceName);
    if (g_printerSourceSet) {
        qm::platform::SetPrinterSource({});
        g_printerSourceSet = false;
    }
}

}  // namespace qm::emulator
