// The transfer's progress bar on standard error, and the tool's warning
// lines, which must not run into the bar.
#pragma once

#include <cstdio>
#include <string>

namespace qmtool {

struct ProgressState {
    int pagesDone = 0;
    int pagesTotal = 0;   // 0: unknown
    int pageSizeKb = 0;   // the page now arriving, from its page information (0: not yet known)
    int packets = 0;      // image data packets of that page so far
};

// The host learns a page's coded size (in KB) and the numbers of its packets,
// not their sizes: the share of a page that has arrived is estimated at 4 KB
// a packet, the emulated scanner's packet size.
inline constexpr int kPacketKb = 4;

// One line of at most `columns` characters, e.g.
// "page 2/3 [##########..........]  52%  34/65 KB".
std::string ProgressLine(const ProgressState& state, int columns);

class Progress {
public:
    // Shown only when `enabled` (not --quiet and standard error is a terminal).
    Progress(bool enabled, std::FILE* to = stderr);
    ~Progress();

    void SetTotal(int pages);
    void PageStarts(int sizeKb);
    void Packet(int sequence);
    void PageDone();
    // A line on the same stream: the bar is cleared first and drawn again after.
    void Message(const std::string& line);
    void Clear();

private:
    void Draw();

    bool enabled_;
    std::FILE* to_;
    bool shown_ = false;
    std::string drawn_;  // the line on screen
    ProgressState state_;
};

}  // namespace qmtool
