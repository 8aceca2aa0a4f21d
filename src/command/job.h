// PJL job framing, the wait for a command's reply, and the small helpers that
// the command set and the connection share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/connection_state.h"
#include "base/data_block.h"

namespace qm {

// Frames a command line as a PJL job: ESC "%-12345X@PJL" CR LF, the command,
// CR LF, ESC "%-12345X" CR LF (the frame strings of the connection's module).
// The job is a malloc'ed block (freed by WritePort); *pnLength is its length
// in bytes (no terminating zero).
void MakeJob(const ConnectionState& connection, const std::string& command, std::uint8_t** ppJob,
             int* pnLength);

// Polls the connection's reply list up to 100 times, 100 ms apart, for the oldest reply with
// the given code. Returns 1 with the claimed reply in *ppReply, or, when none
// came, bTimeoutAnswer (leaving *ppReply as it was).
int WaitResponse(ConnectionState& connection, std::uint16_t wCode, std::unique_ptr<CDataBlock>* ppReply,
                 int bTimeoutAnswer);

void ClearResponseList(ConnectionState& connection);
void ClearPageList(ConnectionState& connection);

// Returns as soon as no page hand-over runs, or after nCount steps of 100 ms.
void WaitPictureSent(const ConnectionState& connection, int nCount);

// Steps of 100 ms granted to a running hand-over: max(size / 50, 1) * 20.
int GetPictureWaitCount(const ConnectionState& connection);

inline std::uint16_t GetWordBE(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] * 256 + p[1]);
}

inline constexpr int kReplyPolls = 100;
inline constexpr int kReplyPollMs = 100;

}  // namespace qm
