#include "command/send_command.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "command/job.h"
#include "command/port_writer.h"
#include "exports/connection.h"
#include "exports/globals.h"
#include "exports/host_words.h"
#include "pipeline/delivery.h"
#include "pipeline/hide_dialog.h"
#include "stream/data_block.h"
#include "stream/extra_string.h"

namespace qm {

namespace {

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
    {QM_CMD_VERSION, "@PJL SCAN VERSION", {}, 1, Layout::Word0},
    {QM_CMD_START, "@PJL SCAN START ", {5, 4, 3, 2, 1}, 8576, Layout::Word0},
    {QM_CMD_TREATERROR, "@PJL SCAN TREATERROR ", {1}, 8577, Layout::None},
    {QM_CMD_FILESTART, "@PJL SCAN FILESTART ", {2, 1, 3}, 8642, Layout::FileInfo},
    {QM_CMD_CANCEL, "@PJL SCAN CANCEL ", {2, 3}, 8581, Layout::None},
    {QM_CMD_DEL, "@PJL SCAN DEL ", {2, 1, 3}, 8582, Layout::Word0},
    {QM_CMD_BOXINFO, "@PJL SCAN BOXINFO ", {2, 1}, 8641, Layout::BoxInfo},
    {QM_CMD_FILEINFO, "@PJL SCAN FILEINFO ", {2, 1, 3}, 8642, Layout::FileInfo},
    {QM_CMD_PAGESTART, "@PJL SCAN PAGESTART ", {2, 1, 3, 4}, 8642, Layout::PageStart},
    {QM_CMD_GETNAME, "@PJL SCAN GETNAME", {}, 8648, Layout::GetName},
    {QM_CMD_ALLBOXINFO, "@PJL SCAN ALLBOXINFO", {}, 8649, Layout::AllBoxInfo},
};

constexpr int kCancelReply = 8581;
constexpr DWORD kVersionPauseMs = 200;
constexpr DWORD kCancelPauseMs = 500;
constexpr int kNameSlots = 20;
constexpr int kNameSlotSize = 17;
constexpr int kNameLength = 16;

const CommandEntry* FindCommand(int code) {
    for (const CommandEntry& entry : kCommands) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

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
            for (int i = 0; i < 20; ++i) PutHostWord(out + 2 * i, reply.WordAt(2 + 2 * i));
            break;
        case Layout::GetName:
            for (int i = 0; i < kNameSlots; ++i) {
                std::uint8_t* slot = out + kNameSlotSize * i;
                const int start = kNameLength * i;
                int n = 0;
                while (n < kNameLength && start + n < reply.m_nLength &&
                       reply.m_pData[static_cast<std::size_t>(start + n)] != 0) {
                    slot[n] = reply.m_pData[static_cast<std::size_t>(start + n)];
                    ++n;
                }
                slot[n] = 0;
            }
            break;
        case Layout::FileInfo:
        case Layout::PageStart:
            PutHostWord(out + 0, reply.WordAt(0));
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
void ForgetPageCounts() {
    g_nPageDone = 0;
    g_nPageTotal = 0;
}

int Cancel(const CommandEntry& entry, const int (&args)[6]) {
    g_bCancel = 1;
    g_hDSWnd = nullptr;
    ClearPageList();
    g_bFileMode = 0;
    std::uint8_t* job = nullptr;
    int length = 0;
    MakeJob(CommandText(entry, args), &job, &length);
    platform::DebugTrace("Cancel\n");

    std::unique_ptr<CDataBlock> reply;
    if (g_bSendPic.load() != 0) {
        if (BeLastImage() == 1) {
            platform::DebugTrace("Cancel in port2\r\n");
            WaitPictureSent(GetPictureWaitCount());
            std::free(job);
            return 0;
        }
        platform::DebugTrace("Cancel in port3\r\n");
        WaitPictureSent(GetPictureWaitCount());
        g_bWaitData = 0;
        SetEvent(g_hNextEvent.load());
        Sleep(kCancelPauseMs);
        if (const int rc = WritePort(g_hPort.load(), job, &length); rc != kWriteOk) return rc;
        platform::DebugTrace("Cancel write success\n");
        g_bPreview = 0;
        WaitResponse(kCancelReply, &reply, 1);
        platform::DebugTrace("Get Cancel Response\n");
        reply.reset();
        ResetImageData();
        ClearResponseList();
        ForgetPageCounts();
        return 0;
    }
    platform::DebugTrace("Cancel in port4\r\n");
    if (const int rc = WritePort(g_hPort.load(), job, &length); rc != kWriteOk) return rc;
    g_bPreview = 0;
    g_bWaitData = 0;
    WaitResponse(kCancelReply, &reply, 1);
    reply.reset();
    ResetImageData();
    ClearResponseList();
    ForgetPageCounts();
    platform::DebugTrace("Cancel GetRes\n");
    return 0;
}

}  // namespace

bool DecodeReply(int nCode, const CDataBlock& reply, CommandResult* pResult) {
    const CommandEntry* entry = FindCommand(nCode & 0xFFFF);
    if (entry == nullptr) return false;
    std::memset(pResult->bytes, 0, sizeof pResult->bytes);
    DecodeLayout(reply, entry->layout, pResult->bytes);
    return true;
}

int SendCommandImpl(int nCode, int nArg1, int nArg2, int nArg3, int nArg4, int nArg5,
                    CommandResult* pResult) {
    g_bCancel = 0;
    const int code = nCode & 0xFFFF;
    const CommandEntry* entry = FindCommand(code);
    if (entry == nullptr) return 0;
    // A command needs the open connection and its poller (which the port
    // thread sets up just after the open).
    if (!ConnectionOpen() || !WaitForHideDialog(kPollerStartWaitMs)) return kWriteFailed;

    const int args[6] = {0, nArg1, nArg2, nArg3, nArg4, nArg5};
    if (code == QM_CMD_CANCEL) return Cancel(*entry, args);

    // Early flags.
    switch (code) {
        case QM_CMD_VERSION: Sleep(kVersionPauseMs); break;
        case QM_CMD_START: g_bFileMode = 1; break;
        case QM_CMD_TREATERROR: if (nArg1 == 0) g_bFileMode = 0; break;
        case QM_CMD_FILEINFO: g_bFileMode = 0; break;
        default: break;
    }
    std::uint8_t* job = nullptr;
    int length = 0;
    MakeJob(CommandText(*entry, args), &job, &length);

    SetWatch(1);
    switch (code) {
        case QM_CMD_FILESTART:
        case QM_CMD_FILEINFO: g_bWaitData = 1; break;
        case QM_CMD_PAGESTART: g_bWaitData = 1; g_bPreview = 1; break;
        default: break;
    }

    if (const int rc = WritePort(g_hPort.load(), job, &length); rc != kWriteOk) {
        switch (code) {
            case QM_CMD_START: g_bFileMode = 0; g_bWaitData = 0; break;
            case QM_CMD_FILESTART:
            case QM_CMD_FILEINFO: g_bWaitData = 0; break;
            case QM_CMD_PAGESTART: g_bPreview = 0; g_bWaitData = 0; break;
            default: break;
        }
        SetWatch(0);
        return rc;
    }
    if (code == QM_CMD_VERSION && g_fileDataID.IsOpen()) g_fileDataID.Write("Vers\r\n", 6);
    if (code == QM_CMD_FILESTART && nArg2 == 0) return 0;

    std::unique_ptr<CDataBlock> reply;
    if (WaitResponse(static_cast<std::uint16_t>(entry->reply), &reply, 0) == 1 && reply) {
        std::uint8_t decoded[sizeof(CommandResult)] = {};
        DecodeLayout(*reply, entry->layout, decoded);
        // A command whose reply carries nothing for the caller (TREATERROR)
        // leaves the caller's result as it was.
        if (pResult != nullptr && entry->layout != Layout::None) {
            std::memcpy(pResult->bytes, decoded, sizeof decoded);
        }
        std::uint32_t pages = 0;
        std::memcpy(&pages, decoded + 8, 4);
        std::uint16_t word0 = 0;
        std::memcpy(&word0, decoded, 2);
        switch (code) {
            case QM_CMD_START:
                platform::DebugTrace("Success in ScanRS%d", word0);
                if (word0 != 0) g_bFileMode = 0;
                break;
            case QM_CMD_TREATERROR:
                if (nArg1 == 1) g_bWaitData = 1;
                SetWatch(0);
                break;
            case QM_CMD_FILESTART:
            case QM_CMD_PAGESTART:
                g_nPageTotal = static_cast<int>(pages);
                break;
            case QM_CMD_FILEINFO:
                g_bWaitData = 0;
                SetWatch(0);
                break;
            default:  // VERSION, BOXINFO, ALLBOXINFO, GETNAME, DEL
                SetWatch(0);
                break;
        }
        return 0;
    }

    switch (code) {
        case QM_CMD_VERSION:
            SetNoReplyMark(pResult);
            SetWatch(0);
            break;
        case QM_CMD_FILESTART:
            SetNoReplyMark(pResult);
            g_bWaitData = 0;
            break;
        case QM_CMD_FILEINFO:
            g_bWaitData = 0;
            break;
        case QM_CMD_PAGESTART:
            SetNoReplyMark(pResult);
            g_bPreview = 0;
            g_bWaitData = 0;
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
