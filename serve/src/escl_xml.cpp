/*
 * Turns a client's eSCL scan request into ScanSettings and writes the XML replies for
 * capabilities, status and image details. Parsing walks a libxml2 tree, checks the values it knows
 * against the DeviceDescription and answers with a SettingsProblem, whose httpStatus is 0 on
 * success, 400 for a bad document and 409 for a value that cannot be served. Writing is plain
 * string building: Head opens the root, Element adds escaped leaves, and the caller closes the
 * root.
 */
#include "serve/escl_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace qm::serve {

namespace {

constexpr const char* kScanNs = "http://schemas.hp.com/imaging/escl/2011/05/03";
constexpr const char* kPwgNs = "http://www.pwg.org/schemas/2010/12/sm";

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Lets indented XML text compare equal to the plain value: "  300" with a line break after it
// becomes "300". Text made only of blanks is emptied by the first loop.
std::string Trimmed(std::string text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(text[start])) ++start;
    return text.substr(start);
}

// libxml2 returns an allocated buffer that has to be copied and then released with xmlFree; null
// reads as an empty string.
std::string NodeText(xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    if (content == nullptr) return {};
    std::string text(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return Trimmed(std::move(text));
}

// Compares the local name alone: libxml2 keeps a declared prefix out of node->name, so Width
// matches whatever its namespace. The type test comes first because text and comment nodes carry
// names too.
bool Named(xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The whole text must be one decimal number from low to high. from_chars stops at the first
// foreign character, so "300dpi" leaves ptr short of end and fails; an overflowing number sets ec.
// *out is written only on success.
bool ParseCount(const std::string& text, long low, long high, long* out) {
    long value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty() || value < low || value > high) return false;
    *out = value;
    return true;
}

SettingsProblem Conflict(std::string text) { return {409, std::move(text)}; }

// A value shown in a message: bounded and without control characters.
std::string Shown(const std::string& value) {
    // Cutting to 40 bytes before escaping keeps an escape sequence from being split. Forty quotes
    // grow to 240 characters, so with the dots and the outer quotes the result is at most 245.
    std::string shown = XmlEscape(value.substr(0, 40));
    if (value.size() > 40) shown += "...";
    return "\"" + shown + "\"";
}

// Takes the children in any order: unknown elements are passed over, a repeated one overwrites the
// earlier value and a missing one leaves its field as it was. After a failure out may be half
// filled; ParseScanSettings then discards it with its local settings.
SettingsProblem ReadRegion(xmlNode* region, const DeviceDescription& device, Region* out) {
    for (xmlNode* n = region->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        const std::string value = NodeText(n);
        long number = 0;
        if (Named(n, "ContentRegionUnits")) {
            if (value != "escl:ThreeHundredthsOfInches" && value != "ThreeHundredthsOfInches")
                return Conflict("unsupported region units " + Shown(value));
            continue;
        }
        // Picks the member this element fills, so that one range check and one assignment serve
        // all four. The pointer then also tells which limit applies, maxWidth or maxHeight.
        long* field = Named(n, "XOffset") ? &out->x
                      : Named(n, "YOffset") ? &out->y
                      : Named(n, "Width")   ? &out->width
                      : Named(n, "Height")  ? &out->height
                                            : nullptr;
        if (field == nullptr) continue;
        const long limit = (field == &out->x || field == &out->width) ? device.maxWidth : device.maxHeight;
        if (!ParseCount(value, 0, limit, &number))
            return Conflict(std::string("region ") + reinterpret_cast<const char*>(n->name) + " " + Shown(value) +
                            " out of range");
        *field = number;
    }
    // Offset and size can each pass their own limit and still overrun together: with a maxWidth of
    // 2550, an XOffset of 100 and a Width of 2500 add up to 2600 and fail here. The test follows
    // the loop because both values must be known.
    if (out->x + out->width > device.maxWidth || out->y + out->height > device.maxHeight)
        return Conflict("region outside the scan area");
    return {};
}

}  // namespace

const char* ColorModeName(ColorMode mode) {
    return mode == ColorMode::kGrayscale8 ? "Grayscale8" : "BlackAndWhite1";
}

const char* FormatMime(DocumentFormat format) {
    switch (format) {
        case DocumentFormat::kPdf: return "application/pdf";
        case DocumentFormat::kJpeg: return "image/jpeg";
        case DocumentFormat::kPng: return "image/png";
    }
    return "application/octet-stream";
}

std::string ScanSettings::Describe() const {
    std::string text = std::string(ColorModeName(color)) + " " + std::to_string(resolution) + " dpi " +
                       FormatMime(format);
    if (region.width > 0 || region.height > 0) {
        text += " region " + std::to_string(region.width) + "x" + std::to_string(region.height) + "+" +
                std::to_string(region.x) + "+" + std::to_string(region.y);
    }
    return text;
}

// Checks from the outside in: well-formed, no document type, right root, then one pass over the
// root's children. Elements it does not know are ignored, so a client may send more than is used
// here. *out is assigned after the last check, and a refused request leaves it untouched.
SettingsProblem ParseScanSettings(std::string_view body, const DeviceDescription& device, ScanSettings* out) {
    if (body.empty()) return {400, "empty scan settings"};
    // Entities stay unexpanded, no DTD is loaded and nothing is fetched; a
    // document that declares a type is refused outright below.
    constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadMemory(body.data(), static_cast<int>(body.size()), "ScanSettings", nullptr, kOptions));
    if (!doc) return {400, "the scan settings are not well-formed XML"};
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) return {400, "a document type declaration is refused"};
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !Named(root, "ScanSettings")) return {400, "the document is no ScanSettings"};

    ScanSettings settings;
    bool formatGiven = false;
    // Zero stands for a resolution that was not given; ParseCount below accepts nothing under 1.
    long xRes = 0;
    long yRes = 0;
    for (xmlNode* n = root->children; n != nullptr; n = n->next) {
        if (n->type == XML_ENTITY_REF_NODE) return {400, "entity references are refused"};
        if (n->type != XML_ELEMENT_NODE) continue;
        if (Named(n, "ScanRegions")) {
            int regions = 0;
            for (xmlNode* r = n->children; r != nullptr; r = r->next) {
                // Whitespace between elements appears as text nodes, which Named turns away. A
                // second region is refused before it is read.
                if (!Named(r, "ScanRegion")) continue;
                if (++regions > 1) return Conflict("more than one scan region");
                if (SettingsProblem p = ReadRegion(r, device, &settings.region); p.httpStatus != 0) return p;
            }
            continue;
        }
        const std::string value = NodeText(n);
        if (Named(n, "InputSource")) {
            if (value != "Feeder") return Conflict("unsupported input source " + Shown(value) + " (only Feeder)");
        } else if (Named(n, "ColorMode")) {
            if (value == "BlackAndWhite1") {
                settings.color = ColorMode::kBlackAndWhite1;
            } else if (value == "Grayscale8") {
                settings.color = ColorMode::kGrayscale8;
            } else {
                return Conflict("unsupported color mode " + Shown(value));
            }
        } else if (Named(n, "DocumentFormat") || Named(n, "DocumentFormatExt")) {
            // DocumentFormatExt, where given, is the one that counts.
            if (formatGiven && Named(n, "DocumentFormat")) continue;
            if (value == "application/pdf") {
                settings.format = DocumentFormat::kPdf;
            } else if (value == "image/jpeg") {
                settings.format = DocumentFormat::kJpeg;
            } else if (value == "image/png") {
                settings.format = DocumentFormat::kPng;
            } else {
                return Conflict("unsupported document format " + Shown(value));
            }
            // Only DocumentFormatExt sets the flag. A DocumentFormat before it is overwritten and
            // one after it is skipped at the top of this branch, so the Ext value wins in either
            // order.
            formatGiven = formatGiven || Named(n, "DocumentFormatExt");
        } else if (Named(n, "XResolution") || Named(n, "YResolution")) {
            long dpi = 0;
            // The upper bound keeps dpi small enough for the later cast to int. The device's list
            // then decides: 301 is refused if it holds only 300 and 600.
            if (!ParseCount(value, 1, 100000, &dpi) ||
                std::find(device.resolutions.begin(), device.resolutions.end(), dpi) == device.resolutions.end())
                return Conflict("unsupported resolution " + Shown(value));
            (Named(n, "XResolution") ? xRes : yRes) = dpi;
        } else if (Named(n, "Duplex")) {
            if (value != "false" && value != "0") return Conflict("duplex is not supported");
        }
    }
    // The settings hold one resolution for both directions, so two given values must agree. A
    // single one counts for both, and with none the device's first listed resolution is used.
    if (xRes != 0 && yRes != 0 && xRes != yRes) return Conflict("different resolutions across and down");
    if (xRes != 0 || yRes != 0) settings.resolution = static_cast<int>(xRes != 0 ? xRes : yRes);
    else if (!device.resolutions.empty()) settings.resolution = device.resolutions.front();
    *out = settings;
    return {};
}

// Each input byte is handled once, so the ampersand of an escape is not escaped again. Control
// characters are dropped, tab and newline included, which also keeps a quoted value on one log
// line.
std::string XmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be
                // negative, fall below 0x20 and vanish.
                if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
                break;
        }
    }
    return out;
}

namespace {

std::string Head(const char* root) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scan:") + root + " xmlns:scan=\"" + kScanNs +
           "\" xmlns:pwg=\"" + kPwgNs + "\">\n";
}

// Only value is escaped. Nested elements have to be concatenated around this call, since markup
// passed as value would come out as text.
std::string Element(const char* name, const std::string& value) {
    return std::string("<") + name + ">" + XmlEscape(value) + "</" + name + ">";
}

}  // namespace

// The single region, two color modes, three formats and equal resolutions per axis mirror the
// branches of ParseScanSettings. Change both together: a mode added here alone would be offered to
// clients and then answered with 409.
std::string CapabilitiesXml(const DeviceDescription& device) {
    std::string xml = Head("ScannerCapabilities");
    xml += Element("pwg:Version", "2.63") + "\n";
    xml += Element("pwg:MakeAndModel", device.makeAndModel) + "\n";
    if (!device.serial.empty()) xml += Element("pwg:SerialNumber", device.serial) + "\n";
    xml += Element("scan:UUID", device.uuid) + "\n";
    xml += "<scan:Adf><scan:AdfSimplexInputCaps>\n";
    xml += Element("scan:MinWidth", "16") + Element("scan:MaxWidth", std::to_string(device.maxWidth)) +
           Element("scan:MinHeight", "16") + Element("scan:MaxHeight", std::to_string(device.maxHeight)) + "\n";
    xml += Element("scan:MaxScanRegions", "1") + "\n";
    xml += "<scan:SettingProfiles><scan:SettingProfile>\n<scan:ColorModes>";
    xml += Element("scan:ColorMode", "BlackAndWhite1") + Element("scan:ColorMode", "Grayscale8");
    xml += "</scan:ColorModes>\n<scan:DocumentFormats>";
    for (const char* mime : {"application/pdf", "image/jpeg", "image/png"})
        xml += Element("pwg:DocumentFormat", mime) + Element("scan:DocumentFormatExt", mime);
    xml += "</scan:DocumentFormats>\n<scan:SupportedResolutions><scan:DiscreteResolutions>";
    for (const int dpi : device.resolutions) {
        xml += "<scan:DiscreteResolution>" + Element("scan:XResolution", std::to_string(dpi)) +
               Element("scan:YResolution", std::to_string(dpi)) + "</scan:DiscreteResolution>";
    }
    xml += "</scan:DiscreteResolutions></scan:SupportedResolutions>\n";
    xml += "</scan:SettingProfile></scan:SettingProfiles>\n";
    xml += "<scan:SupportedIntents>" + Element("scan:Intent", "Document") + Element("scan:Intent", "TextAndGraphic") +
           "</scan:SupportedIntents>\n";
    // The last entry is the maximum only while device.resolutions is in ascending order. An empty
    // list gives 0, as back() must not be called on it.
    const std::string maxDpi = std::to_string(device.resolutions.empty() ? 0 : device.resolutions.back());
    xml += Element("scan:MaxOpticalXResolution", maxDpi) + Element("scan:MaxOpticalYResolution", maxDpi) + "\n";
    xml += "</scan:AdfSimplexInputCaps>\n";
    xml += "<scan:AdfOptions>" + Element("scan:AdfOption", "DetectPaperLoaded") + "</scan:AdfOptions>\n";
    xml += "</scan:Adf>\n</scan:ScannerCapabilities>\n";
    return xml;
}

const char* JobStateName(JobState state) {
    switch (state) {
        case JobState::kPending: return "Pending";
        case JobState::kProcessing: return "Processing";
        case JobState::kCompleted: return "Completed";
        case JobState::kCanceled: return "Canceled";
        case JobState::kAborted: return "Aborted";
    }
    return "Aborted";
}

std::string StatusXml(ScannerState scanner, FeederState feeder, const std::vector<JobSummary>& jobs) {
    std::string xml = Head("ScannerStatus");
    xml += Element("pwg:Version", "2.63") + "\n";
    // The last branch takes whatever is neither idle nor processing, so a new ScannerState would
    // show as Stopped. The feeder below works alike, with ScannerAdfJam as the remainder.
    xml += Element("pwg:State", scanner == ScannerState::kIdle         ? "Idle"
                                : scanner == ScannerState::kProcessing ? "Processing"
                                                                       : "Stopped") +
           "\n";
    xml += Element("scan:AdfState", feeder == FeederState::kLoaded  ? "ScannerAdfLoaded"
                                    : feeder == FeederState::kEmpty ? "ScannerAdfEmpty"
                                                                    : "ScannerAdfJam") +
           "\n";
    if (!jobs.empty()) {
        xml += "<scan:Jobs>\n";
        for (const JobSummary& job : jobs) {
            xml += "<scan:JobInfo>" + Element("pwg:JobUri", job.uri) + Element("pwg:JobUuid", job.uuid) +
                   Element("scan:Age", std::to_string(job.ageSeconds)) +
                   Element("pwg:ImagesCompleted", std::to_string(job.imagesCompleted)) +
                   Element("pwg:ImagesToTransfer", std::to_string(job.imagesToTransfer)) +
                   Element("pwg:JobState", JobStateName(job.state)) + "<pwg:JobStateReasons>" +
                   Element("pwg:JobStateReason", job.reason) + "</pwg:JobStateReasons></scan:JobInfo>\n";
        }
        xml += "</scan:Jobs>\n";
    }
    xml += "</scan:ScannerStatus>\n";
    return xml;
}

std::string ImageInfoXml(const ImageInfo& info) {
    std::string xml = Head("ScanImageInfo");
    xml += Element("pwg:JobUri", info.jobUri) + Element("pwg:JobUuid", info.jobUuid) + "\n";
    xml += Element("scan:ActualWidth", std::to_string(info.width)) +
           Element("scan:ActualHeight", std::to_string(info.height)) +
           Element("scan:ActualBytesPerLine", std::to_string(info.bytesPerLine)) + "\n";
    xml += "</scan:ScanImageInfo>\n";
    return xml;
}

}  // namespace qm::serve
