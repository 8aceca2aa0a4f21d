/*
 * Runs the data source's side of a TWAIN session: Entry routes a triplet to its handler, which
 * works on the capability table and the host session. state_ goes from 3 (closed) to 4 (open), 5
 * (enabled), 6 (a page may be fetched) and 7 (page handed over); ending a transfer leads back to 6
 * or 5. AcquirePage keeps a fetched page in page_ until it is delivered or dropped, and pending_
 * holds the count the program is told. Failures are thrown as Refusal with a condition code, which
 * the program reads through DAT_STATUS.
 */
#include "source.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "images.h"

namespace qm::twain {
namespace {

constexpr UINT kTransferReady = WM_APP + 1;
constexpr const char* kWindowClass = "QuelmornTwainSource";
// Stands for an unknown number of pages in pending_. It is not 0, so the source stays in state 6
// and the program may ask for another page.
constexpr TW_UINT16 kUnknown = 0xFFFF;

// The condition code of each failure of the host layer.
constexpr host::KindStatus<TW_UINT16> kConditions[] = {
    {host::ErrorKind::kFeederEmpty, TWCC_NOMEDIA},
    {host::ErrorKind::kPaperJam, TWCC_PAPERJAM},
    // TWAIN has no code for a busy device: the closest says the scan is refused.
    {host::ErrorKind::kPrinterBusy, TWCC_DENIED},
    {host::ErrorKind::kRefused, TWCC_DENIED},
    {host::ErrorKind::kResources, TWCC_LOWMEMORY},
    {host::ErrorKind::kNoDevice, TWCC_CHECKDEVICEONLINE},
    {host::ErrorKind::kNotAnswering, TWCC_CHECKDEVICEONLINE},
    {host::ErrorKind::kPortTimeouts, TWCC_CHECKDEVICEONLINE},
    {host::ErrorKind::kWriteFailed, TWCC_CHECKDEVICEONLINE},
    {host::ErrorKind::kNoReply, TWCC_CHECKDEVICEONLINE},
    {host::ErrorKind::kWatchdog, TWCC_CHECKDEVICEONLINE},
    // The library said so in its message box.
    {host::ErrorKind::kUndecodedPage, TWCC_OPERATIONERROR},
    {host::ErrorKind::kLocalFile, TWCC_FILEWRITEERROR},
    {host::ErrorKind::kTransferEnded, TWCC_BUMMER},
    {host::ErrorKind::kCancelled, TWCC_BUMMER},
};

TW_UINT16 ConditionOf(const host::Error& error) { return host::StatusForKind(kConditions, error.Kind(), TW_UINT16{TWCC_BUMMER}); }

void Trace(const std::string& line) {
    std::string text = "quelmorn.ds: ";
    // Control characters become '?', so text from elsewhere cannot break the one-line form of a
    // message.
    for (char c : line) text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    text += '\n';
    OutputDebugStringA(text.c_str());
}

class TraceObserver final : public host::Observer {
public:
    void Warning(const std::string& line) override { Trace(line); }
};

TraceObserver g_observer;

HMODULE OwnModule() {
    HMODULE module = nullptr;
    // The address of a function in this module finds the DLL itself; a null module name would find
    // the program instead. The reference count stays as it is, so nothing has to be freed.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<const char*>(&OwnModule), &module);
    return module;
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kTransferReady) {
        // An exception must not leave a window procedure, since Windows' own code called it. The
        // message counts as handled either way.
        try {
            TheSource().OnTransferReady();
        } catch (...) {
            Trace("the transfer could not be announced");
        }
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

HWND CreateSourceWindow() {
    // The class is registered once and the result is kept, so a failure here lasts as long as the
    // module stays loaded. A class that already exists counts as registered.
    static const bool registered = [] {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = WindowProc;
        windowClass.hInstance = OwnModule();
        windowClass.lpszClassName = kWindowClass;
        return RegisterClassA(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    if (!registered) return nullptr;
    // A message-only window: it is never shown, and its posted messages arrive on the thread that
    // opened the source.
    return CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, OwnModule(), nullptr);
}

void CopyText(char* to, std::size_t size, const char* text) {
    std::memset(to, 0, size);
    std::strncpy(to, text, size - 1);
}

// The DSM's entry point when it did not hand one over (DAT_ENTRYPOINT).
DSMENTRYPROC FindDsmEntry() {
    for (const char* name : {"TWAINDSM.dll", "twain_32.dll"}) {
        if (HMODULE module = GetModuleHandleA(name)) {
            if (FARPROC entry = GetProcAddress(module, "DSM_Entry")) {
                return reinterpret_cast<DSMENTRYPROC>(reinterpret_cast<void (*)()>(entry));
            }
        }
    }
    return nullptr;
}

}  // namespace

// Made at the first call and never deleted, so its destructor does not run when the module is
// unloaded.
Source& TheSource() {
    static Source* const source = new Source;
    return *source;
}

// The capability table calls back into this object: CAP_DEVICEONLINE may open the port, while
// CAP_FEEDERLOADED only repeats feederEmpty_, which Open and Enable set.
Source::Source()
    : caps_([this] { return EnsurePort(); }, [this] { return !feederEmpty_; }) {}

Source::~Source() = default;

TW_UINT16 Source::Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    // Handled before cc_ is cleared below, or the code of the failed call would be lost. Reading
    // it clears it, so a second DAT_STATUS in a row reports TWCC_SUCCESS.
    if (dg == DG_CONTROL && dat == DAT_STATUS) {
        Require(msg == MSG_GET, TWCC_BADPROTOCOL);
        Require(data != nullptr, TWCC_BADVALUE);
        auto* status = static_cast<TW_STATUS*>(data);
        status->ConditionCode = cc_;
        status->Data = 0;
        cc_ = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    cc_ = TWCC_SUCCESS;
    if (dg == DG_CONTROL) {
        switch (dat) {
            case DAT_IDENTITY: return Identity(msg, origin, data);
            case DAT_CAPABILITY: return Capability(msg, data);
            case DAT_USERINTERFACE: return UserInterface(msg, data);
            case DAT_PENDINGXFERS: return PendingTransfers(msg, data);
            case DAT_SETUPFILEXFER: return SetupFileTransfer(msg, data);
            case DAT_EVENT: {
                Require(msg == MSG_PROCESSEVENT, TWCC_BADPROTOCOL);
                Require(state_ >= 4);
                // No window of the source's own takes the program's events.
                if (data != nullptr) static_cast<TW_EVENT*>(data)->TWMessage = MSG_NULL;
                return TWRC_NOTDSEVENT;
            }
            case DAT_CALLBACK:
            case DAT_CALLBACK2: {
                Require(msg == MSG_REGISTER_CALLBACK, TWCC_BADPROTOCOL);
                Require(state_ == 4);
                Require(data != nullptr, TWCC_BADVALUE);
                TW_MEMREF proc = dat == DAT_CALLBACK ? static_cast<TW_CALLBACK*>(data)->CallBackProc
                                                     : static_cast<TW_CALLBACK2*>(data)->CallBackProc;
                callback_ = reinterpret_cast<DSMENTRYPROC>(proc);
                return TWRC_SUCCESS;
            }
            case DAT_ENTRYPOINT: {
                Require(msg == MSG_SET, TWCC_BADPROTOCOL);
                Require(data != nullptr, TWCC_BADVALUE);
                const auto* entry = static_cast<const TW_ENTRYPOINT*>(data);
                Require(entry->Size >= sizeof(TW_UINT32) + sizeof(TW_MEMREF), TWCC_BADVALUE);
                // No state is required, so this may come before MSG_OPENDS; Open clears callback_
                // but leaves this one alone.
                dsmEntry_ = reinterpret_cast<DSMENTRYPROC>(entry->DSM_Entry);
                return TWRC_SUCCESS;
            }
            default: break;
        }
    } else if (dg == DG_IMAGE) {
        switch (dat) {
            case DAT_IMAGEINFO: return ImageInfo(msg, data);
            case DAT_IMAGENATIVEXFER: return NativeTransfer(msg, data);
            case DAT_IMAGEFILEXFER: return FileTransfer(msg, data);
            default: break;
        }
    }
    throw Refusal{TWCC_BADPROTOCOL};
}

TW_UINT16 Source::Identity(TW_UINT16 msg, pTW_IDENTITY origin, TW_MEMREF data) {
    Require(data != nullptr, TWCC_BADVALUE);
    auto* identity = static_cast<pTW_IDENTITY>(data);
    switch (msg) {
        case MSG_GET: {
            const TW_UINT32 id = identity->Id;
            *identity = TW_IDENTITY{};
            identity->Id = id;
            identity->Version.MajorNum = 0;
            identity->Version.MinorNum = 1;
            identity->Version.Language = TWLG_ENGLISH;
            identity->Version.Country = TWCY_USA;
            CopyText(identity->Version.Info, sizeof identity->Version.Info, "quelmorn 0.1");
            identity->ProtocolMajor = TWON_PROTOCOLMAJOR;
            identity->ProtocolMinor = TWON_PROTOCOLMINOR;
            identity->SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
            CopyText(identity->Manufacturer, sizeof identity->Manufacturer, "Quelmorn");
            CopyText(identity->ProductFamily, sizeof identity->ProductFamily, "Quelmorn scanners");
            CopyText(identity->ProductName, sizeof identity->ProductName, "quelmorn");
            return TWRC_SUCCESS;
        }
        case MSG_OPENDS:
            Require(state_ == 3, TWCC_MAXCONNECTIONS);
            Open(origin, identity);
            return TWRC_SUCCESS;
        case MSG_CLOSEDS:
            Require(state_ == 4);
            Close();
            return TWRC_SUCCESS;
        default: throw Refusal{TWCC_BADPROTOCOL};
    }
}

void Source::Open(pTW_IDENTITY origin, pTW_IDENTITY self) {
    // The window comes first because its failure throws: nothing else has changed yet, and the
    // source stays in state 3.
    window_ = CreateSourceWindow();
    Require(window_ != nullptr, TWCC_LOWMEMORY);
    self_ = *self;
    if (origin != nullptr) app_ = *origin;
    caps_.ResetAll();
    fileName_ = "TWAIN.TMP";
    feederEmpty_ = false;
    callback_ = nullptr;
    session_ = std::make_unique<host::Session>(&g_observer);
    state_ = 4;
    // The port opens now when it can; CAP_DEVICEONLINE and MSG_ENABLEDS
    // try again when it did not.
    EnsurePort();
}

// Opens the port on demand: without a session it gives false, with a port already open true. Only
// host::Error is turned into false; other exceptions pass on to the caller.
bool Source::EnsurePort() {
    if (session_ == nullptr) return false;
    if (session_->IsOpen()) return true;
    try {
        session_->Open(host::DeviceChoice::Registered());
        return true;
    } catch (const host::Error& error) {
        Trace(error.what());
        // A failed open leaves the session's windows behind: start afresh.
        session_ = std::make_unique<host::Session>(&g_observer);
        return false;
    }
}

void Source::Close() {
    session_.reset();  // closes the port, frees what is left
    page_.reset();
    // Destroying the window also discards a kTransferReady still waiting in the queue, so it
    // cannot reach a later session.
    if (window_ != nullptr) DestroyWindow(window_);
    window_ = nullptr;
    state_ = 3;
}

TW_UINT16 Source::Capability(TW_UINT16 msg, TW_MEMREF data) {
    Require(state_ >= 4);
    const CapResult result = caps_.Handle(msg, static_cast<TW_CAPABILITY*>(data), state_ == 4);
    if (result.rc != TWRC_SUCCESS) throw Refusal{result.cc};
    return TWRC_SUCCESS;
}

TW_UINT16 Source::UserInterface(TW_UINT16 msg, TW_MEMREF data) {
    switch (msg) {
        case MSG_ENABLEDS: {
            Require(state_ == 4);
            Require(data != nullptr, TWCC_BADVALUE);
            auto* ui = static_cast<TW_USERINTERFACE*>(data);
            // Throws before state_ changes when the scan cannot start, so the program may try
            // again from state 4.
            Enable();
            if (ui->ShowUI) {
                // No dialog of its own: the scan goes on as without one.
                ui->ShowUI = FALSE;
                return TWRC_CHECKSTATUS;
            }
            return TWRC_SUCCESS;
        }
        case MSG_DISABLEDS:
            Require(state_ == 5);
            state_ = 4;
            return TWRC_SUCCESS;
        case MSG_ENABLEDSUIONLY: throw Refusal{TWCC_BADPROTOCOL};
        default: throw Refusal{TWCC_BADPROTOCOL};
    }
}

void Source::Enable() {
    if (!EnsurePort()) throw Refusal{TWCC_CHECKDEVICEONLINE};
    try {
        session_->StartFeeder();
    } catch (const host::Error& error) {
        Trace(error.what());
        // This is what CAP_FEEDERLOADED reports afterwards; a failure of another kind counts the
        // feeder as loaded.
        feederEmpty_ = error.Kind() == host::ErrorKind::kFeederEmpty;
        throw Refusal{ConditionOf(error)};
    }
    feederEmpty_ = false;
    // Counts start afresh, and the number of pages is unknown until the device tells. state_ must
    // be 5 before the posted message is handled, or OnTransferReady drops it.
    taken_ = 0;
    pending_ = kUnknown;
    deferred_ = TWCC_SUCCESS;
    page_.reset();
    state_ = 5;
    // Announced from the program's own message loop, not from inside this call.
    PostMessageA(window_, kTransferReady, 0, 0);
}

void Source::OnTransferReady() {
    // A message that arrives after MSG_DISABLEDS finds state 4 and is dropped; a second one after
    // the state has become 6 is dropped too.
    if (state_ != 5 || pending_ == 0) return;
    // Set before signalling: the program may ask for the page from inside its callback, and the
    // transfer triplets need state 6.
    state_ = 6;
    SignalTransferReady();
}

void Source::SignalTransferReady() {
    // A registered callback comes first, and its return value is not looked at. Otherwise the
    // notice goes through the manager, by the entry point it handed over or the one found by name.
    if (callback_ != nullptr) {
        callback_(&self_, &app_, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr);
        return;
    }
    DSMENTRYPROC entry = dsmEntry_ != nullptr ? dsmEntry_ : FindDsmEntry();
    if (entry == nullptr || entry(&self_, &app_, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr) != TWRC_SUCCESS)
        Trace("the Data Source Manager did not take MSG_XFERREADY");
}

// Gives the current page, fetching it from the device only when page_ is empty, so DAT_IMAGEINFO
// followed by a transfer works on one page. The reference is valid until page_ is reset.
const host::PageImage& Source::AcquirePage() {
    if (page_) return *page_;
    if (deferred_ != TWCC_SUCCESS) {
        // An error met while looking ahead in AfterPage is reported once here; the call after it
        // asks the device again.
        const TW_UINT16 cc = deferred_;
        deferred_ = TWCC_SUCCESS;
        throw Refusal{cc};
    }
    if (session_ == nullptr || !session_->IsOpen()) throw Refusal{TWCC_CHECKDEVICEONLINE};
    host::Transfer& transfer = session_->Current();
    std::optional<host::Page> page;
    try {
        // After a paper jam the user has cleared: the scan goes on with the
        // sheet that jammed.
        if (transfer.State() == host::TransferState::kJammed) transfer.Resume();
        page = transfer.NextPage();
    } catch (const host::Error& error) {
        Trace(error.what());
        throw Refusal{ConditionOf(error)};
    }
    // AfterPage relies on this code to recognise a normal end.
    if (!page) throw Refusal{TWCC_BUMMER};  // the device ended the transfer
    if (!page->Decoded()) throw Refusal{TWCC_OPERATIONERROR};  // the library said so in its message box
    host::BmpPage read;
    std::string problem;
    if (!page->Load(&read, &problem)) {
        Trace("page " + std::to_string(page->Number()) + ": " + problem);
        throw Refusal{TWCC_OPERATIONERROR};
    }
    // The BMP file goes with `page`; the image stays only in memory.
    page_ = std::move(read.image);
    const CapValue dpi = Fix32(PageDpi(*page_));
    caps_.Observe(ICAP_XRESOLUTION, dpi);
    caps_.Observe(ICAP_YRESOLUTION, dpi);
    return *page_;
}

TW_UINT16 Source::ImageInfo(TW_UINT16 msg, TW_MEMREF data) {
    Require(msg == MSG_GET, TWCC_BADPROTOCOL);
    Require(state_ == 6 || state_ == 7);
    Require(data != nullptr, TWCC_BADVALUE);
    const host::PageImage& page = AcquirePage();
    TW_IMAGEINFO info{};
    const CapValue dpi = Fix32(PageDpi(page));
    std::memcpy(&info.XResolution, &dpi, sizeof dpi);
    std::memcpy(&info.YResolution, &dpi, sizeof dpi);
    info.ImageWidth = page.width;
    info.ImageLength = page.height;
    info.SamplesPerPixel = 1;
    info.BitsPerSample[0] = 1;
    info.BitsPerPixel = 1;
    info.Planar = FALSE;
    info.PixelType = TWPT_BW;
    info.Compression = TWCP_NONE;
    *static_cast<TW_IMAGEINFO*>(data) = info;
    return TWRC_SUCCESS;
}

TW_UINT16 Source::NativeTransfer(TW_UINT16 msg, TW_MEMREF data) {
    Require(msg == MSG_GET, TWCC_BADPROTOCOL);
    Require(state_ == 6);
    Require(caps_.Current(ICAP_XFERMECH) == TWSX_NATIVE);
    Require(data != nullptr, TWCC_BADVALUE);
    const std::vector<std::uint8_t> dib = PackedDib(AcquirePage());
    // On success the block belongs to the program, which frees it. Until the handle is stored, a
    // failure leaves page_ and state 6 untouched, so the transfer can be asked for again.
    HGLOBAL block = GlobalAlloc(GHND, dib.size());
    Require(block != nullptr, TWCC_LOWMEMORY);
    void* at = GlobalLock(block);
    if (at == nullptr) {
        GlobalFree(block);
        throw Refusal{TWCC_LOWMEMORY};
    }
    std::memcpy(at, dib.data(), dib.size());
    GlobalUnlock(block);
    *static_cast<TW_HANDLE*>(data) = block;
    page_.reset();
    state_ = 7;
    return TWRC_XFERDONE;
}

TW_UINT16 Source::FileTransfer(TW_UINT16 msg, TW_MEMREF) {
    Require(msg == MSG_GET, TWCC_BADPROTOCOL);
    Require(state_ == 6);
    Require(caps_.Current(ICAP_XFERMECH) == TWSX_FILE);
    const host::PageImage& page = AcquirePage();
    const bool tiff = caps_.Current(ICAP_IMAGEFILEFORMAT) == TWFF_TIFF;
    // On failure the page stays in page_ and the state stays 6: the program can name another file
    // with DAT_SETUPFILEXFER and ask again without losing the sheet.
    if (!WriteFileReplacing(fileName_, tiff ? TiffFile(page) : BmpFile(page))) {
        Trace("cannot write the page to the file the program named");
        throw Refusal{TWCC_FILEWRITEERROR};
    }
    page_.reset();
    state_ = 7;
    return TWRC_XFERDONE;
}

TW_UINT16 Source::SetupFileTransfer(TW_UINT16 msg, TW_MEMREF data) {
    Require(state_ >= 4 && state_ <= 6);
    Require(data != nullptr, TWCC_BADVALUE);
    auto* setup = static_cast<TW_SETUPFILEXFER*>(data);
    switch (msg) {
        case MSG_GET:
        case MSG_GETDEFAULT: {
            const bool current = msg == MSG_GET;
            CopyText(setup->FileName, sizeof setup->FileName, current ? fileName_.c_str() : "TWAIN.TMP");
            setup->Format = current ? static_cast<TW_UINT16>(caps_.Current(ICAP_IMAGEFILEFORMAT)) : TWFF_BMP;
            setup->VRefNum = 0;
            return TWRC_SUCCESS;
        }
        case MSG_SET: {
            Require(setup->Format == TWFF_BMP || setup->Format == TWFF_TIFF, TWCC_BADVALUE);
            // A name that fills the whole field has no terminating zero and is refused, like an
            // empty one.
            const std::size_t length = strnlen(setup->FileName, sizeof setup->FileName);
            Require(length > 0 && length < sizeof setup->FileName, TWCC_BADVALUE);
            fileName_.assign(setup->FileName, length);
            // Observe and not MSG_SET, because Handle refuses a change outside state 4 while this
            // triplet is taken up to state 6. The format was checked above.
            caps_.Observe(ICAP_IMAGEFILEFORMAT, setup->Format);
            return TWRC_SUCCESS;
        }
        case MSG_RESET:
            Require(state_ == 4);
            fileName_ = "TWAIN.TMP";
            caps_.Observe(ICAP_IMAGEFILEFORMAT, TWFF_BMP);
            CopyText(setup->FileName, sizeof setup->FileName, fileName_.c_str());
            setup->Format = TWFF_BMP;
            return TWRC_SUCCESS;
        default: throw Refusal{TWCC_BADPROTOCOL};
    }
}

TW_UINT16 Source::PendingTransfers(TW_UINT16 msg, TW_MEMREF data) {
    Require(data != nullptr, TWCC_BADVALUE);
    auto* pending = static_cast<TW_PENDINGXFERS*>(data);
    switch (msg) {
        case MSG_GET:
            Require(state_ >= 4);
            // In state 5 pending_ is already kUnknown though no page may be fetched yet, so 0 is
            // reported below state 6.
            pending->Count = state_ >= 6 ? pending_ : 0;
            break;
        case MSG_ENDXFER:
            Require(state_ == 6 || state_ == 7);
            // Checked before the skip below, since AcquirePage would resume a jammed transfer.
            if (state_ == 6 && Jammed()) {
                // The program gives up the sheet that jammed: the rest of the scan goes.
                StopTransfer();
            } else {
                if (state_ == 6) {
                    // The pending page is skipped: taken from the device and dropped.
                    try {
                        // A refusal does not stop the skip: the page counts as taken, and
                        // AfterPage finds out how the scan stands.
                        AcquirePage();
                    } catch (const Refusal&) {
                    }
                    page_.reset();
                }
                ++taken_;
                AfterPage();
            }
            pending->Count = pending_;
            break;
        case MSG_RESET:
        case MSG_STOPFEEDER:
            Require(state_ == 6);
            StopTransfer();
            pending->Count = 0;
            break;
        default: throw Refusal{TWCC_BADPROTOCOL};
    }
    pending->EOJ = 0;
    // A count of 0 ends the job in state 5; any other, kUnknown included, leaves the source in
    // state 6 for the next page.
    if (msg != MSG_GET) state_ = pending_ == 0 ? 5 : 6;
    return TWRC_SUCCESS;
}

// Sets pending_ after a page has ended, trying the cheap answers first: the wanted count reached,
// the port gone, a jam, a known total, and last a look ahead that fetches the next page.
void Source::AfterPage() {
    const CapValue wanted = caps_.Current(CAP_XFERCOUNT);
    if (wanted != 0xFFFF && taken_ >= static_cast<int>(wanted)) {
        StopTransfer();
        return;
    }
    if (session_ == nullptr || !session_->IsOpen()) {
        pending_ = 0;
        return;
    }
    if (Jammed()) {
        // The program hears of the jam when it asks for the next page; it
        // may then go on (the sheet cleared) or end the transfer.
        pending_ = kUnknown;
        return;
    }
    const int total = session_->Current().Total();
    if (total > 0 && taken_ < total) {
        // 5 pages with 2 taken leave 3. The upper limit keeps a real count from ever equalling
        // kUnknown.
        pending_ = static_cast<TW_UINT16>(std::min(total - taken_, 0x7FFF));
        return;
    }
    // The page total is not known (or every page has come): look ahead.
    try {
        // The page found stays in page_, so the next transfer delivers it and nothing is fetched
        // twice.
        AcquirePage();
        // The page total may have come meanwhile.
        const int known = session_->Current().Total();
        // A page is waiting here even if the total does not exceed taken_, so the count is then
        // unknown and not 0.
        pending_ = known > taken_ ? static_cast<TW_UINT16>(std::min(known - taken_, 0x7FFF)) : kUnknown;
    } catch (const Refusal& refusal) {
        if (refusal.cc == TWCC_BUMMER && !Jammed()) {
            pending_ = 0;  // the device ended the transfer normally
        } else {
            // The error belongs to the next page, not to the one just ended, so MSG_ENDXFER still
            // succeeds; the next AcquirePage throws it, and kUnknown keeps the program asking.
            deferred_ = refusal.cc;
            pending_ = kUnknown;
        }
    }
}

bool Source::Jammed() const {
    return session_ != nullptr && session_->Current().State() == host::TransferState::kJammed;
}

// Clears the source's own record first, so pending_ is 0 even when the device then fails. Such an
// error is traced and not thrown, so ending the scan still succeeds for the program.
void Source::StopTransfer() {
    page_.reset();
    deferred_ = TWCC_SUCCESS;
    pending_ = 0;
    if (session_ == nullptr || !session_->IsOpen()) return;
    try {
        if (Jammed()) {
            session_->Current().GiveUp();
        } else {
            session_->Current().Cancel();
        }
    } catch (const host::Error& error) {
        Trace(error.what());
    }
}

}  // namespace qm::twain
