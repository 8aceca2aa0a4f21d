#include "scanner.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <chrono>
#include <exception>

#include "debug.h"
#include "emulator/device.h"
#include "host/error.h"
#include "host/replies.h"
#include "status.h"

namespace qm::sane {

namespace {

using qm::host::Failure;

const SANE_String_Const kModes[] = {SANE_VALUE_SCAN_MODE_LINEART, SANE_VALUE_SCAN_MODE_GRAY, nullptr};
constexpr const char* kSourceFeeder = "ADF";
constexpr const char* kSourceBox = "Document box";
const SANE_String_Const kSources[] = {kSourceFeeder, kSourceBox, nullptr};
const SANE_Range kBoxRange = {1, 20, 1};
const SANE_Range kFileRange = {1, 65535, 1};
const SANE_Word kResolutions[] = {4, 200, 300, 400, 600};
// The widest page of the family (2432 pixels at 200 dpi) and a long one
// (legal paper and more); a corner at the maximum reaches the page's edge.
const SANE_Range kWidthRange = {SANE_FIX(0), SANE_FIX(309.0), 0};
const SANE_Range kHeightRange = {SANE_FIX(0), SANE_FIX(432.0), 0};
// The page the family's feeder scans when nothing else is known: a fax line
// of 1728 pixels, 11 inches long, at 200 dpi.
constexpr int kDefaultWidth = 1728;
constexpr int kDefaultHeight = 2200;
constexpr int kDefaultDpi = 200;

SANE_Int StringSize(const SANE_String_Const* list) {
    std::size_t size = 0;
    for (; *list != nullptr; ++list) size = std::max(size, std::strlen(*list) + 1);
    return static_cast<SANE_Int>(size);
}

bool SameWord(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

// Marks a call that runs (for a cancel, which must not then touch the
// transfer) for as long as it lasts.
class Busy {
public:
    explicit Busy(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
    ~Busy() { flag_ = false; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    std::atomic<bool>& flag_;
};

// The entry of `list` that `text` names, regardless of case; -1 for none.
int Choice(const SANE_String_Const* list, const char* text) {
    for (int i = 0; list[i] != nullptr; ++i)
        if (SameWord(text, list[i])) return i;
    return -1;
}

SANE_Option_Descriptor Group(const char* title) {
    SANE_Option_Descriptor d{};
    d.name = "";
    d.title = title;
    d.desc = "";
    d.type = SANE_TYPE_GROUP;
    d.constraint_type = SANE_CONSTRAINT_NONE;
    return d;
}

SANE_Option_Descriptor Setting(const char* name, const char* title, const char* desc, SANE_Value_Type type,
                               SANE_Unit unit, SANE_Int size) {
    SANE_Option_Descriptor d{};
    d.name = name;
    d.title = title;
    d.desc = desc;
    d.type = type;
    d.unit = unit;
    d.size = size;
    d.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    d.constraint_type = SANE_CONSTRAINT_NONE;
    return d;
}

}  // namespace

SANE_Status ExplainOpenFailure(const std::string& path) {
    using Kind = qm::platform::DeviceAccessReport::Kind;
    const qm::platform::DeviceAccessReport report = qm::platform::ProbeCharacterDevice(path);
    const std::string shown = qm::host::EscapedText(path);
    switch (report.kind) {
        case Kind::kDenied:
            if (!report.group.empty())
                Debug(1, "open %s: permission denied; members of group '%s' may use it (add the user to that group, "
                      "then log in again)",
                      shown.c_str(), qm::host::EscapedText(report.group).c_str());
            else
                Debug(1, "open %s: permission denied (the file's owner and mode do not let this user read and write it)",
                      shown.c_str());
            return SANE_STATUS_ACCESS_DENIED;
        case Kind::kBusy:
            Debug(1, "open %s: the device is in use by another program", shown.c_str());
            return SANE_STATUS_DEVICE_BUSY;
        case Kind::kMissing:
            Debug(1, "open %s: no such device (is the scanner switched on and connected?)", shown.c_str());
            return SANE_STATUS_INVAL;
        case Kind::kNotCharacterDevice:
            Debug(1, "open %s: not a character device", shown.c_str());
            return SANE_STATUS_INVAL;
        case Kind::kOpens:
        case Kind::kOther: break;
    }
    Debug(1, "open %s: the device file does not open (%s)", shown.c_str(),
          report.error != 0 ? std::strerror(report.error) : "it opened on a second try");
    return SANE_STATUS_IO_ERROR;
}

Scanner::Scanner(DeviceEntry entry) : entry_(std::move(entry)), session_(this) {
    constexpr SANE_Int kWord = sizeof(SANE_Word);
    SANE_Option_Descriptor* d = descriptors_;
    d[kOptCount] = Setting(SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS, SANE_TYPE_INT,
                           SANE_UNIT_NONE, kWord);
    d[kOptCount].cap = SANE_CAP_SOFT_DETECT;
    d[kOptGroupScan] = Group(SANE_I18N("Scan mode"));
    d[kOptMode] = Setting(SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE,
                          SANE_I18N("Lineart: one bit per pixel, as the device scans. Gray: eight bits per "
                                    "pixel, black 0 and white 255."),
                          SANE_TYPE_STRING, SANE_UNIT_NONE, StringSize(kModes));
    d[kOptMode].constraint_type = SANE_CONSTRAINT_STRING_LIST;
    d[kOptMode].constraint.string_list = kModes;
    d[kOptSource] = Setting(SANE_NAME_SCAN_SOURCE, SANE_TITLE_SCAN_SOURCE,
                            SANE_I18N("ADF: the sheets in the document feeder, scanned now. Document box: a file "
                                      "stored in one of the device's boxes."),
                            SANE_TYPE_STRING, SANE_UNIT_NONE, StringSize(kSources));
    d[kOptSource].constraint_type = SANE_CONSTRAINT_STRING_LIST;
    d[kOptSource].constraint.string_list = kSources;
    d[kOptResolution] = Setting(SANE_NAME_SCAN_RESOLUTION, SANE_TITLE_SCAN_RESOLUTION,
                                SANE_I18N("The resolution of the pages. The device decides it (a stored file keeps "
                                          "its own); once a page has started, this is the page's true resolution."),
                                SANE_TYPE_INT, SANE_UNIT_DPI, kWord);
    d[kOptResolution].constraint_type = SANE_CONSTRAINT_WORD_LIST;
    d[kOptResolution].constraint.word_list = kResolutions;
    d[kOptPreview] = Setting(SANE_NAME_PREVIEW, SANE_TITLE_PREVIEW,
                             SANE_I18N("One page (the first) of the stored file in the chosen box, taken as a "
                                       "preview"),
                             SANE_TYPE_BOOL, SANE_UNIT_NONE, kWord);
    d[kOptGroupGeometry] = Group(SANE_I18N("Geometry"));
    d[kOptTlX] = Setting(SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X, SANE_TYPE_FIXED, SANE_UNIT_MM,
                         kWord);
    d[kOptTlY] = Setting(SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y, SANE_TYPE_FIXED, SANE_UNIT_MM,
                         kWord);
    d[kOptBrX] = Setting(SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X,
                         SANE_I18N("Bottom-right x position of scan area (at its maximum: the page's right edge)"),
                         SANE_TYPE_FIXED, SANE_UNIT_MM, kWord);
    d[kOptBrY] = Setting(SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y,
                         SANE_I18N("Bottom-right y position of scan area (at its maximum: the page's end)"),
                         SANE_TYPE_FIXED, SANE_UNIT_MM, kWord);
    for (int o : {kOptTlX, kOptBrX}) {
        d[o].constraint_type = SANE_CONSTRAINT_RANGE;
        d[o].constraint.range = &kWidthRange;
    }
    for (int o : {kOptTlY, kOptBrY}) {
        d[o].constraint_type = SANE_CONSTRAINT_RANGE;
        d[o].constraint.range = &kHeightRange;
    }
    geometry_[2] = kWidthRange.max;
    geometry_[3] = kHeightRange.max;
    d[kOptGroupBox] = Group(SANE_I18N("Document box"));
    d[kOptBox] = Setting("box", SANE_I18N("Box"), SANE_I18N("The document box that holds the stored file"),
                         SANE_TYPE_INT, SANE_UNIT_NONE, kWord);
    d[kOptFile] = Setting("file", SANE_I18N("File"), SANE_I18N("The stored file in the box"), SANE_TYPE_INT,
                          SANE_UNIT_NONE, kWord);
    d[kOptBox].constraint_type = d[kOptFile].constraint_type = SANE_CONSTRAINT_RANGE;
    d[kOptBox].constraint.range = &kBoxRange;
    d[kOptFile].constraint.range = &kFileRange;
    d[kOptBox].cap |= SANE_CAP_INACTIVE;
    d[kOptFile].cap |= SANE_CAP_INACTIVE;
}

Scanner::~Scanner() { Close(); }

void Scanner::Warning(const std::string& line) { Debug(2, "%s", line.c_str()); }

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
                qm::platform::SetClock(qm::host::MakeScaledClock(emulated->timeScale));
                clockSet_ = true;
            }
        }
    } catch (const std::exception& e) {
        Debug(1, "the emulated scanner cannot hold its pages: %s", e.what());
        return SANE_STATUS_INVAL;
    }
    const SANE_Status status = OpenSession();
    if (status == SANE_STATUS_GOOD) ReadFileInformation();
    return status;
}

SANE_Status Scanner::OpenSession() {
    qm::host::DeviceChoice choice = qm::host::DeviceChoice::Path(entry_.name);
    if (emulator_) {
        // The emulator registers itself, with its open and printer faults.
        qm::emulator::InstallDevice(emulator_);
        emulatorInstalled_ = true;
        choice = qm::host::DeviceChoice::Registered();
    }
    session_.ClearCancel();
    try {
        session_.Open(choice);
        Debug(3, "opened %s", choice.Describe().c_str());
        return SANE_STATUS_GOOD;
    } catch (const qm::host::Error& e) {
        session_.Close();
        if (e.Kind() == Failure::kNoDevice && !emulator_) return ExplainOpenFailure(entry_.name);
        Debug(1, "open %s: %s", choice.Describe().c_str(), e.what());
        return StatusFor(e);
    }
}

const SANE_Option_Descriptor* Scanner::Descriptor(SANE_Int option) const {
    if (option < 0 || option >= kOptTotal) return nullptr;
    return &descriptors_[option];
}

void Scanner::ReadFileInformation() {
    if (!BoxSource() || !session_.IsOpen() || inTransfer_) return;
    try {
        const qm::host::FileInfo info = qm::host::ReadFileInfo(session_.Command(QM_CMD_FILEINFO, file_, box_, 0));
        if (info.result != 0) {
            Debug(2, "box %d, file %d: %s", box_, file_, qm::host::DeviceResultText(info.result).c_str());
            fileWidth_ = fileHeight_ = 0;
            return;
        }
        if (const int dpi = qm::host::ResolutionDpi(info.resolution); dpi > 0) resolution_ = dpi;
        fileWidth_ = info.width;
        fileHeight_ = info.height;
        Debug(3, "box %d, file %d: %ld page(s), %d x %d, %d dpi", box_, file_, info.pages, info.width, info.height,
              resolution_);
    } catch (const qm::host::Error& e) {
        Debug(1, "FILEINFO: %s", e.what());
    }
}

SANE_Status Scanner::Control(SANE_Int option, SANE_Action action, void* value, SANE_Int* info) {
    if (info != nullptr) *info = 0;
    if (option < 0 || option >= kOptTotal || value == nullptr) return SANE_STATUS_INVAL;
    const SANE_Option_Descriptor& d = descriptors_[option];
    if (d.type == SANE_TYPE_GROUP) return SANE_STATUS_INVAL;
    if (action == SANE_ACTION_GET_VALUE) {
        if (!SANE_OPTION_IS_ACTIVE(d.cap)) return SANE_STATUS_INVAL;
        auto* word = static_cast<SANE_Word*>(value);
        switch (option) {
            case kOptCount: *word = kOptTotal; break;
            case kOptMode: std::strcpy(static_cast<char*>(value), kModes[gray_ ? 1 : 0]); break;
            case kOptSource: std::strcpy(static_cast<char*>(value), kSources[source_]); break;
            case kOptBox: *word = box_; break;
            case kOptFile: *word = file_; break;
            case kOptResolution: *word = resolution_; break;
            case kOptPreview: *word = preview_; break;
            case kOptTlX:
            case kOptTlY:
            case kOptBrX:
            case kOptBrY: *word = geometry_[option - kOptTlX]; break;
            default: return SANE_STATUS_INVAL;
        }
        return SANE_STATUS_GOOD;
    }
    if (action != SANE_ACTION_SET_VALUE) return SANE_STATUS_INVAL;  // nothing is automatic
    if (!SANE_OPTION_IS_SETTABLE(d.cap) || !SANE_OPTION_IS_ACTIVE(d.cap)) return SANE_STATUS_INVAL;
    AwaitWorker(false);
    if (page_) return SANE_STATUS_DEVICE_BUSY;  // a page is being read
    FinishCancel();
    return SetValue(option, value, info);
}

SANE_Status Scanner::SetResolution(SANE_Word dpi, SANE_Int* info) {
    if (std::find(kResolutions + 1, kResolutions + 1 + kResolutions[0], dpi) == kResolutions + 1 + kResolutions[0])
        return SANE_STATUS_INVAL;
    SANE_Int changes = SANE_INFO_RELOAD_PARAMS;
    // A stored file keeps the resolution it was scanned at.
    const int fileDpi = BoxSource() && fileWidth_ > 0 ? resolution_ : 0;
    if (fileDpi > 0 && fileDpi != dpi) {
        Debug(3, "resolution: the stored file is %d dpi; %d cannot be had", fileDpi, dpi);
        changes |= SANE_INFO_INEXACT | SANE_INFO_RELOAD_OPTIONS;
    } else {
        resolution_ = dpi;
    }
    if (info != nullptr) *info |= changes;
    return SANE_STATUS_GOOD;
}

SANE_Status Scanner::SetValue(SANE_Int option, void* value, SANE_Int* info) {
    auto* word = static_cast<SANE_Word*>(value);
    const SANE_Option_Descriptor& d = descriptors_[option];
    if (d.constraint_type == SANE_CONSTRAINT_RANGE && (*word < d.constraint.range->min || *word > d.constraint.range->max)) {
        if (d.type != SANE_TYPE_FIXED) return SANE_STATUS_INVAL;  // no such box or file
        // A corner beyond the page's limits is put on them.
        *word = std::clamp(*word, d.constraint.range->min, d.constraint.range->max);
        if (info != nullptr) *info |= SANE_INFO_INEXACT;
    }
    bool fileChanged = false;
    switch (option) {
        case kOptMode: {
            const int chosen = Choice(kModes, static_cast<const char*>(value));
            if (chosen < 0) return SANE_STATUS_INVAL;
            gray_ = chosen == 1;
            if (info != nullptr) *info |= SANE_INFO_RELOAD_PARAMS;
            return SANE_STATUS_GOOD;
        }
        case kOptSource: {
            const int chosen = Choice(kSources, static_cast<const char*>(value));
            if (chosen < 0) return SANE_STATUS_INVAL;
            fileChanged = chosen != source_;
            source_ = chosen;
            const SANE_Int inactive = BoxSource() ? 0 : SANE_CAP_INACTIVE;
            for (int o : {kOptBox, kOptFile}) descriptors_[o].cap = (descriptors_[o].cap & ~SANE_CAP_INACTIVE) | inactive;
            break;
        }
        case kOptResolution: return SetResolution(*word, info);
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
        case kOptTlX:
        case kOptTlY:
        case kOptBrX:
        case kOptBrY:
            geometry_[option - kOptTlX] = *word;
            if (info != nullptr) *info |= SANE_INFO_RELOAD_PARAMS;
            return SANE_STATUS_GOOD;
        default: return SANE_STATUS_INVAL;
    }
    if (fileChanged) {
        EndTransfer();  // a transfer of the former choice ends
        ReadFileInformation();
        if (info != nullptr) *info |= SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
    }
    return SANE_STATUS_GOOD;
}

AreaMm Scanner::Area() const {
    AreaMm area;
    area.left = SANE_UNFIX(geometry_[0]);
    area.top = SANE_UNFIX(geometry_[1]);
    area.right = SANE_UNFIX(geometry_[2]);
    area.bottom = SANE_UNFIX(geometry_[3]);
    area.rightToEdge = geometry_[2] >= kWidthRange.max;
    area.bottomToEdge = geometry_[3] >= kHeightRange.max;
    return area;
}

SANE_Parameters Scanner::ParametersFor(int width, int height, int dpi) const {
    const PixelWindow window = WindowFor(Area(), dpi, width, height);
    const Depth depth = OutputDepth();
    return SANE_Parameters{SANE_FRAME_GRAY,
                           SANE_TRUE,
                           static_cast<SANE_Int>(RowBytesFor(depth, window.Width())),
                           window.Width(),
                           window.Height(),
                           depth == Depth::kGray ? 8 : 1};
}

SANE_Status Scanner::Parameters(SANE_Parameters* params) {
    if (params == nullptr) return SANE_STATUS_INVAL;
    AwaitWorker(false);
    if (paramsKnown_) {
        *params = params_;
        return SANE_STATUS_GOOD;
    }
    // Before a page, an estimate: the stored file's first page, else the
    // family's default page at the resolution asked for.
    if (BoxSource() && fileWidth_ > 0 && fileHeight_ > 0) {
        *params = ParametersFor(fileWidth_, fileHeight_, resolution_);
    } else {
        const int dpi = resolution_ > 0 ? resolution_ : kDefaultDpi;
        *params = ParametersFor(kDefaultWidth * dpi / kDefaultDpi, kDefaultHeight * dpi / kDefaultDpi, dpi);
    }
    return SANE_STATUS_GOOD;
}

void Scanner::StartTransfer() {
    if (preview_) return;  // a preview is one PAGESTART, in Start
    if (BoxSource()) {
        qm::host::FileInfo info;
        session_.StartFile(box_, file_, Coding(), &info);
        fileWidth_ = info.width;
        fileHeight_ = info.height;
        Debug(3, "FILESTART box %d, file %d: %ld page(s)", box_, file_, info.pages);
    } else {
        session_.StartFeeder(Coding());
        Debug(3, "START: scanning the feeder");
    }
}

SANE_Status Scanner::Start() {
    const Busy busy(busy_);
    // A start cancelled earlier may still be putting the device back to idle.
    if (!AwaitWorker(true)) return SANE_STATUS_CANCELLED;
    const bool cancelWaits = cancelRequested_.exchange(false);
    cancelled_ = false;
    {
        std::lock_guard lock(workMutex_);
        workDone_ = false;
    }
    workerRunning_ = true;
    // The work runs on a thread of its own, so that a cancel (from another
    // thread or a signal handler) lets this call return at once, whatever
    // the device does: a command waiting for its reply, a stalled page. The
    // transfer sees the same cancel and puts the device back to idle; the
    // next call on the handle waits for that.
    worker_ = std::thread([this, cancelWaits] {
        SANE_Status status = SANE_STATUS_IO_ERROR;
        try {
            if (cancelWaits) FinishCancel(true);
            status = StartPage();
        } catch (const std::exception& e) {
            Debug(1, "sane_start: %s", e.what());
        } catch (...) {
            Debug(1, "sane_start failed");
        }
        {
            std::lock_guard lock(workMutex_);
            workStatus_ = status;
            workDone_ = true;
        }
        workerRunning_ = false;
        workDoneChanged_.notify_all();
    });
    const auto began = std::chrono::steady_clock::now();
    if (!AwaitWorker(true)) {
        Debug(3, "sane_start cancelled; the device is put back to idle meanwhile");
        cancelled_ = true;
        return SANE_STATUS_CANCELLED;
    }
    Debug(4, "sane_start: %lld ms",
          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - began)
                                     .count()));
    return workStatus_;
}

bool Scanner::AwaitWorker(bool cancellable) {
    if (!worker_.joinable()) return true;
    {
        std::unique_lock lock(workMutex_);
        while (!workDone_) {
            // A signal handler cannot wake the wait: the flag is looked at
            // every slice.
            if (cancellable && cancelRequested_.load()) return false;
            workDoneChanged_.wait_for(lock, std::chrono::milliseconds(kCancelSliceMs));
        }
    }
    worker_.join();
    return true;
}

SANE_Status Scanner::StartPage() {
    DropPage();
    paramsKnown_ = false;
    if (!session_.IsOpen()) {
        inTransfer_ = false;
        if (const SANE_Status status = OpenSession(); status != SANE_STATUS_GOOD) return status;
    }
    try {
        std::optional<qm::host::Page> page;
        int width = 0;
        if (Jammed()) {
            Debug(3, "TREATERROR 1: going on from the sheet that jammed");
            session_.Current().Resume();
        } else if (!inTransfer_) {
            previewTaken_ = false;
            StartTransfer();
            inTransfer_ = true;
        }
        if (preview_) {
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
        if (reader->WidthGuessed()) {
            if (width > 0)
                Debug(3, "page %d: %d pixels wide does not fit its BMP's rows; the BMP's width %d is kept",
                      page->Number(), width, reader->Width());
            else
                Debug(3, "page %d: its width is not known; the BMP's width %d is kept", page->Number(), reader->Width());
        }
        // The library's record of the page, else its BMP's header.
        const int dpi = page->Dpi() > 0 ? page->Dpi() : qm::host::ResolutionDpi(reader->Resolution());
        if (dpi > 0 && dpi != resolution_) {
            Debug(3, "page %d: %d dpi (%d was asked for; the device decides)", page->Number(), dpi, resolution_);
            resolution_ = dpi;
        }
        window_ = WindowFor(Area(), resolution_, reader->Width(), reader->Height());
        params_ = ParametersFor(reader->Width(), reader->Height(), resolution_);
        sourceRow_.assign(reader->RowBytes(), 0);
        row_.assign(static_cast<std::size_t>(params_.bytes_per_line), 0);
        rowOffset_ = row_.size();
        rowsRead_ = 0;
        reader_ = std::move(reader);
        page_ = std::move(page);
        paramsKnown_ = true;
        ready_.Signal();  // the page's rows can be read now
        Debug(3, "page %d: %d x %d at %d dpi, delivered %d x %d from (%d, %d)", page_->Number(), reader_->Width(),
              reader_->Height(), resolution_, params_.pixels_per_line, params_.lines, window_.left, window_.top);
        return SANE_STATUS_GOOD;
    } catch (const qm::host::Error& e) {
        Debug(1, "%s", e.what());
        if (e.Kind() != Failure::kPaperJam) inTransfer_ = false;
        if (e.Kind() == Failure::kCancelled) cancelled_ = true;
        return StatusFor(e);
    } catch (const std::exception& e) {
        Debug(1, "%s", e.what());
        EndTransfer();
        return SANE_STATUS_IO_ERROR;
    }
}

SANE_Status Scanner::Read(SANE_Byte* data, SANE_Int maxLength, SANE_Int* length) {
    if (length != nullptr) *length = 0;
    if (data == nullptr || length == nullptr || maxLength < 0) return SANE_STATUS_INVAL;
    if (cancelled_.load() || cancelRequested_.load()) {
        AwaitWorker(false);
        FinishCancel();
        return SANE_STATUS_CANCELLED;
    }
    if (!page_) return SANE_STATUS_EOF;
    if (maxLength == 0) return SANE_STATUS_GOOD;  // nothing asked for; the page goes on
    const Busy busy(busy_);
    SANE_Int given = 0;
    while (given < maxLength) {
        if (rowOffset_ == row_.size()) {
            if (rowsRead_ >= window_.bottom) break;
            // Rows above the area are read and passed over.
            do {
                if (!reader_->NextRow(sourceRow_.data())) std::fill(sourceRow_.begin(), sourceRow_.end(), 0);
                ++rowsRead_;
            } while (rowsRead_ <= window_.top);
            ShapeRow(sourceRow_.data(), window_, OutputDepth(), row_.data());
            rowOffset_ = 0;
        }
        const std::size_t n = std::min<std::size_t>(row_.size() - rowOffset_, static_cast<std::size_t>(maxLength - given));
        std::memcpy(data + given, row_.data() + rowOffset_, n);
        rowOffset_ += n;
        given += static_cast<SANE_Int>(n);
    }
    *length = given;
    if (given > 0) return SANE_STATUS_GOOD;
    DropPage();  // the page is read: its BMP goes
    return SANE_STATUS_EOF;
}

SANE_Status Scanner::SetIoMode(bool nonBlocking) {
    if (nonBlocking && !ready_.Valid()) return SANE_STATUS_UNSUPPORTED;
    nonBlocking_ = nonBlocking;
    return SANE_STATUS_GOOD;
}

SANE_Status Scanner::SelectFd(SANE_Int* fd) const {
    if (fd == nullptr) return SANE_STATUS_INVAL;
    if (!ready_.Valid()) return SANE_STATUS_UNSUPPORTED;
    *fd = ready_.ReadEnd();
    return SANE_STATUS_GOOD;
}

void Scanner::DropPage() {
    ready_.Clear();
    reader_.reset();
    page_.reset();
    row_.clear();
    sourceRow_.clear();
    rowOffset_ = 0;
    rowsRead_ = 0;
}

void Scanner::EndTransfer() {
    DropPage();
    paramsKnown_ = false;
    previewTaken_ = false;
    if (!inTransfer_) {
        session_.ClearCancel();
        return;
    }
    inTransfer_ = false;
    try {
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
    session_.ClearCancel();
}

void Scanner::Cancel() {
    // Only flags: frontends call this from signal handlers (scanimage,
    // saned) and from other threads while Start or Read runs. The work is
    // done by the next call on the handle, or by Start or Read themselves.
    // The transfer's state is read only when nothing drives it.
    keepJam_ = !busy_.load() && !workerRunning_.load() && Jammed();
    cancelled_ = true;
    cancelRequested_ = true;
    if (!keepJam_.load()) session_.RequestCancel();
}

void Scanner::FinishCancel(bool requested) {
    if (!requested && !cancelRequested_.exchange(false)) return;
    // A jam waits for the frontend's next start, which goes on from the
    // jammed sheet; every other transfer ends here.
    if (keepJam_.exchange(false) && Jammed()) {
        DropPage();
        return;
    }
    EndTransfer();
}

void Scanner::Close() {
    AwaitWorker(false);
    cancelRequested_ = false;
    keepJam_ = false;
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
