// The eSCL documents the server reads and writes: the scan settings a client
// posts (parsed with libxml2, entities, DTDs and the network off, a document
// type declaration refused), and the capabilities, status and image
// information it answers with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::serve {

enum class ColorMode { kBlackAndWhite1, kGrayscale8 };
enum class DocumentFormat { kPdf, kJpeg, kPng };

const char* ColorModeName(ColorMode mode);
const char* FormatMime(DocumentFormat format);

// A region in 1/300 inch, as clients send it.
struct Region {
    long x = 0;
    long y = 0;
    long width = 0;   // 0: the whole page
    long height = 0;
};

struct ScanSettings {
    ColorMode color = ColorMode::kBlackAndWhite1;
    DocumentFormat format = DocumentFormat::kPdf;
    int resolution = 300;  // dots per inch, the same across and down
    Region region;
    std::string Describe() const;
};

// What the device offers, for the capabilities and for checking settings.
struct DeviceDescription {
    std::string makeAndModel;
    std::string serial;
    std::string uuid;             // "xxxxxxxx-xxxx-..." stable per device
    std::vector<int> resolutions;  // dots per inch, ascending
    long maxWidth = 3648;         // 1/300 inch
    long maxHeight = 5100;
};

// Why a posted document is refused, and the HTTP status it gets.
struct SettingsProblem {
    int httpStatus = 0;  // 0: none
    std::string text;
};

// Parses a posted ScanSettings document. JPEG has no 1-bit form: a
// BlackAndWhite1 page asked for as image/jpeg comes as a grey JPEG holding
// only black and white. Unknown elements are ignored;
// unknown or unsupported values of the elements read are refused (409),
// malformed documents and any document type declaration too (400).
SettingsProblem ParseScanSettings(std::string_view body, const DeviceDescription& device, ScanSettings* out);

// Text with &, <, >, " and ' escaped and control characters dropped.
std::string XmlEscape(std::string_view text);

std::string CapabilitiesXml(const DeviceDescription& device);

enum class ScannerState { kIdle, kProcessing, kStopped };
enum class FeederState { kLoaded, kEmpty, kJam };
enum class JobState { kPending, kProcessing, kCompleted, kCanceled, kAborted };
const char* JobStateName(JobState state);

struct JobSummary {
    std::string uri;     // /eSCL/ScanJobs/<id>
    std::string uuid;
    long ageSeconds = 0;
    int imagesCompleted = 0;
    int imagesToTransfer = 0;
    JobState state = JobState::kPending;
    std::string reason;  // JobScanning, JobCompletedSuccessfully, ...
};

std::string StatusXml(ScannerState scanner, FeederState feeder, const std::vector<JobSummary>& jobs);

struct ImageInfo {
    std::string jobUri;
    std::string jobUuid;
    int width = 0;
    int height = 0;
    int bytesPerLine = 0;
};
std::string ImageInfoXml(const ImageInfo& info);

}  // namespace qm::serve
