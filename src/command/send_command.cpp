/*
 * Sends one scan command at a time and turns its reply into host-order fields, with a single table
 * supplying the text, argument order, awaited reply and layout of each command. SendCommandImpl
 * looks up the entry, raises the transfer flags, writes the job, waits for the reply and then
 * settles the flags by outcome. Cancel takes its own path, because it may first have to let a
 * running page hand-over finish. The flags and page counts live in the shared ConnectionState, so
 * they are raised before the write and taken back when it fails. DecodeReply uses the same table
 * and decoder on a reply the caller already holds.
 */
#include "command/send_command.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/host_words.h"
#include "base/record_codes.h"
#include "command/job.h"
#include "command/port_writer.h"

namespace qm {

namespace {

// FileInfo and PageStart place their fields alike, except that PageStart leaves the dword at
// offset 12 unwritten. None writes nothing at all.
enum class Layout { None, Word0, BoxInfo, AllBoxInfo, GetName, FileInfo, PageStart };

struct CommandEntry {
    int code;
    const char* text;
    std::array<int, 5> args;  // argument numbers (1..5) appended, in order; 0 ends the list
    int reply;                // reply code awaited
    Layout layout;
};

// The command table: text (with its trailing blank where it has one), the
// numbers appended, the reply awaited and the layout decoded from it.
constexpr CommandEntry kCommands[] = {
    {QM_CMD_VERSION, "@PJL SCAN VERSION", {}, kVersionReply, Layout::Word0},
    {QM_CMD_START, "@PJL SCAN START ", {5, 4, 3, 2, 1}, kStartReply, Layout::Word0},
    {QM_CMD_TREATERROR, "@PJL SCAN TREATERROR ", {1}, kTreatErrorReply, Layout::None},
    {QM_CMD_FILESTART, "@PJL SCAN FILESTART ", {2, 1, 3}, kFileInfo, Layout::FileInfo},
    {QM_CMD_CANCEL, "@PJL SCAN CANCEL ", {2, 3}, kCancelReply, Layout::None},
    {QM_CMD_DEL, "@PJL SCAN DEL ", {2, 1, 3}, kDelReply, Layout::Word0},
    {QM_CMD_BOXINFO, "@PJL SCAN BOXINFO ", {2, 1}, kBoxInfoReply, Layout::BoxInfo},
    {QM_CMD_FILEINFO, "@PJL SCAN FILEINFO ", {2, 1, 3}, kFileInfo, Layout::FileInfo},
    {QM_CMD_PAGESTART, "@PJL SCAN PAGESTART ", {2, 1, 3, 4}, kFileInfo, Layout::PageStart},
    {QM_CMD_GETNAME, "@PJL SCAN GETNAME", {}, kGetNameReply, Layout::GetName},
    {QM_CMD_ALLBOXINFO, "@PJL SCAN ALLBOXINFO", {}, kAllBoxInfoReply, Layout::AllBoxInfo},
};
constexpr DWORD kVersionPauseMs = 200;
constexpr DWORD kCancelPauseMs = 500;
constexpr int kNameSlots = 20;
// One byte more than kNameLength, for the terminating zero. Twenty slots take 340 bytes of the
// result but are read from 320 bytes of reply.
constexpr int kNameSlotSize = 17;
constexpr int kNameLength = 16;

const CommandEntry* FindCommand(int code) {
    for (const CommandEntry& entry : kCommands) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

// Joins the arguments with dots in the entry's order, not the caller's. START with arguments 1 to
// 5 being 10, 20, 30, 40, 50 gives "@PJL SCAN START 50.40.30.20.10". Element 0 of args is a
// filler, which leaves index 0 free to end the list.
std::string CommandText(const CommandEntry& entry, const int (&args)[6]) {
    std::string text = entry.text;
    bool first = true;
    for (int index : entry.args) {
        if (index == 0) break;
        if (!first) text += '.';
        text += std::to_string(args[index]);
        first = false;
    }
    return text;
}

// Writes only the fields of the layout, so the caller must zero out beforehand for the gaps to
// read as 0. The offsets are those of the host's result, which differ from the reply's.
void DecodeLayout(const CDataBlock& reply, Layout layout, std::uint8_t* out) {
    switch (layout) {
        case Layout::None:
            break;
        case Layout::Word0:
            PutHostWord(out, reply.WordAt(0));
            break;
        case Layout::BoxInfo:
            for (int i = 0; i < 12; ++i) PutHostWord(out + 2 * i, reply.WordAt(2 * i));
            break;
        case Layout::AllBoxInfo:
            // The reply's first word is skipped: result word 0 comes from reply offset 2, result
            // word 19 from offset 40.
            for (int i = 0; i < 20; ++i) PutHostWord(out + 2 * i, reply.WordAt(2 + 2 * i));
            break;
        case Layout::GetName:
            for (int i = 0; i < kNameSlots; ++i) {
                std::uint8_t* slot = out + kNameSlotSize * i;
                const int start = kNameLength * i;
                int n = 0;
                // A name that fills its 16 bytes has no zero in the reply, so the length limit
                // ends it. Slot 1, for example, reads from reply byte 16 and writes from result
                // byte 17.
                while (n < kNameLength && start + n < reply.m_nLength &&
                       reply.m_pData[static_cast<std::size_t>(start + n)] != 0) {
                    slot[n] = reply.m_pData[static_cast<std::size_t>(start + n)];
                    ++n;
                }
                // n is at most 16 here, so the zero stays within the 17-byte slot. A slot the
                // reply does not reach becomes an empty name.
                slot[n] = 0;
            }
            break;
        case Layout::FileInfo:
        case Layout::PageStart:
            PutHostWord(out + 0, reply.WordAt(0));
            // The device sends 16-bit words; these fields are widened to 32 bits in the result.
            PutHostDword(out + 4, reply.WordAt(2));
            PutHostDword(out + 8, reply.WordAt(18));
            if (layout == Layout::FileInfo) PutHostDword(out + 12, reply.WordAt(20));
            PutHostWord(out + 16, reply.WordAt(6));
            PutHostWord(out + 18, reply.WordAt(8));
            PutHostWord(out + 22, reply.WordAt(10));
            PutHostWord(out + 24, reply.WordAt(12));
            PutHostWord(out + 26, reply.WordAt(14));
            PutHostWord(out + 28, reply.WordAt(16));
            break;
    }
}

void SetNoReplyMark(CommandResult* pResult) {
    if (pResult != nullptr) PutHostWord(pResult->bytes, QM_NO_REPLY_MARK);
}

// A cancelled transfer's page counts end with it: kept, the next transfer
// would count on from them and never see its first or last page.
void ForgetPageCounts(ConnectionState& c) {
    c.nPageDone = 0;
    c.nPageTotal = 0;
}

// Returns 0 once the transfer is cancelled, or WritePort's result when the job could not be
// written. The job belongs to this function until WritePort takes it over.
int Cancel(ConnectionState& c, const CommandEntry& entry, const int (&args)[6]) {
    c.bCancel = 1;
    c.hDSWnd = nullptr;
    ClearPageList(c);
    c.bFileMode = 0;
    std::uint8_t* job = nullptr;
    int length = 0;
    MakeJob(c, CommandText(entry, args), &job, &length);
    platform::DebugTrace("Cancel\n");

    std::unique_ptr<CDataBlock> reply;
    if (c.bSendPic.load() != 0) {
        // With the last image already being handed over, the command is not sent: the hand-over is
        // given time to end and that counts as success.
        if (c.BeLastImage() == 1) {
            platform::DebugTrace("Cancel in port2\r\n");
            WaitPictureSent(c, GetPictureWaitCount(c));
            // WritePort would have freed the job, but this path never calls it.
            std::free(job);
            return 0;
        }
        platform::DebugTrace("Cancel in port3\r\n");
        WaitPictureSent(c, GetPictureWaitCount(c));
        // Cleared before the event is signalled, so that a thread woken by it no longer finds
        // image data expected.
        c.bWaitData = 0;
        SetEvent(c.hNextEvent.load());
        Sleep(kCancelPauseMs);
        if (const int rc = WritePort(c, c.hPort.load(), job, &length); rc != QM_OK) return rc;
        platform::DebugTrace("Cancel write success\n");
        c.bPreview = 0;
        // The timeout answer is 1 and the result is not looked at: a device that stays silent for
        // the whole wait, about 10 seconds, does not stop the clean-up below.
        WaitResponse(c, kCancelReply, &reply, 1);
        platform::DebugTrace("Get Cancel Response\n");
        reply.reset();
        c.ResetImageData();
        // WaitResponse claims the oldest reply of a code, so a leftover one could otherwise be
        // taken for the answer to a later command.
        ClearResponseList(c);
        ForgetPageCounts(c);
        return 0;
    }
    // No hand-over is running, so the job goes out without a wait or a pause.
    platform::DebugTrace("Cancel in port4\r\n");
    if (const int rc = WritePort(c, c.hPort.load(), job, &length); rc != QM_OK) return rc;
    c.bPreview = 0;
    c.bWaitData = 0;
    WaitResponse(c, kCancelReply, &reply, 1);
    reply.reset();
    c.ResetImageData();
    ClearResponseList(c);
    ForgetPageCounts(c);
    platform::DebugTrace("Cancel GetRes\n");
    return 0;
}

}  // namespace

// Only the low 16 bits of nCode select the command. pResult must not be null. A command with
// layout None yields an all-zero result here, whereas SendCommandImpl leaves the caller's bytes
// alone.
bool DecodeReply(int nCode, const CDataBlock& reply, CommandResult* pResult) {
    const CommandEntry* entry = FindCommand(nCode & 0xFFFF);
    if (entry == nullptr) return false;
    std::memset(pResult->bytes, 0, sizeof pResult->bytes);
    DecodeLayout(reply, entry->layout, pResult->bytes);
    return true;
}

int SendCommandImpl(ConnectionState& c, int nCode, int nArg1, int nArg2, int nArg3, int nArg4, int nArg5,
                    CommandResult* pResult) {
    // Reset before the code is looked up, so even an unknown code, which returns 0 without sending
    // anything, clears both.
    c.bCancel = 0;
    c.nUnaskedPosts = 0;
    const int code = nCode & 0xFFFF;
    const CommandEntry* entry = FindCommand(code);
    if (entry == nullptr) return 0;
    // A command needs the open connection and its poller (which the port
    // thread sets up just after the open).
    if (!c.IsOpen() || !c.WaitForPoller(kPollerStartWaitMs)) return QM_ERR_WRITE;

    const int args[6] = {0, nArg1, nArg2, nArg3, nArg4, nArg5};
    // Branches off before the early flags and the watchdog, which Cancel does not use.
    if (code == QM_CMD_CANCEL) return Cancel(c, *entry, args);

    // Early flags.
    switch (code) {
        case QM_CMD_VERSION: Sleep(kVersionPauseMs); break;
        case QM_CMD_START: c.bFileMode = 1; break;
        case QM_CMD_TREATERROR: if (nArg1 == 0) c.bFileMode = 0; break;
        case QM_CMD_FILEINFO: c.bFileMode = 0; break;
        default: break;
    }
    std::uint8_t* job = nullptr;
    int length = 0;
    MakeJob(c, CommandText(*entry, args), &job, &length);

    c.watchdog.Set(1);
    // Raised before the write, because data may arrive as soon as the device has the job.
    switch (code) {
        case QM_CMD_FILESTART:
        case QM_CMD_FILEINFO: c.bWaitData = 1; break;
        case QM_CMD_PAGESTART: c.bWaitData = 1; c.bPreview = 1; break;
        default: break;
    }

    if (const int rc = WritePort(c, c.hPort.load(), job, &length); rc != QM_OK) {
        // Takes back what was raised above for this command, so that a job that never went out
        // leaves no transfer expected.
        switch (code) {
            case QM_CMD_START: c.bFileMode = 0; c.bWaitData = 0; break;
            case QM_CMD_FILESTART:
            case QM_CMD_FILEINFO: c.bWaitData = 0; break;
            case QM_CMD_PAGESTART: c.bPreview = 0; c.bWaitData = 0; break;
            default: break;
        }
        c.watchdog.Set(0);
        return rc;
    }
    if (code == QM_CMD_VERSION && c.fileDataID.IsOpen()) c.fileDataID.Write("Vers\r\n", 6);
    // FILESTART with a second argument of 0 does not wait for its reply: pResult stays untouched,
    // and bWaitData and the watchdog stay set.
    if (code == QM_CMD_FILESTART && nArg2 == 0) return 0;

    std::unique_ptr<CDataBlock> reply;
    if (WaitResponse(c, static_cast<std::uint16_t>(entry->reply), &reply, 0) == 1 && reply) {
        // Decoded into a local buffer first, since the flags below depend on the reply even when
        // the caller passes no result.
        std::uint8_t decoded[sizeof(CommandResult)] = {};
        DecodeLayout(*reply, entry->layout, decoded);
        // A command whose reply carries nothing for the caller (TREATERROR)
        // leaves the caller's result as it was.
        if (pResult != nullptr && entry->layout != Layout::None) {
            std::memcpy(pResult->bytes, decoded, sizeof decoded);
        }
        std::uint32_t pages = 0;
        // Offset 8 holds the page count only in the FileInfo and PageStart layouts; just FILESTART
        // and PAGESTART use it below.
        std::memcpy(&pages, decoded + 8, 4);
        std::uint16_t word0 = 0;
        std::memcpy(&word0, decoded, 2);
        switch (code) {
            case QM_CMD_START:
                platform::DebugTrace("Success in ScanRS%d", word0);
                // START raised file mode before the write; a non-zero word 0 in the reply takes it
                // back.
                if (word0 != 0) c.bFileMode = 0;
                break;
            case QM_CMD_TREATERROR:
                if (nArg1 == 1) c.bWaitData = 1;
                c.watchdog.Set(0);
                break;
            case QM_CMD_FILESTART:
            case QM_CMD_PAGESTART:
                c.nPageTotal = static_cast<int>(pages);
                break;
            case QM_CMD_FILEINFO:
                // FILEINFO expects data only for the length of its own exchange, unlike FILESTART
                // and PAGESTART, which leave the flag set for the pages that follow.
                c.bWaitData = 0;
                c.watchdog.Set(0);
                break;
            default:  // VERSION, BOXINFO, ALLBOXINFO, GETNAME, DEL
                c.watchdog.Set(0);
                break;
        }
        return 0;
    }

    // The job was written but no reply came in time. The no-reply mark goes to VERSION, FILESTART
    // and PAGESTART; the other commands leave the caller's result as it was and report the timeout
    // through the return value alone.
    switch (code) {
        case QM_CMD_VERSION:
            SetNoReplyMark(pResult);
            c.watchdog.Set(0);
            break;
        case QM_CMD_FILESTART:
            SetNoReplyMark(pResult);
            c.bWaitData = 0;
            break;
        case QM_CMD_FILEINFO:
            c.bWaitData = 0;
            break;
        case QM_CMD_PAGESTART:
            SetNoReplyMark(pResult);
            c.bPreview = 0;
            c.bWaitData = 0;
            break;
        case QM_CMD_GETNAME:
            platform::DebugTrace("GetBoxName Time out \n");
            break;
        default:
            break;
    }
    return QM_ERR_NO_REPLY;
}

}  // namespace qm
