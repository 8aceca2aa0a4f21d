// The one place that speaks the host layer's language for the server.
#include "serve/host_link.h"

#include "host/page_image.h"

namespace qm::serve {

namespace {

class HostLink final : public DeviceLink, private qm::host::Observer {
public:
    HostLink(qm::host::DeviceChoice device, LogSink log) : device_(std::move(device)), log_(std::move(log)) {}
    ~HostLink() override { Finish(); }

    void Start() override {
        try {
            session_.ClearCancel();
            if (!session_.IsOpen()) session_.Open(device_);
            session_.StartFeeder();
        } catch (const qm::host::Error& e) {
            throw Translate(e);
        }
    }

    std::optional<ScanPage> Next() override {
        try {
            for (;;) {
                std::optional<qm::host::Page> page = session_.NextPage();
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

    void Cancel() override { session_.Cancel(); }

    void Finish() noexcept override {
        try {
            if (session_.Jammed()) session_.GiveUpAfterJam();
        } catch (...) {
            // The connection is closed below either way.
        }
        try {
            session_.Close();
        } catch (...) {
        }
    }

private:
    void Warning(const std::string& line) override {
        if (log_) log_("warning: " + line);
    }

    static ScanPage Read(const qm::host::Page& page) {
        qm::host::BmpPageReader reader;
        std::string problem;
        if (!reader.OpenFile(page.BmpPath(), 0, &problem))
            throw LinkError(LinkFailure::kDevice, "page " + std::to_string(page.Number()) + ": " + problem);
        ScanPage out;
        out.width = reader.Width();
        out.height = reader.Height();
        out.dpi = std::max(qm::host::ResolutionDpi(reader.Resolution()), 0);
        out.bits.resize(out.Stride() * static_cast<std::size_t>(out.height));
        for (int y = 0; y < out.height; ++y) {
            if (!reader.NextRow(out.bits.data() + static_cast<std::size_t>(y) * out.Stride())) break;
        }
        return out;
    }

    LinkError Translate(const qm::host::Error& e) {
        using qm::host::Failure;
        switch (e.Kind()) {
            case Failure::kFeederEmpty: return LinkError(LinkFailure::kFeederEmpty, e.what());
            case Failure::kPaperJam: return LinkError(LinkFailure::kJam, e.what());
            case Failure::kCancelled: return LinkError(LinkFailure::kCancelled, e.what());
            default: return LinkError(LinkFailure::kDevice, e.what());
        }
    }

    qm::host::DeviceChoice device_;
    LogSink log_;
    qm::host::Session session_{this};
};

}  // namespace

std::unique_ptr<DeviceLink> MakeHostLink(qm::host::DeviceChoice device, LogSink log) {
    return std::make_unique<HostLink>(std::move(device), std::move(log));
}

}  // namespace qm::serve
