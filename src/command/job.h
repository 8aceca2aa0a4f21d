// PJL job framing, the wait for a command's reply, and the small helpers that
// the command set and the connection share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qm {

class CDataBlock;

// Frames a command line as a PJL job: ESC "%-12345X@PJL" CR LF, the command,
// CR LF, ESC "%-12345X" CR LF. The job is a malloc'ed block (freed by
// WritePort); *pnLength is its length in bytes (no terminating zero).
void MakeJob(const std::string& command, std::uint8_t** ppJob, int* pnLength);

// Polls the reply list up to 100 times, 100 ms apart, for the oldest reply with
// the given code. Returns 1 with the claimed reply in *ppReply, or, when none
// came, bTimeoutAnswer (leaving *ppReply as it was).
int WaitResponse(std::uint16_t wCode, std::unique_ptr<CDataBlock>* ppReply, int bTimeoutAnswer);

void ClearResponseList();
void ClearPageList();

// Returns as soon as no page hand-over runs, or after nCount steps of 100 ms.
void WaitPictureSent(int nCount);

// Steps of 100 ms granted to a running hand-over: max(size / 50, 1) * 20.
int GetPictureWaitCount();

inline std::uint16_t GetWordBE(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] * 256 + p[1]);
}

inline constexpr int kReplyPolls = 100;
inline constexpr int kReplyPollMs = 100;

}  // namespace qm
