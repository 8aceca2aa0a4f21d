// Fuzz target: reply decoding. The whole input is the data of one reply
// record (any length the frame allows), decoded into a CommandResult as every
// command reads it, and as one code that names no command.
#include <cstdint>
#include <cstring>

#include "command/send_command.h"
#include "fuzz_env.h"
#include "quelmorn/quelmorn.h"
#include "base/data_block.h"

namespace {

constexpr int kCommands[] = {
    QM_CMD_VERSION,  QM_CMD_START,    QM_CMD_TREATERROR, QM_CMD_FILESTART,
    QM_CMD_CANCEL,   QM_CMD_DEL,      QM_CMD_BOXINFO,    QM_CMD_FILEINFO,
    QM_CMD_PAGESTART, QM_CMD_GETNAME, QM_CMD_ALLBOXINFO,
};
// The data of a record is at most 65535 - 20 bytes.
constexpr std::size_t kMaxData = 65535 - 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qm::fuzz::InitEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxData) size = kMaxData;
    qm::CDataBlock reply(0, 0, static_cast<int>(size));
    reply.CopyIn(data);
    for (int code : kCommands) {
        CommandResult result;
        std::memset(result.bytes, 0xA5, sizeof result.bytes);
        reply.m_nCode = code;
        if (!qm::DecodeReply(code, reply, &result)) qm::fuzz::Finding("a command's reply not decoded");
        // The high 16 bits of a code do not count.
        CommandResult high;
        if (!qm::DecodeReply(code | 0x70000, reply, &high) ||
            std::memcmp(result.bytes, high.bytes, sizeof result.bytes) != 0) {
            qm::fuzz::Finding("the high bits of a command code changed its reply");
        }
    }
    CommandResult result;
    if (qm::DecodeReply(0x1234, reply, &result)) qm::fuzz::Finding("a reply decoded for no command");
    return 0;
}
