// The scan command set: one "@PJL SCAN" command per call, its reply decoded
// into the caller's CommandResult, and the transfer flags that tell the port
// thread what to do with the image data some commands start.
#pragma once

#include <string>

#include "base/connection_state.h"
#include "base/data_block.h"
#include "quelmorn/quelmorn.h"

namespace qm {

// Decodes a reply as command nCode reads it into *pResult (zeroed first).
// A reply shorter than its command's layout is never read past its end: the
// words it does not reach read as 0, and names end where the reply ends.
// false for a code that is no command.
bool DecodeReply(int nCode, const CDataBlock& reply, CommandResult* pResult);

// One command on the connection (SendCommand's body).
int SendCommandImpl(ConnectionState& connection, int nCode, int nArg1, int nArg2, int nArg3, int nArg4, int nArg5,
                    CommandResult* pResult);

// How long the first command waits for the port thread to set up its poller.
inline constexpr DWORD kPollerStartWaitMs = 2000;

}  // namespace qm
