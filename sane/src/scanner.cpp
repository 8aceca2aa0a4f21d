/*
 * Serves SANE's option, start, read and cancel calls for one device, real or emulated, through a
 * host session. Start begins a transfer or goes on with the running one and prepares one page;
 * Read hands out its rows until EOF, and the next Start fetches another page until there are no
 * more. inTransfer_ therefore spans several pages, while page_, reader_ and row_ belong to one. A
 * Cancel that arrives while Start or Read runs only leaves a request, which a later check in those
 * calls picks up.
 */
#include "scanner.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "debug.h"
#include "emulator/device.h"
#include "host/replies.h"
#include "status.h"

namespace qm::sane {

namespace {

using qm::host::Failure;

const SANE_String_Const kModes[] = {SANE_VALUE_SCAN_MODE_LINEART, nullptr};
constexpr const char* kSourceFeeder = "ADF";
constexpr const char* kSourceBox = "Document box";
// source_ is an index into this list, so the order of the entries is part of the scanner's state.
// The closing nullptr ends the loops over it.
const SANE_String_Const kSources[] = {kSourceFeeder, kSourceBox, nullptr};
const SANE_Range kBoxRange = {1, 20, 1};
const SANE_Range kFileRange = {1, 65535, 1};
// The first word is the number of values that follow, as SANE's word lists require.
const SANE_Word kResolutions[] = {4, 200, 300, 400, 600};

// The size of the longest entry with its terminator, which is the buffer a frontend must supply:
// "Document box" makes it 13 for the sources.
SANE_Int StringSize(const SANE_String_Const* list) {
    std::size_t size = 0;
    for (; *list != nullptr; ++list) size = std::max(size, std::strlen(*list) + 1);
    return static_cast<SANE_Int>(size);
}

}  // namespace

// Only describes the options; the device is first touched in Open. The descriptors live in the
// object, so the pointers Descriptor returns last as long as it does. Later only the inactive bit
// of box and file changes.
Scanner::Scanner(DeviceEntry entry) : entry_(std::move(entry)), session_(this) {
    SANE_Option_Descriptor* d = descriptors_;
    d[kOptCount] = {SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS, SANE_TYPE_INT,
                    SANE_UNIT_NONE, sizeof(SANE_Word), SANE_CAP_SOFT_DETECT, SANE_CONSTRAINT_NONE, {nullptr}};
    d[kOptMode] = {SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE, SANE_DESC_SCAN_MODE, SANE_TYPE_STRING,
                   SANE_UNIT_NONE, StringSize(kModes), SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT,
                   SANE_CONSTRAINT_STRING_LIST, {nullptr}};
    d[kOptMode].constraint.string_list = kModes;
    d[kOptSource] = {SANE_NAME_SCAN_SOURCE, SANE_TITLE_SCAN_SOURCE,
                     "ADF: the sheets in the document feeder, scanned now. Document box: a file stored "
                     "in one of the device's boxes.",
                     SANE_TYPE_STRING, SANE_UNIT_NONE, StringSize(kSources),
                     SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT, SANE_CONSTRAINT_STRING_LIST, {nullptr}};
    d[kOptSource].constraint.string_list = kSources;
    d[kOptBox] = {"box", "Box", "The document box that holds the stored file", SANE_TYPE_INT, SANE_UNIT_NONE,
                  sizeof(SANE_Word), SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT | SANE_CAP_INACTIVE,
                  SANE_CONSTRAINT_RANGE, {nullptr}};
    d[kOptBox].constraint.range = &kBoxRange;
    d[kOptFile] = {"file", "File", "The stored file in the box", SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word),
                   SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT | SANE_CAP_INACTIVE, SANE_CONSTRAINT_RANGE,
                   {nullptr}};
    d[kOptFile].constraint.range = &kFileRange;
    // Without SANE_CAP_SOFT_SELECT this can be read but not set; its value follows the stored file
    // or the page last started.
    d[kOptResolution] = {SANE_NAME_SCAN_RESOLUTION, SANE_TITLE_SCAN_RESOLUTION,
                         "The resolution the pages were scanned at (set on the device)", SANE_TYPE_INT,
                         SANE_UNIT_DPI, sizeof(SANE_Word), SANE_CAP_SOFT_DETECT, SANE_CONSTRAINT_WORD_LIST,
                         {nullptr}};
    d[kOptResolution].constraint.word_list = kResolutions;
    d[kOptPreview] = {SANE_NAME_PREVIEW, SANE_TITLE_PREVIEW,
                      "One page (the first) of the stored file in the chosen box, taken as a preview",
                      SANE_TYPE_BOOL, SANE_UNIT_NONE, sizeof(SANE_Word),
                      SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT, SANE_CONSTRAINT_NONE, {nullptr}};
}

// Close clears its flags as it goes, so running it again after an explicit Close does not undo the
// emulator or the clock twice.
Scanner::~Scanner() { Close(); }

// The text goes through "%s" so that a percent sign in it is not taken as a format.
void Scanner::Warning(const std::string& line) { Debug(2, "%s", line.c_str()); }

// For an emulated entry, builds the device from its configuration first; a bad fault list or an
// exception from loading the pages gives SANE_STATUS_INVAL before any session is opened.
SANE_Status Scanner::Open() {
    try {
        if (const auto& emulated = entry_.emulated) {
            qm::emulator::DeviceConfig config;
            std::string problem;
            if (!emulated->faults.empty() && !qm::emulator::ParseFaultList(emulated->faults, &config, &problem)) {
                Debug(1, "emulated scanner: %s", problem.c_str());
                return SANE_STATUS_INVAL;
            }
            qm::emulator::FileOptions options;
            if (emulated->coding != 0) options.coding = static_cast<qm::emulator::Coding>(emulated->coding);
            auto store = emulated->pages.empty()
                             ? qm::emulator::DocumentStore::WithSampleDocument()
                             : qm::emulator::DocumentStore::WithImages(emulated->pages, options, emulated->resolution);
            emulator_ = std::make_shared<qm::emulator::EmulatedDevice>(std::move(store), config);
            if (emulated->timeScale > 1) {
                // The clock is set for the whole process, not for this scanner alone. clockSet_
                // makes Close put it back, also when opening the session fails afterwards.
                qm::platform::SetClock(qm::host::MakeScaledClock(emulated->timeScale));
                clockSet_ = true;
            }
        }
    } catch (const std::exception& e) {
        Debug(1, "the emulated scanner cannot hold its pages: %s", e.what());
        return SANE_STATUS_INVAL;
    }
    const SANE_Status status = OpenSession();
    // Lets Parameters and the resolution option describe the stored file before the first Start.
    if (status == SANE_STATUS_GOOD) ReadFileInformation();
    return status;
}

// Also called by Start when the session is no longer open, so the emulator is registered here and
// not in Open.
SANE_Status Scanner::OpenSession() {
    qm::host::DeviceChoice choice = qm::host::DeviceChoice::Path(entry_.name);
    if (emulator_) {
        // The emulator registers itself, with its open and printer faults.
        qm::emulator::InstallDevice(emulator_);
        emulatorInstalled_ = true;
        choice = qm::host::DeviceChoice::Registered();
    }
    // A cancel request left from earlier use must not carry over into the new session.
    session_.ClearCancel();
    try {
        session_.Open(choice);
        Debug(3, "opened %s", choice.Describe().c_str());
        return SANE_STATUS_GOOD;
    } catch (const qm::host::Error& e) {
        Debug(1, "open %s: %s", choice.Describe().c_str(), e.what());
        session_.Close();
        return StatusFor(e);
    }
}

const SANE_Option_Descriptor* Scanner::Descriptor(SANE_Int option) const {
    if (option < 0 || option >= kOptTotal) return nullptr;
    return &descriptors_[option];
}

// Asks the device for the size and resolution of the chosen file. Does nothing for the feeder,
// without an open session or during a transfer, so callers must end a transfer first.
void Scanner::ReadFileInformation() {
    if (!BoxSource() || !session_.IsOpen() || inTransfer_) return;
    try {
        const qm::host::FileInfo info = qm::host::ReadFileInfo(session_.Command(QM_CMD_FILEINFO, file_, box_, 0));
        if (info.result != 0) {
            Debug(2, "box %d, file %d: %s", box_, file_, qm::host::DeviceResultText(info.result).c_str());
            // The device answered but has no usable file here; zero sizes keep Parameters from
            // describing the file chosen before.
            fileWidth_ = fileHeight_ = 0;
            return;
        }
        // A code that maps to no dpi leaves the former resolution in place.
        if (const int dpi = qm::host::ResolutionDpi(info.resolution); dpi > 0) resolution_ = dpi;
        fileWidth_ = info.width;
        fileHeight_ = info.height;
        Debug(3, "box %d, file %d: %ld page(s), %d x %d, %d dpi", box_, file_, info.pages, info.width, info.height,
              resolution_);
    } catch (const qm::host::Error& e) {
        Debug(1, "FILEINFO: %s", e.what());
    }
}

// Checks everything the actions share, then answers a read itself and passes a set to SetValue.
// Inactive options are refused even for reading. For string options `value` must have room for the
// descriptor's size, since strcpy does not check.
SANE_Status Scanner::Control(SANE_Int option, SANE_Action action, void* value, SANE_Int* info) {
    if (info != nullptr) *info = 0;
    if (option < 0 || option >= kOptTotal || value == nullptr) return SANE_STATUS_INVAL;
    const SANE_Option_Descriptor& d = descriptors_[option];
    if (action == SANE_ACTION_GET_VALUE) {
        if (!SANE_OPTION_IS_ACTIVE(d.cap)) return SANE_STATUS_INVAL;
        auto* word = static_cast<SANE_Word*>(value);
        switch (option) {
            case kOptCount: *word = kOptTotal; break;
            case kOptMode: std::strcpy(static_cast<char*>(value), kModes[0]); break;
            case kOptSource: std::strcpy(static_cast<char*>(value), kSources[source_]); break;
            case kOptBox: *word = box_; break;
            case kOptFile: *word = file_; break;
            case kOptResolution: *word = resolution_; break;
            case kOptPreview: *word = preview_; break;
            default: return SANE_STATUS_INVAL;
        }
        return SANE_STATUS_GOOD;
    }
    if (action != SANE_ACTION_SET_VALUE) return SANE_STATUS_INVAL;  // nothing is automatic
    if (!SANE_OPTION_IS_SETTABLE(d.cap) || !SANE_OPTION_IS_ACTIVE(d.cap)) return SANE_STATUS_INVAL;
    // Only a page in hand blocks changes. Between pages, after Read has returned EOF, they are
    // allowed, and a new source, box or file then ends the transfer.
    if (page_) return SANE_STATUS_DEVICE_BUSY;  // a page is being read
    return SetValue(option, value, info);
}

// Relies on Control having checked the option number, the pointer and the capabilities.
SANE_Status Scanner::SetValue(SANE_Int option, void* value, SANE_Int* info) {
    auto* word = static_cast<SANE_Word*>(value);
    const SANE_Option_Descriptor& d = descriptors_[option];
    // Covers box and file before anything is changed: box 21 is refused and box_ keeps its value.
    if (d.constraint_type == SANE_CONSTRAINT_RANGE && (*word < d.constraint.range->min || *word > d.constraint.range->max))
        return SANE_STATUS_INVAL;
    bool fileChanged = false;
    switch (option) {
        case kOptMode:
            // There is a single mode, so setting it only confirms the name.
            if (std::strcmp(static_cast<const char*>(value), kModes[0]) != 0) return SANE_STATUS_INVAL;
            return SANE_STATUS_GOOD;
        case kOptSource: {
            const char* text = static_cast<const char*>(value);
            int chosen = -1;
            for (int i = 0; kSources[i] != nullptr; ++i)
                if (std::strcmp(text, kSources[i]) == 0) chosen = i;
            if (chosen < 0) return SANE_STATUS_INVAL;
            fileChanged = chosen != source_;
            source_ = chosen;
            const SANE_Int inactive = BoxSource() ? 0 : SANE_CAP_INACTIVE;
            // Clears the inactive bit and then sets it again for the feeder, leaving the other
            // capabilities alone. Box and file can thus be used only with the document box.
            for (int o : {kOptBox, kOptFile}) descriptors_[o].cap = (descriptors_[o].cap & ~SANE_CAP_INACTIVE) | inactive;
            break;
        }
        case kOptBox:
            fileChanged = *word != box_;
            box_ = *word;
            break;
        case kOptFile:
            fileChanged = *word != file_;
            file_ = *word;
            break;
        case kOptPreview:
            if (*word != SANE_TRUE && *word != SANE_FALSE) return SANE_STATUS_INVAL;
            preview_ = *word;
            break;
        default: return SANE_STATUS_INVAL;
    }
    if (fileChanged) {
        // Has to come before ReadFileInformation, which returns at once while inTransfer_ is set.
        EndTransfer();  // a transfer of the former choice ends
        ReadFileInformation();
        // The resolution, the expected size and the active options may all have changed, so the
        // frontend is told to fetch both again.
        if (info != nullptr) *info |= SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
    }
    return SANE_STATUS_GOOD;
}

// Once Start has succeeded this gives the exact values of that page, and still does after its last
// row has been read; the next Start or EndTransfer makes them unknown again.
SANE_Status Scanner::Parameters(SANE_Parameters* params) const {
    if (params == nullptr) return SANE_STATUS_INVAL;
    if (paramsKnown_) {
        *params = params_;
        return SANE_STATUS_GOOD;
    }
    // Before a page: the stored file's first page, else unknown.
    const int width = BoxSource() ? fileWidth_ : 0;
    *params = SANE_Parameters{SANE_FRAME_GRAY, SANE_TRUE, (width + 7) / 8, width, BoxSource() ? fileHeight_ : 0, 1};
    return SANE_STATUS_GOOD;
}

// Start calls this once per transfer, not per page. Errors from the session are left to Start's
// handlers.
void Scanner::StartTransfer() {
    if (preview_) return;  // a preview is one PAGESTART, in Start
    if (BoxSource()) {
        qm::host::FileInfo info;
        session_.StartFile(box_, file_, Coding(), &info);
        // The reply to the start replaces the sizes ReadFileInformation had found.
        fileWidth_ = info.width;
        fileHeight_ = info.height;
        Debug(3, "FILESTART box %d, file %d: %ld page(s)", box_, file_, info.pages);
    } else {
        session_.StartFeeder(Coding());
        Debug(3, "START: scanning the feeder");
    }
}

// Prepares the next page, starting or resuming a transfer as needed. page_ is set only near the
// end, so after a failure Read returns EOF and the options can be set.
SANE_Status Scanner::Start() {
    // Marks the call as running for Cancel and clears the mark on every way out, exceptions
    // included.
    struct Busy {
        std::atomic<bool>& flag;
        explicit Busy(std::atomic<bool>& f) : flag(f) { flag = true; }
        ~Busy() { flag = false; }
    } busy(busy_);
    // A page that was not read to its end is given up here.
    DropPage();
    paramsKnown_ = false;
    // The request came too late for the call it was meant for. It ends the old transfer, and this
    // Start begins a new one; exchange reads and clears the flag in one step.
    if (cancelRequested_.exchange(false)) EndTransfer();
    if (!session_.IsOpen()) {
        // A transfer cannot outlive its session, so the new session must begin one.
        inTransfer_ = false;
        if (const SANE_Status status = OpenSession(); status != SANE_STATUS_GOOD) return status;
    }
    try {
        std::optional<qm::host::Page> page;
        int width = 0;
        // After a jam inTransfer_ is still set, so the scan is resumed and StartTransfer is not
        // run again.
        if (Jammed()) {
            Debug(3, "TREATERROR 1: going on from the sheet that jammed");
            session_.Current().Resume();
        } else if (!inTransfer_) {
            previewTaken_ = false;
            StartTransfer();
            inTransfer_ = true;
        }
        if (preview_) {
            // A preview is a single page: the first Start delivers it, the second reports NO_DOCS
            // and resets both flags, and a third would take a new preview.
            if (previewTaken_) {
                inTransfer_ = previewTaken_ = false;
                return SANE_STATUS_NO_DOCS;
            }
            qm::host::FileInfo info;
            page = session_.StartPreview(box_, file_, 1, Coding(), &info).NextPage();
            previewTaken_ = true;
            width = info.width;
        } else {
            page = session_.Current().NextPage();
            width = BoxSource() ? fileWidth_ : 0;
        }
        if (!page) {
            inTransfer_ = false;
            Debug(3, "no more pages");
            return SANE_STATUS_NO_DOCS;
        }
        // inTransfer_ stays set here, so outside a preview the next Start asks for the page after
        // this one.
        if (!page->Decoded()) {
            Debug(1, "page %d arrived but could not be decoded", page->Number());
            return SANE_STATUS_IO_ERROR;
        }
        // The page's own width where the library's record gave it.
        if (page->TrueWidth() > 0) width = page->TrueWidth();
        std::string problem;
        std::unique_ptr<qm::host::BmpPageReader> reader = page->Rows(&problem);
        if (!reader) {
            Debug(1, "page %d: %s", page->Number(), problem.c_str());
            return SANE_STATUS_IO_ERROR;
        }
        // `width` serves only this message; the size reported to the frontend is the reader's.
        if (reader->WidthGuessed())
            Debug(3, "page %d: its width is not %d; the BMP's %d is kept", page->Number(), width, reader->Width());
        if (const int dpi = qm::host::ResolutionDpi(reader->Resolution()); dpi > 0) resolution_ = dpi;
        params_ = SANE_Parameters{SANE_FRAME_GRAY,  SANE_TRUE, static_cast<SANE_Int>(reader->RowBytes()),
                                  reader->Width(), reader->Height(), 1};
        row_.assign(reader->RowBytes(), 0);
        // An offset equal to the row's size means "used up", so the first Read fetches a row
        // before copying.
        rowOffset_ = row_.size();
        rowsLeft_ = reader->Height();
        reader_ = std::move(reader);
        page_ = std::move(page);
        paramsKnown_ = true;
        Debug(3, "page %d: %d x %d", page_->Number(), params_.pixels_per_line, params_.lines);
        return SANE_STATUS_GOOD;
    } catch (const qm::host::Error& e) {
        Debug(1, "%s", e.what());
        // Only a jam leaves the transfer open, for the next Start to resume or EndTransfer to give
        // up. After other session errors the next Start begins afresh.
        if (e.Kind() != Failure::kPaperJam) inTransfer_ = false;
        return StatusFor(e);
    } catch (const std::exception& e) {
        Debug(1, "%s", e.what());
        // The failure did not come from the session, so the device may still be sending and has to
        // be told to stop.
        EndTransfer();
        return SANE_STATUS_IO_ERROR;
    }
}

// Copies packed rows into the caller's buffer without regard to row borders. With rows of 213
// bytes and room for 500, a call gives 213 + 213 + 74, and the next begins with the remaining 139.
SANE_Status Scanner::Read(SANE_Byte* data, SANE_Int maxLength, SANE_Int* length) {
    if (length != nullptr) *length = 0;
    if (data == nullptr || length == nullptr || maxLength < 0) return SANE_STATUS_INVAL;
    busy_ = true;
    // Also catches a Cancel that arrived during the last moments of Start.
    if (cancelRequested_.exchange(false)) {
        busy_ = false;
        EndTransfer();
        return SANE_STATUS_CANCELLED;
    }
    // Further reads after the end of a page keep returning EOF until the next Start.
    if (!page_) {
        busy_ = false;
        return SANE_STATUS_EOF;
    }
    SANE_Int given = 0;
    while (given < maxLength) {
        if (rowOffset_ == row_.size()) {
            if (rowsLeft_ == 0) break;
            // A row that cannot be read is delivered white, so the frontend still gets as many
            // lines as params_ announced.
            if (!reader_->NextRow(row_.data())) std::fill(row_.begin(), row_.end(), 0);
            --rowsLeft_;
            rowOffset_ = 0;
        }
        const std::size_t n = std::min<std::size_t>(row_.size() - rowOffset_, static_cast<std::size_t>(maxLength - given));
        std::memcpy(data + given, row_.data() + rowOffset_, n);
        rowOffset_ += n;
        given += static_cast<SANE_Int>(n);
    }
    busy_ = false;
    *length = given;
    // The call that delivers the last bytes still returns GOOD; EOF follows on the next one, which
    // releases the page.
    if (given > 0) return SANE_STATUS_GOOD;
    DropPage();  // the page is read: its BMP goes
    return SANE_STATUS_EOF;
}

// Frees what belongs to one page and leaves inTransfer_ and params_ alone, so another page can
// follow.
void Scanner::DropPage() {
    // The reader was made from the page, so it goes first.
    reader_.reset();
    page_.reset();
    row_.clear();
    rowOffset_ = 0;
    rowsLeft_ = 0;
}

// Ends the transfer on both sides. It can be called at any time: with none running it just drops
// the page and resets the flags.
void Scanner::EndTransfer() {
    DropPage();
    paramsKnown_ = false;
    previewTaken_ = false;
    if (!inTransfer_) return;
    // Cleared before the device is told, so that an error below cannot leave the transfer marked
    // as running.
    inTransfer_ = false;
    try {
        // A jammed scan is ended by giving it up, any other by a cancel.
        if (Jammed()) {
            Debug(3, "TREATERROR 0: the jammed scan is given up");
            session_.Current().GiveUp();
        } else {
            Debug(3, "CANCEL");
            session_.Current().Cancel();
        }
    } catch (const qm::host::Error& e) {
        Debug(1, "ending the transfer: %s", e.what());
    }
    // The request has done its work and must not stop the next transfer.
    session_.ClearCancel();
}

// Either passes a request to the running call or ends the transfer itself. While busy_ is set it
// must not touch the page or reader, which Start or Read is using at that moment.
void Scanner::Cancel() {
    if (busy_.load()) {
        // Start or Read runs (a frontend's signal handler): they act on it.
        cancelRequested_ = true;
        session_.RequestCancel();
        return;
    }
    cancelRequested_ = false;
    // A jam waits for the frontend's next start, which goes on from the
    // jammed sheet; every other transfer ends here.
    if (Jammed()) {
        // inTransfer_ stays set so that Start can resume. Choosing another source, box or file, or
        // closing, gives the jammed scan up instead.
        DropPage();
        return;
    }
    EndTransfer();
}

// The order matters: the transfer is ended while the session is still open, and the session is
// closed before the emulator behind it is removed.
void Scanner::Close() {
    cancelRequested_ = false;
    EndTransfer();
    session_.Close();
    if (emulatorInstalled_) {
        qm::emulator::UninstallDevice();
        emulatorInstalled_ = false;
    }
    if (clockSet_) {
        qm::platform::SetClock(nullptr);
        clockSet_ = false;
    }
}

}  // namespace qm::sane
