/*
 * Turns configuration text into a Config, tests whether a device ID belongs to the family, and
 * lists the directories to search. ParseConfig takes the input line by line, cuts comments, picks
 * a branch by the first word and gives the rest of an `emulated` line to ReadEmulated. A line
 * changes the Config only once all of it has proved usable; otherwise it yields one message and
 * reading goes on.
 */
#include "config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

namespace qm::sane {

namespace {

// Accepts a decimal number only if it fills the whole text and lies in [low, high]. For "3x"
// from_chars stops at the x, so `end` is not the end of the text and the result is false. `*out`
// is written on success alone.
bool Number(const std::string& text, long low, long high, long* out) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return false;
    *out = value;
    return true;
}

// 0 means "no such coding", which ReadEmulated relies on to refuse the word. The match is
// case-sensitive, so "MMR" gives 0.
int CodingNumber(const std::string& text) {
    if (text == "mh") return 1;
    if (text == "mr") return 2;
    if (text == "mmr") return 3;
    return 0;
}

// The words of an `emulated` line after the keyword; false with `problem`.
bool ReadEmulated(std::istringstream& words, EmulatedConfig* out, std::string* problem) {
    std::string word;
    while (words >> word) {
        // A word with '=' is an option, any other a page. The first '=' splits it, so "faults=a=b"
        // has the value "a=b".
        const auto equals = word.find('=');
        if (equals == std::string::npos) {
            out->pages.push_back(word);
            continue;
        }
        const std::string key = word.substr(0, equals);
        const std::string value = word.substr(equals + 1);
        long number = 0;
        if (key == "coding" && CodingNumber(value) != 0) {
            out->coding = CodingNumber(value);
        } else if (key == "resolution" && Number(value, 0, 3, &number)) {
            out->resolution = static_cast<int>(number);
        } else if (key == "faults" && !value.empty()) {
            out->faults = value;
        } else if (key == "time-scale" && Number(value, 1, 1000, &number)) {
            out->timeScale = static_cast<unsigned>(number);
        } else {
            *problem = "cannot use '" + word + "'";
            return false;
        }
    }
    return true;
}

}  // namespace

Config ParseConfig(std::istream& in, std::vector<std::string>* problems) {
    Config config;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // A '#' starts a comment anywhere in the line, even inside a path.
        if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string keyword;
        // Blank and comment-only lines end here, but they have been counted, so the numbers in
        // messages match the file.
        if (!(words >> keyword)) continue;
        std::string problem;
        if (keyword == "device") {
            std::string path;
            std::string extra;
            // A successful extraction never gives an empty word, so front() has a character to
            // look at.
            if (!(words >> path) || path.front() != '/') {
                problem = "'device' needs an absolute path";
            } else if (words >> extra) {
                problem = "'device' takes one path";
            } else {
                config.devices.push_back(path);
            }
        } else if (keyword == "printer") {
            std::string queue;
            std::string extra;
            if (!(words >> queue)) {
                problem = "'printer' needs a queue name";
            } else if (words >> extra) {
                problem = "'printer' takes one queue name";
            } else {
                // A later `printer` line replaces an earlier one, whereas `device` lines add up.
                config.printer = queue;
            }
        } else if (keyword == "trace") {
            std::string dir;
            std::string extra;
            if (!(words >> dir) || dir.front() != '/') {
                problem = "'trace' needs an absolute path";
            } else if (words >> extra) {
                problem = "'trace' takes one path";
            } else {
                config.traceDirectory = dir;
            }
        } else if (keyword == "emulated") {
            EmulatedConfig emulated;
            // ReadEmulated fills a fresh object, so a refused line leaves an earlier `emulated`
            // line in force, and a good one replaces it whole instead of merging with it.
            if (ReadEmulated(words, &emulated, &problem)) config.emulated = std::move(emulated);
        } else {
            problem = "unknown keyword '" + keyword + "'";
        }
        if (!problem.empty() && problems != nullptr)
            problems->push_back("line " + std::to_string(number) + ": " + problem);
    }
    return config;
}

namespace {

std::string Lower(std::string text) {
    // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool OfThisFamily(const std::string& manufacturer, const std::string& commandSet) {
    // The maker must match as a whole, but one matching item of the command set is enough: " pjl
    // ,PCL" passes, "PJLX" does not.
    if (Lower(Trimmed(manufacturer)) != Lower(kFamilyManufacturer)) return false;
    std::istringstream items(commandSet);
    std::string item;
    while (std::getline(items, item, ','))
        if (Lower(Trimmed(item)) == Lower(kFamilyCommandSet)) return true;
    return false;
}

std::vector<std::string> ConfigDirectories(const char* saneConfigDir, const std::string& defaultDir) {
    std::vector<std::string> dirs;
    if (saneConfigDir == nullptr || saneConfigDir[0] == '\0') return {defaultDir};
    std::string list = saneConfigDir;
    // getline gives no empty last piece after a trailing ':', so it has to be noticed beforehand.
    // "/a::/b:" gives /a, /b and the default; the empty piece in the middle is dropped.
    const bool appendDefault = list.back() == ':';
    std::istringstream in(list);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        if (!dir.empty()) dirs.push_back(dir);
    }
    if (appendDefault) dirs.push_back(defaultDir);
    return dirs;
}

}  // namespace qm::sane
