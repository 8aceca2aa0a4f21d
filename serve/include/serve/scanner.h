// The scanner as the server shares it: one worker thread owns the device
// link and runs one scan job at a time; the HTTP handlers create, read and
// cancel jobs through this object and never wait on the device themselves
// (NextDocument waits a bounded time for a page the worker makes).
//
// Jobs are named by an unguessable id. A job whose client stops asking for
// it for the job time-out is cancelled and forgotten.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serve/device_link.h"
#include "serve/escl_xml.h"

namespace qm::serve {

// One page as the client asked for it.
struct Document {
    std::string bytes;
    DocumentFormat format = DocumentFormat::kPdf;
    int width = 0;
    int height = 0;
    int bytesPerLine = 0;
};

// Makes the document of a page (already cut to the region and brought to
// the resolution asked for). False with `problem` set.
using Encoder = std::function<bool(const ScanPage& page, const ScanSettings& settings, std::string* bytes,
                                   std::string* problem)>;

// The page cut to the region (1/300 inch; the page's part of it) and scaled
// to `dpi` when it was scanned at another resolution.
ScanPage FitPage(const ScanPage& page, const Region& region, int dpi);

// 32 hexadecimal digits from the system's random source; throws
// std::runtime_error when it cannot be read.
std::string RandomHex(std::size_t bytes = 16);

// A UUID made from `key` (the device's maker, model and serial number), the
// same for the same key on every start.
std::string StableUuid(const std::string& key);

struct ScannerOptions {
    DeviceDescription device;
    std::uint32_t jobTimeoutMs = 60000;  // on the library's clock (QUELMORN_TIME_SCALE shortens it)
    std::size_t maxQueuedPages = 16;     // the scan waits for the client beyond this
    std::size_t finishedJobsKept = 8;    // in the status' job list
};

class Scanner {
public:
    Scanner(std::unique_ptr<DeviceLink> link, Encoder encoder, ScannerOptions options, LogSink log);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    const DeviceDescription& Device() const { return options_.device; }

    // A new job for `client`; false when another job holds the device.
    bool CreateJob(const ScanSettings& settings, const std::string& client, std::string* id);

    enum class Fetch {
        kDocument,  // *out holds the next page; Delivered() tells how its sending went
        kNotYet,    // no page within the wait; the scan goes on
        kDone,      // no more pages (the feeder is done, or the job failed or was cancelled)
        kUnknown,   // no such job
    };
    Fetch NextDocument(const std::string& id, std::uint32_t waitMs, Document* out, std::uint64_t* ticket);
    // The page taken with `ticket` reached the client (or not: it is given
    // again at the next request).
    void Delivered(const std::string& id, std::uint64_t ticket, bool complete);

    bool LastImageInfo(const std::string& id, ImageInfo* out);
    // Cancels the job (a finished one is forgotten); false when unknown.
    // `running` tells whether it was still scanning; the call then waits (up
    // to 5 s) until the device is ready for the next job.
    bool CancelJob(const std::string& id, bool* running = nullptr);
    std::string StatusDocument();

private:
    struct Job {
        std::string id;
        std::string client;
        ScanSettings settings;
        JobState state = JobState::kPending;
        std::string reason = "JobQueued";
        std::uint32_t created = 0;
        std::uint32_t lastSeen = 0;
        int pagesScanned = 0;
        int pagesDelivered = 0;
        std::deque<Document> ready;
        std::map<std::uint64_t, Document> sending;
        Document last;
        bool cancel = false;
        std::string outcome;  // for the log line
        bool logged = false;  // its line is written
    };

    void Work();
    void RunJob(const std::shared_ptr<Job>& job);
    void Reap();
    void Finish(const std::shared_ptr<Job>& job, JobState state, const std::string& reason,
                const std::string& outcome);
    std::shared_ptr<Job> Find(const std::string& id);
    static bool Ended(const Job& job);
    // Ended, and every page it scanned taken by its client or gone.
    static bool Over(const Job& job);
    // The job's line, once (the mutex held): when the job is over for the
    // device and its client alike, or when it is forgotten before that.
    void LogOnce(Job& job);
    static std::uint32_t Now();

    std::unique_ptr<DeviceLink> link_;
    Encoder encoder_;
    ScannerOptions options_;
    LogSink log_;

    std::mutex mutex_;
    std::condition_variable wake_;      // the worker: a job to run, or stop
    std::condition_variable progress_;  // the handlers: a page or a job's end
    std::condition_variable room_;      // the worker: the client took a page
    std::map<std::string, std::shared_ptr<Job>> jobs_;
    std::deque<std::string> finished_;  // ids, oldest first
    std::shared_ptr<Job> active_;
    FeederState feeder_ = FeederState::kLoaded;
    bool stopped_ = false;  // the last scan failed on the device: Stopped until one starts again
    std::uint64_t nextTicket_ = 1;
    bool stop_ = false;
    std::thread worker_;
    std::thread reaper_;
};

}  // namespace qm::serve
