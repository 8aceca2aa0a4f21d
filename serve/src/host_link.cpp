// The one place that speaks the host layer's language for the server.
#include "serve/host_link.h"

#include "host/page_image.h"

namespace qm::serve {

namespace {

// Adapts a host session to DeviceLink: Start, then Next until it returns nothing, then Finish,
// which the destructor calls again. Host errors in Start and Next leave as LinkError.
class HostLink final : public DeviceLink, private qm::host::Observer {
public:
    HostLink(qm::host::DeviceChoice device, LogSink log) : device_(std::move(device)), log_(std::move(log)) {}
    ~HostLink() override { Finish(); }

    // An open session is reused; once Finish has closed it, the next Start opens it again.
    // Clearing comes first, so that a cancel requested during opening is not wiped.
    void Start() override {
        try {
            session_.ClearCancel();
            if (!session_.IsOpen()) session_.Open(device_);
            transfer_ = &session_.StartFeeder();
        } catch (const qm::host::Error& e) {
            throw Translate(e);
        }
    }

    // An empty result means the end of the pages or no started transfer. A page that cannot be
    // decoded is logged and passed over, so the caller may see fewer pages than were fed.
    std::optional<ScanPage> Next() override {
        if (transfer_ == nullptr) return std::nullopt;
        try {
            for (;;) {
                std::optional<qm::host::Page> page = transfer_->NextPage();
                if (!page) return std::nullopt;
                if (!page->Decoded()) {
                    if (log_) log_("page " + std::to_string(page->Number()) + " arrived but could not be decoded");
                    continue;
                }
                return Read(*page);
            }
        } catch (const qm::host::Error& e) {
            throw Translate(e);
        }
    }

    void Cancel() override { session_.RequestCancel(); }

    // Both catch blocks are needed: an exception leaving a noexcept function ends the program. A
    // second call finds no transfer and only closes the session again.
    void Finish() noexcept override {
        try {
            if (transfer_ != nullptr && transfer_->State() == qm::host::TransferState::kJammed) {
                transfer_->GiveUp();
            } else if (transfer_ != nullptr && transfer_->Active()) {
                transfer_->Cancel();
            }
        } catch (...) {
            // The connection is closed below either way.
        }
        transfer_ = nullptr;
        try {
            session_.Close();
        } catch (...) {
        }
    }

private:
    void Warning(const std::string& line) override {
        if (log_) log_("warning: " + line);
    }

    // The pixels are moved out of the local bmp, not copied. If neither the page nor the BMP gives
    // a positive resolution, dpi is 0.
    static ScanPage Read(const qm::host::Page& page) {
        qm::host::BmpPage bmp;
        std::string problem;
        if (!page.Load(&bmp, &problem))
            throw LinkError(LinkFailure::kDevice, "page " + std::to_string(page.Number()) + ": " + problem);
        ScanPage out;
        out.width = bmp.image.width;
        out.height = bmp.image.height;
        // The page's record says its resolution; the BMP's header holds it too.
        out.dpi = page.Dpi() > 0 ? page.Dpi() : std::max(qm::host::ResolutionDpi(bmp.image.resolution), 0);
        out.bits = std::move(bmp.image.bits);
        return out;
    }

    static LinkError Translate(const qm::host::Error& e) {
        using qm::host::ErrorKind;
        switch (e.Kind()) {
            case ErrorKind::kFeederEmpty: return LinkError(LinkFailure::kFeederEmpty, e.what());
            case ErrorKind::kPaperJam: return LinkError(LinkFailure::kJam, e.what());
            case ErrorKind::kCancelled: return LinkError(LinkFailure::kCancelled, e.what());
            default: return LinkError(LinkFailure::kDevice, e.what());
        }
    }

    qm::host::DeviceChoice device_;
    LogSink log_;
    // Declared after log_ and so destroyed before it: a warning raised while the session goes down
    // still finds the sink.
    qm::host::Session session_{this};
    // Not owned here; Finish clears it before closing the session it came from.
    qm::host::Transfer* transfer_ = nullptr;
};

}  // namespace

std::unique_ptr<DeviceLink> MakeHostLink(qm::host::DeviceChoice device, LogSink log) {
    return std::make_unique<HostLink>(std::move(device), std::move(log));
}

}  // namespace qm::serve
