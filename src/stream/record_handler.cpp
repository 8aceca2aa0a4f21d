// The record handler: consumes the scan data flow (status, notices, file and
// page information, image data packets) and hands every other record back as
// a command's reply. Image data packets are written to one page file per page;
// a page's last packet runs its decode and delivery.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "exports/globals.h"
#include "exports/host_words.h"
#include "pipeline/delivery.h"
#include "pipeline/hide_dialog.h"
#include "quelmorn/quelmorn.h"
#include "stream/data_block.h"
#include "stream/extra_string.h"

namespace qm {

namespace {

enum RecordCode : int {
    kCodeTwo = 2,
    kScanStatus = 8448,
    kDeviceNotice = 8449,
    kFileStartReply = 8578,
    kFileInfo = 8642,
    kPageInfo = 8643,
    kPageStartReply = 8644,
    kImagePacket = 8645,
};

// Data bytes each consumed record must carry for the words read from it.
constexpr int kScanStatusLength = 4;
constexpr int kNoticeLength = 2;
constexpr int kPacketHeaderLength = 6;
constexpr int kFileInfoLength = 22;
constexpr int kPageInfoLength = 16;

constexpr int kLastPacketFlag = 3;

// Page records waiting for their pages are kept up to this many on g_lstPage;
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

// Serialises the page file state (g_fileImage, g_szImagePath, g_nPacketNo)
// between packet handling on the port thread and ResetImageData on a
// command's thread. Never held while a page is delivered.
std::mutex g_csImage;

// Set when the page file of the page now arriving could not be made or
// written: the page is lost, its packets are skipped until its last one.
bool g_bPageLost = false;

// Bytes written to the page file of the page now arriving.
std::int64_t g_nPageBytes = 0;

int Minutes(std::int64_t span) { return static_cast<int>((span / 60) % 60); }
int Seconds(std::int64_t span) { return static_cast<int>(span % 60); }

void WriteSpeed(const char* text) {
    if (g_fileDataSpeed.IsOpen()) g_fileDataSpeed.Write(text, std::strlen(text));
}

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

void HandleScanStatus(const CDataBlock& record) {
    SetWatch(0);
    const int status = record.WordAt(0);
    int detail = 0;
    if (status == 1) {
        g_bWaitData = 1;
    } else {
        detail = record.WordAt(2);
        SetWatch(0);
        g_bWaitData = 0;
    }
    PostBlock(g_hWnd.load(), QM_MSG_SCAN_STATUS, 4, [&](std::uint8_t* p) {
        PutHostWord(p, status);
        PutHostWord(p + 2, detail);
    });
}

void HandleFileInfo(const CDataBlock& record) {
    const int pages = record.WordAt(18);
    g_nPageTotal = pages;
    PostBlock(g_hWnd.load(), QM_MSG_FILE_INFO, 32, [&](std::uint8_t* p) {
        PutHostWord(p, record.WordAt(0));
        PutHostDword(p + 8, pages);
        PutHostDword(p + 12, record.WordAt(20));
    });
    platform::DebugTrace("pageNumber %d\n", pages);
}

void HandlePageInfo(const CDataBlock& record) {
    auto page = std::make_unique<PageInfo>();
    page->wInfo0 = static_cast<std::uint16_t>(record.WordAt(0));
    page->nInfo1 = record.WordAt(2);
    page->nCompress = record.WordAt(4);
    page->nResolution = record.WordAt(8);
    page->nWidth = record.WordAt(10);
    page->nHeight = record.WordAt(12);
    page->nDataSize = record.WordAt(14);
    const int dataSize = page->nDataSize;
    if (g_lstPage.AddTailBounded(std::move(page), kMaxQueuedPages)) {
        platform::DebugTrace("page list full: the oldest page record dropped\n");
    }

    int waited = 0;
    while (g_hDSWnd.load() == nullptr && waited < kProgressWaitSteps) {
        Sleep(kProgressWaitMs);
        ++waited;
    }
    const HWND progress = g_hDSWnd.load();
    platform::DebugTrace("Handl of Process = %d,i = %d",
                         static_cast<int>(reinterpret_cast<std::intptr_t>(progress)), waited);
    if (progress != nullptr) {
        platform::DebugTrace("PageInfo_Send DataSize\n");
        PostMessageA(progress, QM_MSG_PROGRESS, 1, dataSize);
    }
    char line[32];
    std::snprintf(line, sizeof line, "Size:%d\r", dataSize);
    WriteSpeed(line);
    platform::DebugTrace("pageinfo %d\n", dataSize);
}

// Opens the page file of a new page. On failure the page is marked lost.
void OpenPageFile() {
    SetWatch(1);
    g_nPageBytes = 0;
    char directory[MAX_PATH] = {};
    g_bPageLost = true;
    errno = 0;
    if (GetTempPathA(MAX_PATH, directory) == 0 ||
        GetTempFileNameA(directory, "IMD", 0, g_szImagePath) == 0) {
        std::memset(g_szImagePath, 0, sizeof g_szImagePath);
        ReportFileFailure("create a file in", directory, errno, "no temporary file name left");
    } else if (!g_fileImage.Open(g_szImagePath, platform::OpenMode::WriteTruncate)) {
        DeleteFileA(g_szImagePath);
        ReportFileFailure("write", g_szImagePath, g_fileImage.Error());
    } else {
        g_bPageLost = false;
    }
    g_timePageStart = platform::CurrentTime();
}

// Forgets the page in progress; the caller holds g_csImage.
void ClearPageState() {
    std::memset(g_szImagePath, 0, sizeof g_szImagePath);
    g_nPacketNo = 0;
    g_bPageLost = false;
    g_nPageBytes = 0;
}

void HandleImagePacket(const CDataBlock& record) {
    std::unique_lock lock(g_csImage);
    const bool newPage = g_szImagePath[0] == '\0' && !g_bPageLost && !g_fileImage.IsOpen();
    if (newPage) OpenPageFile();

    const int packetNo = ++g_nPacketNo;
    const int flag = record.WordAt(0);
    const int sequence = record.WordAt(2);
    // Sequence numbers are 16 bits wide: the packet after 65535 is 0.
    if ((packetNo & 0xFFFF) != sequence) {
        platform::DebugTrace("Package Lose %d!\n", packetNo);
        if (HWND progress = g_hDSWnd.load()) {
            PostMessageA(progress, QM_MSG_PACKET_LOST, 0, sequence);
        }
        g_nPacketNo = sequence;
    }
    if (HWND progress = g_hDSWnd.load(); progress != nullptr && g_bCancel.load() == 0) {
        PostMessageA(progress, QM_MSG_PROGRESS, 0, sequence);
    }
    const auto bytes = static_cast<std::size_t>(record.m_nLength - kPacketHeaderLength);
    if (!g_bPageLost && g_nPageBytes + static_cast<std::int64_t>(bytes) > kMaxPageFileBytes) {
        platform::DebugTrace("page file %s over %lld bytes: page lost\n", g_szImagePath,
                             static_cast<long long>(kMaxPageFileBytes));
        g_fileImage.Close();
        DeleteFileA(g_szImagePath);
        g_bPageLost = true;
    }
    if (!g_bPageLost && !g_fileImage.Write(record.m_pData.get() + kPacketHeaderLength, bytes)) {
        ReportFileFailure("write", g_szImagePath, g_fileImage.Error());
        g_fileImage.Close();
        DeleteFileA(g_szImagePath);
        g_bPageLost = true;
    }
    if (!g_bPageLost) g_nPageBytes += static_cast<std::int64_t>(bytes);
    if (flag != kLastPacketFlag) return;

    // Bytes still buffered may fail to reach the disk only now.
    if (!g_fileImage.Close() && !g_bPageLost) {
        ReportFileFailure("write", g_szImagePath, g_fileImage.Error());
        DeleteFileA(g_szImagePath);
        g_bPageLost = true;
    }
    SetWatch(0);
    g_spanElapsed = platform::CurrentTime() - g_timePageStart;
    char line[64];
    std::snprintf(line, sizeof line, "%d:%d\r\n", Minutes(g_spanElapsed), Seconds(g_spanElapsed));
    WriteSpeed(line);

    if (g_bPageLost) {
        // The page cannot be decoded; its record goes with it so that the
        // next page meets its own.
        g_lstPage.RemoveHead();
        ClearPageState();
        platform::DebugTrace("image data finish\n");
        return;
    }

    g_timeDecodeStart = platform::CurrentTime();
    g_bSendPic = 1;
    lock.unlock();
    DeliverPage();
    g_bSendPic = 0;
    lock.lock();

    g_spanElapsed = platform::CurrentTime() - g_timeDecodeStart;
    std::snprintf(line, sizeof line, " Send Time:%d%d\r\n", Minutes(g_spanElapsed),
                  Seconds(g_spanElapsed));
    WriteSpeed(line);
    ClearPageState();
    platform::DebugTrace("image data finish\n");
}

// True when the record carries every data byte its code's layout reads.
bool LongEnough(const CDataBlock& record, int needed) {
    if (record.m_nLength >= needed) return true;
    platform::DebugTrace("record %d with %d data bytes dropped: too short\n", record.m_nCode,
                         record.m_nLength);
    return false;
}

}  // namespace

int CExtraString::HandleRecord(std::unique_ptr<CDataBlock>& record) {
    CDataBlock& r = *record;
    switch (r.m_nCode) {
        case kScanStatus:
            if (LongEnough(r, kScanStatusLength)) HandleScanStatus(r);
            record.reset();
            return 0;
        case kDeviceNotice:
            if (LongEnough(r, kNoticeLength)) {
                PostMessageA(g_hWnd.load(), QM_MSG_NOTICE, 0, r.WordAt(0));
            }
            record.reset();
            return 0;
        case kImagePacket:
            if (g_bWaitData.load() != 0 && LongEnough(r, kPacketHeaderLength)) {
                HandleImagePacket(r);
            }
            record.reset();
            return 0;
        default:
            break;
    }
    if (g_bWaitData.load() == 0) return 1;
    switch (r.m_nCode) {
        case kFileInfo:
            if (g_bFileMode.load() == 0) return 1;
            if (LongEnough(r, kFileInfoLength)) HandleFileInfo(r);
            record.reset();
            return 0;
        case kPageInfo:
            if (LongEnough(r, kPageInfoLength)) HandlePageInfo(r);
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

void ResetImageData() {
    std::lock_guard lock(g_csImage);
    if (g_fileImage.IsOpen()) {
        const std::string path = g_fileImage.Path();
        g_fileImage.Close();
        DeleteFileA(path.c_str());
    }
    g_nPacketNo = 0;
    g_bWaitData = 0;
    ClearPageState();
}

}  // namespace qm
