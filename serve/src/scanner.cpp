/*
 * Runs scan jobs for clients with two threads: a worker that drives the device link and a reaper
 * that drops jobs whose client stopped asking. CreateJob makes a job the active one; the worker
 * fits and encodes each page into the job's ready queue, NextDocument moves it to sending under a
 * ticket, and Delivered drops it or puts it back. mutex_ guards the job table and the state shared
 * between threads; wake_ announces a job, room_ space in the queue, and progress_ what clients
 * wait for. A job stops being active in Finish, after the device link has been finished.
 */
#include "serve/scanner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "quelmorn/system.h"

namespace qm::serve {

namespace {

// The leftmost pixel is the high bit of its byte: x = 10 reads byte 1 shifted right by 5. The
// caller keeps x and y inside the page.
bool BitAt(const ScanPage& page, long x, long y) {
    const std::uint8_t byte = page.bits[static_cast<std::size_t>(y) * page.Stride() + static_cast<std::size_t>(x) / 8];
    return (byte >> (7 - x % 8)) & 1;
}

}  // namespace

// Crops the page to the region and resamples it to dpi by picking one source pixel for each output
// pixel. Region values count 1/300 inch: x = 150 on a 200 dpi page is pixel 100.
ScanPage FitPage(const ScanPage& page, const Region& region, int dpi) {
    // A page that doesn't state its resolution is taken to be at the requested one, so it is
    // cropped but not scaled.
    const int source = page.dpi > 0 ? page.dpi : dpi;
    // The region in the page's pixels, kept to the page.
    long x0 = region.x * source / 300;
    long y0 = region.y * source / 300;
    // A width or height of 0 means up to the page's edge.
    long x1 = region.width > 0 ? (region.x + region.width) * source / 300 : page.width;
    long y1 = region.height > 0 ? (region.y + region.height) * source / 300 : page.height;
    x0 = std::clamp<long>(x0, 0, page.width);
    y0 = std::clamp<long>(y0, 0, page.height);
    // The lower bound is x0, already clamped, so a region beyond the page gives an empty page and
    // not a negative size.
    x1 = std::clamp<long>(x1, x0, page.width);
    y1 = std::clamp<long>(y1, y0, page.height);
    if (x0 == 0 && y0 == 0 && x1 == page.width && y1 == page.height && source == dpi) {
        ScanPage same = page;
        same.dpi = dpi;
        return same;
    }
    ScanPage out;
    out.dpi = dpi;
    // Rounding down keeps the sampling inside the region: 1700 pixels at 200 dpi become 2550 at
    // 300 dpi, and the last, 2549, reads source pixel 1699.
    out.width = static_cast<int>((x1 - x0) * dpi / source);
    out.height = static_cast<int>((y1 - y0) * dpi / source);
    out.bits.assign(out.Stride() * static_cast<std::size_t>(out.height), 0);
    for (int y = 0; y < out.height; ++y) {
        const long sy = y0 + static_cast<long>(y) * source / dpi;
        std::uint8_t* row = out.bits.data() + static_cast<std::size_t>(y) * out.Stride();
        for (int x = 0; x < out.width; ++x) {
            const long sx = x0 + static_cast<long>(x) * source / dpi;
            if (BitAt(page, sx, sy)) row[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
        }
    }
    return out;
}

// Gives two digits per byte. A short read throws, because the rest of the buffer would still be
// zeros and make ids predictable.
std::string RandomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::FILE* in = qm::platform::OpenStream("/dev/urandom", qm::platform::OpenMode::Read);
    if (in == nullptr) throw std::runtime_error("the system's random source does not open");
    const std::size_t got = std::fread(raw.data(), 1, raw.size(), in);
    std::fclose(in);
    if (got != raw.size()) throw std::runtime_error("the system's random source gave too few bytes");
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : raw) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

namespace {

// Groups the first 32 digits as 8-4-4-4-12 and drops the rest; a shorter string comes back
// unchanged.
std::string UuidOf(const std::string& hex) {
    if (hex.size() < 32) return hex;
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

}  // namespace

// The same key gives the same UUID on every run, with nothing stored.
std::string StableUuid(const std::string& key) {
    // Two FNV-1a hashes of the key, with different offsets, make 128 bits;
    // the version (8, made by the vendor) and variant bits are set.
    std::uint64_t halves[2] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull};
    for (std::uint64_t& h : halves) {
        for (const char c : key) {
            h ^= static_cast<unsigned char>(c);
            h *= 0x100000001b3ull;
        }
    }
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    for (const std::uint64_t h : halves) {
        // Highest digit first, 16 per half, so the string has 32 digits and positions 12 and 16
        // below exist.
        for (int shift = 60; shift >= 0; shift -= 4) hex += kDigits[(h >> shift) & 15];
    }
    hex[12] = '8';
    // Position 16 is the first digit of the second half. Its top two bits choose the new digit, so
    // a 'c' (binary 1100) becomes 'b'.
    hex[16] = "89ab"[halves[1] >> 62];
    return UuidOf(hex);
}

std::uint32_t Scanner::Now() { return qm::win32::GetTickCount(); }

bool Scanner::Ended(const Job& job) {
    return job.state == JobState::kCompleted || job.state == JobState::kCanceled || job.state == JobState::kAborted;
}

// The device may be done with a job long before its client is: pages ready or being sent keep it
// from being over.
bool Scanner::Over(const Job& job) { return Ended(job) && job.ready.empty() && job.sending.empty(); }

// The threads start in the body, when the link, encoder, options and log they use are already in
// place.
Scanner::Scanner(std::unique_ptr<DeviceLink> link, Encoder encoder, ScannerOptions options, LogSink log)
    : link_(std::move(link)), encoder_(std::move(encoder)), options_(std::move(options)), log_(std::move(log)) {
    worker_ = std::thread([this] { Work(); });
    reaper_ = std::thread([this] { Reap(); });
}

Scanner::~Scanner() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        if (active_) active_->cancel = true;
    }
    link_->Cancel();
    wake_.notify_all();
    room_.notify_all();
    progress_.notify_all();
    // The joins happen without mutex_, which both threads need in order to see stop_ and return.
    worker_.join();
    reaper_.join();
    std::lock_guard lock(mutex_);
    for (auto& [id, job] : jobs_) LogOnce(*job);
}

// Several paths can end a job, and the flag keeps it to one log line. The caller holds mutex_.
void Scanner::LogOnce(Job& job) {
    if (job.logged || !log_) return;
    job.logged = true;
    log_("job " + job.id.substr(0, 8) + " from " + job.client + ": " + job.settings.Describe() + ", " +
         std::to_string(job.pagesScanned) + " page(s) scanned, " + std::to_string(job.pagesDelivered) +
         " delivered: " + (job.outcome.empty() ? std::string("not finished") : job.outcome));
}

// Fails while another job is active or the scanner is stopping. A job that has left the device but
// still has pages to deliver doesn't block a new one.
bool Scanner::CreateJob(const ScanSettings& settings, const std::string& client, std::string* id) {
    // Drawn before the lock, so a failing random source throws before any state has changed.
    const std::string fresh = RandomHex();
    std::lock_guard lock(mutex_);
    if (active_ || stop_) return false;
    auto job = std::make_shared<Job>();
    job->id = fresh;
    job->client = client;
    job->settings = settings;
    job->created = job->lastSeen = Now();
    jobs_[fresh] = job;
    active_ = job;
    *id = fresh;
    wake_.notify_all();
    return true;
}

// The caller holds mutex_. The returned pointer keeps the job alive even if it is erased from the
// table later.
std::shared_ptr<Scanner::Job> Scanner::Find(const std::string& id) {
    const auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second;
}

// Waits up to waitMs for a page. After kDocument the caller must report the ticket to Delivered,
// since until then the page stays in sending and the reaper leaves the job alone.
Scanner::Fetch Scanner::NextDocument(const std::string& id, std::uint32_t waitMs, Document* out,
                                     std::uint64_t* ticket) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<Job> job = Find(id);
    if (!job) return Fetch::kUnknown;
    job->lastSeen = Now();
    const auto ended = [&] { return Ended(*job); };
    // A page out under another ticket also ends the wait, so a second request meanwhile gets
    // kNotYet at once.
    progress_.wait_for(lock, std::chrono::milliseconds(waitMs),
                       [&] { return stop_ || !job->ready.empty() || !job->sending.empty() || ended(); });
    job->lastSeen = Now();
    if (job->ready.empty()) {
        // A page still being sent on another connection may yet come back.
        return ended() && job->sending.empty() ? Fetch::kDone : Fetch::kNotYet;
    }
    *ticket = nextTicket_++;
    *out = job->ready.front();
    // The caller got a copy; this one stays behind in case the sending fails.
    job->sending.emplace(*ticket, std::move(job->ready.front()));
    job->ready.pop_front();
    room_.notify_all();
    return Fetch::kDocument;
}

// An unknown job or ticket is ignored: a cancel may have cleared the pages while one was on its
// way.
void Scanner::Delivered(const std::string& id, std::uint64_t ticket, bool complete) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Job> job = Find(id);
    if (!job) return;
    const auto it = job->sending.find(ticket);
    if (it == job->sending.end()) return;
    if (complete) {
        job->last = std::move(it->second);
        // Only the page's measures are still needed, for LastImageInfo.
        job->last.bytes.clear();
        ++job->pagesDelivered;
    } else {
        job->ready.push_front(std::move(it->second));  // the same page at the next request
    }
    job->sending.erase(it);
    if (Over(*job)) LogOnce(*job);
    job->lastSeen = Now();
    progress_.notify_all();
}

// Describes the last page delivered in full, which may be behind the last page scanned.
bool Scanner::LastImageInfo(const std::string& id, ImageInfo* out) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Job> job = Find(id);
    if (!job) return false;
    job->lastSeen = Now();
    out->jobUri = "/eSCL/ScanJobs/" + id;
    out->jobUuid = UuidOf(id);
    out->width = job->last.width;
    out->height = job->last.height;
    out->bytesPerLine = job->last.bytesPerLine;
    return true;
}

// A job that isn't active is erased here. The active one is only marked, because the worker still
// uses it and ends it through Finish. False means the id is unknown.
bool Scanner::CancelJob(const std::string& id, bool* running) {
    std::shared_ptr<Job> job;
    if (running != nullptr) *running = false;
    {
        std::lock_guard lock(mutex_);
        job = Find(id);
        if (!job) return false;
        job->cancel = true;
        job->ready.clear();
        job->sending.clear();
        if (job != active_) {
            if (job->outcome.empty()) job->outcome = "cancelled by the client";
            LogOnce(*job);
            jobs_.erase(id);
            finished_.erase(std::remove(finished_.begin(), finished_.end(), id), finished_.end());
            return true;
        }
        job->outcome = "cancelled by the client";
        if (running != nullptr) *running = true;
    }
    link_->Cancel();
    room_.notify_all();
    // The device is ready again when the answer goes out, unless it takes
    // longer than a client should wait for it.
    std::unique_lock lock(mutex_);
    // Compares with this job and not with null, as another client's job may already have become
    // active.
    progress_.wait_for(lock, std::chrono::seconds(5), [&] { return stop_ || active_ != job; });
    return true;
}

std::string Scanner::StatusDocument() {
    std::lock_guard lock(mutex_);
    std::vector<JobSummary> jobs;
    const std::uint32_t now = Now();
    for (const auto& [id, job] : jobs_) {
        JobSummary s;
        s.uri = "/eSCL/ScanJobs/" + id;
        s.uuid = UuidOf(id);
        // Unsigned subtraction stays right when the tick count wraps: created at 4294967000 and
        // now 704 gives 1000 ms, so 1 second.
        s.ageSeconds = static_cast<long>((now - job->created) / 1000);
        s.imagesCompleted = job->pagesScanned;
        // Pages being sent still count, since they may come back.
        s.imagesToTransfer = static_cast<int>(job->ready.size() + job->sending.size());
        s.state = job->state;
        s.reason = job->reason;
        jobs.push_back(std::move(s));
    }
    const ScannerState state = active_    ? ScannerState::kProcessing
                               : stopped_ ? ScannerState::kStopped
                                          : ScannerState::kIdle;
    return StatusXml(state, feeder_, jobs);
}

// Called on the worker thread without mutex_, which it takes itself.
void Scanner::Finish(const std::shared_ptr<Job>& job, JobState state, const std::string& reason,
                     const std::string& outcome) {
    // The device goes back to idle before the job ends: a client that sees
    // the job end, or its DELETE answered, finds the device ready.
    link_->Finish();
    std::lock_guard lock(mutex_);
    job->state = state;
    job->reason = reason;
    // A reason recorded by CancelJob or the reaper is kept over the worker's own.
    if (job->outcome.empty()) job->outcome = outcome;
    active_.reset();
    if (jobs_.count(job->id) != 0) {
        finished_.push_back(job->id);
        // With finishedJobsKept at 2, a third finished job pushes out the oldest, along with pages
        // it still holds.
        while (finished_.size() > options_.finishedJobsKept) {
            if (const auto old = jobs_.find(finished_.front()); old != jobs_.end()) LogOnce(*old->second);
            jobs_.erase(finished_.front());
            finished_.pop_front();
        }
    }
    progress_.notify_all();
}

void Scanner::Work() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || active_; });
            if (stop_) return;
            job = active_;
        }
        // An exception leaving the thread would end the process. Finish also clears active_,
        // without which the loop would take up the same job again.
        try {
            RunJob(job);
        } catch (const std::exception& e) {
            Finish(job, JobState::kAborted, "JobFailed", std::string("failed: ") + e.what());
        } catch (...) {
            Finish(job, JobState::kAborted, "JobFailed", "failed");
        }
        std::lock_guard lock(mutex_);
        // A job whose pages still wait for its client is logged when they are taken.
        if (Over(*job) || jobs_.count(job->id) == 0) LogOnce(*job);
    }
}

void Scanner::RunJob(const std::shared_ptr<Job>& job) {
    {
        std::lock_guard lock(mutex_);
        // A cancel can arrive before the worker picks the job up; the device is then never
        // started.
        if (job->cancel) {
            job->state = JobState::kCanceled;
        } else {
            job->state = JobState::kProcessing;
            job->reason = "JobScanning";
            feeder_ = FeederState::kLoaded;
        }
    }
    // Read without the lock because only this thread changes the state.
    if (job->state == JobState::kCanceled) {
        Finish(job, JobState::kCanceled, "JobCanceledByUser", "cancelled by the client");
        return;
    }
    try {
        link_->Start();
        {
            std::lock_guard lock(mutex_);
            stopped_ = false;
        }
        while (std::optional<ScanPage> page = link_->Next()) {
            const ScanPage fitted = FitPage(*page, job->settings.region, job->settings.resolution);
            Document doc;
            std::string problem;
            // Encoding runs outside mutex_, so status requests and fetches go on meanwhile.
            if (!encoder_(fitted, job->settings, &doc.bytes, &problem)) {
                link_->Cancel();
                Finish(job, JobState::kAborted, "JobFailed", "page could not be written: " + problem);
                return;
            }
            doc.format = job->settings.format;
            doc.width = fitted.width;
            doc.height = fitted.height;
            // Grayscale takes one byte per pixel; otherwise the line length is that of the packed
            // bits.
            doc.bytesPerLine = job->settings.color == ColorMode::kGrayscale8 ? fitted.width
                                                                              : static_cast<int>(fitted.Stride());
            std::unique_lock lock(mutex_);
            // Checked under the same lock as the push, or a page could land in the queue just
            // after CancelJob emptied it.
            if (job->cancel) {
                lock.unlock();
                link_->Cancel();  // the scan stops on the device too
                break;
            }
            job->ready.push_back(std::move(doc));
            ++job->pagesScanned;
            progress_.notify_all();
            // The scan waits while the client has enough pages to take.
            room_.wait(lock, [&] { return stop_ || job->cancel || job->ready.size() < options_.maxQueuedPages; });
            if (job->cancel) {
                lock.unlock();
                link_->Cancel();
                break;
            }
        }
    } catch (const LinkError& e) {
        switch (e.Kind()) {
            case LinkFailure::kFeederEmpty: {
                {
                    std::lock_guard lock(mutex_);
                    // Set before Finish wakes the clients, so a status request made at the job's
                    // end already shows the feeder's state.
                    feeder_ = FeederState::kEmpty;
                }
                Finish(job, JobState::kAborted, "JobFailed", "the feeder is empty");
                return;
            }
            case LinkFailure::kJam: {
                {
                    std::lock_guard lock(mutex_);
                    feeder_ = FeederState::kJam;
                }
                Finish(job, JobState::kAborted, "JobFailed", std::string("paper jam: ") + e.what());
                return;
            }
            case LinkFailure::kCancelled: break;
            case LinkFailure::kDevice:
                {
                    std::lock_guard lock(mutex_);
                    // Stays set until a later job starts the device successfully.
                    stopped_ = true;
                }
                Finish(job, JobState::kAborted, "JobFailed", std::string("device failure: ") + e.what());
                return;
        }
    }
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        cancelled = job->cancel;
    }
    if (cancelled) {
        Finish(job, JobState::kCanceled, "JobCanceledByUser", "cancelled");
    } else {
        Finish(job, JobState::kCompleted, "JobCompletedSuccessfully", "done");
    }
}

// Looks at the jobs at least every 100 ms, and sooner when progress_ is notified.
void Scanner::Reap() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        progress_.wait_for(lock, std::chrono::milliseconds(100));
        if (stop_) break;
        const std::uint32_t now = Now();
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            const std::shared_ptr<Job> job = it->second;
            // A page being sent counts as a sign of life, however long it takes.
            if (now - job->lastSeen <= options_.jobTimeoutMs || !job->sending.empty()) {
                ++it;
                continue;
            }
            if (job == active_) {
                // Cancels only once; the worker then finishes the job, and a later pass erases it
                // if the client stays away.
                if (!job->cancel) {
                    job->cancel = true;
                    job->ready.clear();
                    job->outcome = "cancelled: the client went away";
                    link_->Cancel();
                    room_.notify_all();
                }
                ++it;
                continue;
            }
            // A finished job nobody asks for any more: its pages go.
            LogOnce(*job);
            // The id leaves both containers, so Finish counts only jobs that still exist. The
            // local pointer keeps the job valid past the erase.
            finished_.erase(std::remove(finished_.begin(), finished_.end(), job->id), finished_.end());
            it = jobs_.erase(it);
        }
    }
}

}  // namespace qm::serve
