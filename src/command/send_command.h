// The scan command set: one "@PJL SCAN" command per call, its reply decoded
// into the caller's CommandResult, and the transfer flags that tell the port
// thread what to do with the image data some commands start.
#pragma once

#include <string>

#include "quelmorn/quelmorn.h"

namespace qm {

class CDataBlock;

// Decodes a reply as command nCode reads it into *pResult (zeroed first).
// A reply shorter than its command's layout is never read past its end: the
// words it does not reach read as 0, and names end where the reply ends.
// false for a code that is no command.
bool DecodeReply(int nCode, const CDataBlock& reply, CommandResult* pResult);

int SendCommandImpl(int nCode, int nArg1, int nArg2, int nArg3, int nArg4, int nArg5,
                    CommandResult* pResult);

// How long the first command waits for the port thread to set up its poller.
inline constexpr DWORD kPollerStartWaitMs = 2000;

}  // namespace qm
