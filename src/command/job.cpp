/*
 * Frames commands for the device and waits for what comes back. Replies are claimed from the
 * connection's list by polling, as is the end of a page's delivery, so these waits block the
 * calling thread.
 */
#include "command/job.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "resources/resources.h"

namespace qm {

namespace {
constexpr int kStringBuffer = 128;
constexpr std::uint8_t kEsc = 0x1B;
}  // namespace

// The job is allocated with malloc and passes to the caller, who must release it with free.
void MakeJob(const ConnectionState& connection, const std::string& command, std::uint8_t** ppJob,
             int* pnLength) {
    char prefix[kStringBuffer] = {};
    char suffix[kStringBuffer] = {};
    LoadStringA(connection.hInstance, IDS_JOB_PREFIX, prefix, kStringBuffer);
    LoadStringA(connection.hInstance, IDS_JOB_SUFFIX, suffix, kStringBuffer);
    const std::size_t prefixLength = std::strlen(prefix);
    const std::size_t suffixLength = std::strlen(suffix);

    // The 8 covers two ESC bytes and three CR LF pairs; a 10-byte command with a 5-byte prefix and
    // a 3-byte suffix makes 26 bytes.
    const std::size_t length = command.size() + prefixLength + suffixLength + 8;
    auto* job = static_cast<std::uint8_t*>(std::malloc(length));
    if (job == nullptr) throw std::bad_alloc();
    std::uint8_t* p = job;
    auto put = [&p](const void* bytes, std::size_t n) {
        std::memcpy(p, bytes, n);
        p += n;
    };
    static const std::uint8_t kCrLf[2] = {'\r', '\n'};
    put(&kEsc, 1);
    put(prefix, prefixLength);
    put(kCrLf, 2);
    put(command.data(), command.size());
    put(kCrLf, 2);
    put(&kEsc, 1);
    put(suffix, suffixLength);
    put(kCrLf, 2);
    *ppJob = job;
    *pnLength = static_cast<int>(length);
}

int WaitResponse(ConnectionState& connection, std::uint16_t wCode, std::unique_ptr<CDataBlock>* ppReply,
                 int bTimeoutAnswer) {
    for (int poll = 0; poll < kReplyPolls; ++poll) {
        // Only the oldest reply with this code is removed; others stay queued for their own
        // waiters.
        std::unique_ptr<CDataBlock> reply = connection.lstResponse.RemoveFirst(
            [wCode](const CDataBlock& block) {
                return static_cast<std::uint16_t>(block.m_nCode) == wCode;
            });
        if (reply) {
            *ppReply = std::move(reply);
            return 1;
        }
        Sleep(kReplyPollMs);
    }
    // With bTimeoutAnswer set, a timeout also returns 1 but leaves *ppReply untouched, so the
    // caller must look at the pointer to tell the two apart.
    return bTimeoutAnswer ? 1 : 0;
}

void ClearResponseList(ConnectionState& connection) { connection.lstResponse.RemoveAll(); }

void ClearPageList(ConnectionState& connection) { connection.lstPage.RemoveAll(); }

// Gives up silently after nCount steps of 100 ms; the caller is not told whether the page was
// finished.
void WaitPictureSent(const ConnectionState& connection, int nCount) {
    for (int i = 0; i < nCount; ++i) {
        if (connection.bSendPic.load() == 0) return;
        Sleep(100);
    }
}

int GetPictureWaitCount(const ConnectionState& connection) {
    // A size of 120 gives 120 / 50 = 2 and so 40 polls, up to 4 s in WaitPictureSent; sizes below
    // 50 are raised to 1, giving 20 polls.
    int q = connection.nCurDataSize.load() / 50;
    if (q == 0) q = 1;
    return q * 20;
}

}  // namespace qm
