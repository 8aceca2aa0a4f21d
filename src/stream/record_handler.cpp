#include "stream/record_handler.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/file_failure.h"
#include "base/host_words.h"
#include "base/record_codes.h"
#include "quelmorn/quelmorn.h"

namespace qm {

namespace {

// Data bytes each consumed record must carry for the words read from it.
constexpr int kScanStatusLength = 4;
constexpr int kNoticeLength = 2;
constexpr int kPacketHeaderLength = 6;
constexpr int kFileInfoLength = 22;
constexpr int kPageInfoLength = 16;

// Page records waiting for their pages are kept up to this many on the list;
// a further one pushes out the oldest (traced). A page's record comes just
// before its packets, so a sound device never has more than a page or two
// queued.
constexpr std::size_t kMaxQueuedPages = 16;

// A page file never grows beyond this: an A3 page at 600 dpi is about 70
// million pixels, under 40 MB even in the worst one-dimensional coding (4.5
// bits a pixel), so a page that runs past it is not a page. Its file is
// deleted and the page is lost like one whose file cannot be written.
constexpr std::int64_t kMaxPageFileBytes = std::int64_t{64} << 20;
constexpr int kProgressWaitSteps = 1000;
constexpr DWORD kProgressWaitMs = 10;

// Scan status and notice messages posted while no data is expected, between
// two commands of the host; those beyond are dropped (traced once). A host
// between commands reads them when it next looks, and a few tell it all.
constexpr int kMaxUnaskedPosts = 64;

// True when a status or notice message may go to the host now.
bool MayPost(ConnectionState& c, RecordRoute route) {
    if (route != RecordRoute::kIdle) return true;
    const int posted = ++c.nUnaskedPosts;
    if (posted == kMaxUnaskedPosts + 1) {
        platform::DebugTrace("%d status and notice records without a command: further ones dropped\n",
                             kMaxUnaskedPosts);
    }
    return posted <= kMaxUnaskedPosts;
}

int Minutes(std::int64_t span) { return static_cast<int>((span / 60) % 60); }
int Seconds(std::int64_t span) { return static_cast<int>(span % 60); }

// Posts a zero-initialised movable block filled by fill(); nothing is posted
// when the block cannot be had.
template <class Fill>
void PostBlock(HWND hwnd, UINT message, std::size_t bytes, Fill fill) {
    HGLOBAL block = GlobalAlloc(GHND, bytes);
    auto* p = block ? static_cast<std::uint8_t*>(GlobalLock(block)) : nullptr;
    if (p == nullptr) {
        if (block) GlobalFree(block);
        platform::DebugTrace("no memory for message %u\n", message);
        return;
    }
    fill(p);
    GlobalUnlock(block);
    if (!PostMessageA(hwnd, message, 0, reinterpret_cast<LPARAM>(block))) GlobalFree(block);
}

void HandleScanStatus(ConnectionState& c, const CDataBlock& record, RecordRoute route) {
    c.watchdog.Set(0);
    const int status = record.WordAt(0);
    int detail = 0;
    if (status == 1) {
        c.bWaitData = 1;
    } else {
        detail = record.WordAt(2);
        c.watchdog.Set(0);
        c.bWaitData = 0;
    }
    if (!MayPost(c, route)) return;
    PostBlock(c.hWnd.load(), QM_MSG_SCAN_STATUS, 4, [&](std::uint8_t* p) {
        PutHostWord(p, status);
        PutHostWord(p + 2, detail);
    });
}

void HandleFileInfo(ConnectionState& c, const CDataBlock& record) {
    const int pages = record.WordAt(18);
    c.nPageTotal = pages;
    PostBlock(c.hWnd.load(), QM_MSG_FILE_INFO, 32, [&](std::uint8_t* p) {
        PutHostWord(p, record.WordAt(0));
        PutHostDword(p + 8, pages);
        PutHostDword(p + 12, record.WordAt(20));
    });
    platform::DebugTrace("pageNumber %d\n", pages);
}

void HandlePageInfo(ConnectionState& c, const CDataBlock& record) {
    auto page = std::make_unique<PageInfo>();
    page->wInfo0 = static_cast<std::uint16_t>(record.WordAt(0));
    page->nInfo1 = record.WordAt(2);
    page->nCompress = record.WordAt(4);
    page->nResolution = record.WordAt(8);
    page->nWidth = record.WordAt(10);
    page->nHeight = record.WordAt(12);
    page->nDataSize = record.WordAt(14);
    const int dataSize = page->nDataSize;
    {
        // A new page begins: a packet like the last page's last is its own.
        std::lock_guard lock(c.page.lock);
        c.page.lastPacket.clear();
    }
    if (c.lstPage.AddTailBounded(std::move(page), kMaxQueuedPages)) {
        platform::DebugTrace("page list full: the oldest page record dropped\n");
    }

    int waited = 0;
    while (c.hDSWnd.load() == nullptr && waited < kProgressWaitSteps) {
        Sleep(kProgressWaitMs);
        ++waited;
    }
    const HWND progress = c.hDSWnd.load();
    platform::DebugTrace("Handl of Process = %d,i = %d",
                         static_cast<int>(reinterpret_cast<std::intptr_t>(progress)), waited);
    if (progress != nullptr) {
        platform::DebugTrace("PageInfo_Send DataSize\n");
        PostMessageA(progress, QM_MSG_PROGRESS, 1, dataSize);
    }
    char line[32];
    std::snprintf(line, sizeof line, "Size:%d\r", dataSize);
    c.WriteSpeed(line);
    platform::DebugTrace("pageinfo %d\n", dataSize);
}

// Opens the page file of a new page. On failure the page is marked lost. The
// caller holds the page file lock.
void OpenPageFile(ConnectionState& c) {
    PageFileState& f = c.page;
    c.watchdog.Set(1);
    f.nPageBytes = 0;
    char directory[MAX_PATH] = {};
    f.bPageLost = true;
    errno = 0;
    if (GetTempPathForFiles(directory, true) == 0) {
        std::memset(f.szImagePath, 0, sizeof f.szImagePath);
    } else if (GetTempFileNameA(directory, "IMD", 0, f.szImagePath) == 0) {
        std::memset(f.szImagePath, 0, sizeof f.szImagePath);
        ReportFileFailure("create a file in", directory, errno, "no temporary file name left");
    } else if (!f.fileImage.Open(f.szImagePath, platform::OpenMode::WriteTruncate)) {
        DeleteFileA(f.szImagePath);
        ReportFileFailure("write", f.szImagePath, f.fileImage.Error());
    } else {
        f.bPageLost = false;
    }
    f.timePageStart = platform::CurrentTime();
}

// True when a packet that would open a new page is the last packet of the
// page before, sent again (same flag, number and bytes) before any new page's
// information.
bool IsResentLastPacket(const PageFileState& f, const CDataBlock& record) {
    const auto length = static_cast<std::size_t>(record.m_nLength);
    return !f.lastPacket.empty() && f.lastPacket.size() == length &&
           std::memcmp(f.lastPacket.data(), record.m_pData.get(), length) == 0;
}

void HandleImagePacket(ConnectionState& c, const CDataBlock& record, CompletedPage* completed) {
    PageFileState& f = c.page;
    std::unique_lock lock(f.lock);
    const bool newPage = f.szImagePath[0] == '\0' && !f.bPageLost && !f.fileImage.IsOpen();
    if (newPage && IsResentLastPacket(f, record)) {
        platform::DebugTrace("packet %d repeats the last packet of the page before: dropped\n",
                             record.WordAt(2));
        return;
    }
    if (newPage) OpenPageFile(c);

    const int packetNo = ++f.nPacketNo;
    const int flag = record.WordAt(0);
    const int sequence = record.WordAt(2);
    // Sequence numbers are 16 bits wide: the packet after 65535 is 0.
    if ((packetNo & 0xFFFF) != sequence) {
        platform::DebugTrace("Package Lose %d!\n", packetNo);
        if (HWND progress = c.hDSWnd.load()) {
            PostMessageA(progress, QM_MSG_PACKET_LOST, 0, sequence);
        }
        f.nPacketNo = sequence;
    }
    if (HWND progress = c.hDSWnd.load(); progress != nullptr && c.bCancel.load() == 0) {
        PostMessageA(progress, QM_MSG_PROGRESS, 0, sequence);
    }
    const auto bytes = static_cast<std::size_t>(record.m_nLength - kPacketHeaderLength);
    if (!f.bPageLost && f.nPageBytes + static_cast<std::int64_t>(bytes) > kMaxPageFileBytes) {
        platform::DebugTrace("page file %s over %lld bytes: page lost\n", f.szImagePath,
                             static_cast<long long>(kMaxPageFileBytes));
        f.fileImage.Close();
        DeleteFileA(f.szImagePath);
        f.bPageLost = true;
    }
    if (!f.bPageLost && !f.fileImage.Write(record.m_pData.get() + kPacketHeaderLength, bytes)) {
        ReportFileFailure("write", f.szImagePath, f.fileImage.Error());
        f.fileImage.Close();
        DeleteFileA(f.szImagePath);
        f.bPageLost = true;
    }
    if (!f.bPageLost) f.nPageBytes += static_cast<std::int64_t>(bytes);
    if (flag != kLastPacketFlag) return;
    f.lastPacket.assign(record.m_pData.get(), record.m_pData.get() + record.m_nLength);

    // Bytes still buffered may fail to reach the disk only now.
    if (!f.fileImage.Close() && !f.bPageLost) {
        ReportFileFailure("write", f.szImagePath, f.fileImage.Error());
        DeleteFileA(f.szImagePath);
        f.bPageLost = true;
    }
    c.watchdog.Set(0);
    f.spanElapsed = platform::CurrentTime() - f.timePageStart;
    char line[64];
    std::snprintf(line, sizeof line, "%d:%d\r\n", Minutes(f.spanElapsed), Seconds(f.spanElapsed));
    c.WriteSpeed(line);

    if (f.bPageLost) {
        // The page cannot be decoded; its record goes with it so that the
        // next page meets its own.
        c.lstPage.RemoveHead();
        f.Clear();
        platform::DebugTrace("image data finish\n");
        return;
    }
    // The page goes with the record at the head of the list: the record of
    // the oldest page not yet handed on.
    completed->complete = true;
    std::memcpy(completed->path, f.szImagePath, sizeof completed->path);
    completed->path[MAX_PATH - 1] = '\0';
    completed->record = c.lstPage.RemoveHead();
}

// True when the record carries every data byte its code's layout reads.
bool LongEnough(const CDataBlock& record, int needed) {
    if (record.m_nLength >= needed) return true;
    platform::DebugTrace("record %d with %d data bytes dropped: too short\n", record.m_nCode,
                         record.m_nLength);
    return false;
}

}  // namespace

int HandleRecord(ConnectionState& c, std::unique_ptr<CDataBlock>& record, CompletedPage* page) {
    CDataBlock& r = *record;
    const RecordRoute route = c.Route();
    switch (r.m_nCode) {
        case kScanStatus:
            if (LongEnough(r, kScanStatusLength)) HandleScanStatus(c, r, route);
            record.reset();
            return 0;
        case kDeviceNotice:
            if (LongEnough(r, kNoticeLength) && MayPost(c, route)) {
                PostMessageA(c.hWnd.load(), QM_MSG_NOTICE, 0, r.WordAt(0));
            }
            record.reset();
            return 0;
        case kImagePacket:
            if (route != RecordRoute::kIdle && LongEnough(r, kPacketHeaderLength)) {
                HandleImagePacket(c, r, page);
            }
            record.reset();
            return 0;
        default:
            break;
    }
    if (route == RecordRoute::kIdle) return 1;
    switch (r.m_nCode) {
        case kFileInfo:
            if (route != RecordRoute::kFeederScan) return 1;
            if (LongEnough(r, kFileInfoLength)) HandleFileInfo(c, r);
            record.reset();
            return 0;
        case kPageInfo:
            if (LongEnough(r, kPageInfoLength)) HandlePageInfo(c, r);
            record.reset();
            return 0;
        case kPageStartReply:
            platform::DebugTrace("pagestart\n");
            record.reset();
            return 0;
        case kFileStartReply:
            record.reset();
            platform::DebugTrace("filestart\n");
            return 0;
        case kCodeTwo:
            record.reset();
            return 0;
        default:
            return 1;
    }
}

void PageHandOverStarts(ConnectionState& c) {
    std::lock_guard lock(c.page.lock);
    c.page.timeDecodeStart = platform::CurrentTime();
    c.bSendPic = 1;
}

void PageHandOverEnded(ConnectionState& c) {
    c.bSendPic = 0;
    std::lock_guard lock(c.page.lock);
    PageFileState& f = c.page;
    f.spanElapsed = platform::CurrentTime() - f.timeDecodeStart;
    char line[64];
    std::snprintf(line, sizeof line, " Send Time:%d%d\r\n", Minutes(f.spanElapsed), Seconds(f.spanElapsed));
    c.WriteSpeed(line);
    f.Clear();
    platform::DebugTrace("image data finish\n");
}

}  // namespace qm
