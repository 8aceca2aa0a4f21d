/*
 * Draws a one-line transfer display that is rewritten in place. Page and packet events update a
 * shared state and redraw from it, and the text last drawn is remembered so that Clear and Message
 * know whether a bar must be wiped first.
 */
#include "progress.h"

#include <algorithm>

namespace qmtool {

std::string ProgressLine(const ProgressState& state, int columns) {
    std::string line = "page " + std::to_string(state.pagesDone + 1);
    if (state.pagesTotal > 0) line += "/" + std::to_string(state.pagesTotal);
    int percent = 0;
    if (state.pageSizeKb > 0) {
        // Packets are an estimate and can exceed the page size, hence the caps. Nine packets of a
        // 65 KB page give 36 * 100 / 65 = 55%, which fills 16 of 30 bar cells.
        percent = std::min(100, state.packets * kPacketKb * 100 / state.pageSizeKb);
    }
    const std::string tail = "  " + std::to_string(percent) + "%  " +
                             std::to_string(std::min(state.packets * kPacketKb, state.pageSizeKb)) + "/" +
                             std::to_string(state.pageSizeKb) + " KB";
    // The 3 covers the space and the two brackets; with fewer than 5 cells left the bar is
    // omitted.
    const int barWidth = std::min(30, columns - static_cast<int>(line.size() + tail.size()) - 3);
    if (barWidth >= 5) {
        const int filled = barWidth * percent / 100;
        line += " [" + std::string(static_cast<std::size_t>(filled), '#') +
                std::string(static_cast<std::size_t>(barWidth - filled), '.') + "]";
    }
    line += tail;
    if (static_cast<int>(line.size()) > columns) line.resize(static_cast<std::size_t>(std::max(columns, 0)));
    return line;
}

Progress::Progress(bool enabled, std::FILE* to) : enabled_(enabled), to_(to) {}

Progress::~Progress() { Clear(); }

void Progress::SetTotal(int pages) { state_.pagesTotal = pages; }

void Progress::PageStarts(int sizeKb) {
    state_.pageSizeKb = sizeKb;
    state_.packets = 0;
    Draw();
}

void Progress::Packet(int sequence) {
    // The number replaces the count, so a repeated packet is not counted twice.
    state_.packets = sequence;
    Draw();
}

void Progress::PageDone() {
    ++state_.pagesDone;
    state_.pageSizeKb = 0;
    state_.packets = 0;
    Clear();
}

void Progress::Message(const std::string& line) {
    // Saved first because Clear resets the flag.
    const bool wasShown = shown_;
    Clear();
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
    if (wasShown) Draw();
}

void Progress::Clear() {
    if (!shown_) return;
    // Returns to the first column and erases to the end of the line.
    std::fputs("\r\x1b[K", to_);
    std::fflush(to_);
    shown_ = false;
}

void Progress::Draw() {
    if (!enabled_) return;
    std::string line = ProgressLine(state_, 79);
    // Skips output when the text on screen would not change.
    if (shown_ && line == drawn_) return;
    std::fprintf(to_, "\r%s\x1b[K", line.c_str());
    std::fflush(to_);
    drawn_ = std::move(line);
    shown_ = true;
}

}  // namespace qmtool
