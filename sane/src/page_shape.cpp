/*
 * Maps a scan area in mm to a pixel window inside the page, then cuts that window out of one
 * packed row at a time. WindowFor fixes the window, RowBytesFor the size of the output row, and
 * ShapeRow fills it.
 */
#include "page_shape.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qm::sane {

namespace {

constexpr double kMmPerInch = 25.4;

// Rounds to the nearest pixel: 215.9 mm at 200 dpi is 1700.
int ToPixels(double mm, int dpi) { return static_cast<int>(std::lround(mm * dpi / kMmPerInch)); }

bool Black(const std::uint8_t* row, int x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

}  // namespace

PixelWindow WindowFor(const AreaMm& area, int dpi, int width, int height) {
    PixelWindow w;
    if (width <= 0 || height <= 0) return w;
    // Stopping at width - 1 leaves room for one pixel, and keeps left + 1 <= width, which the
    // clamp for `right` needs.
    w.left = std::clamp(ToPixels(area.left, dpi), 0, width - 1);
    w.top = std::clamp(ToPixels(area.top, dpi), 0, height - 1);
    w.right = area.rightToEdge ? width : std::clamp(ToPixels(area.right, dpi), w.left + 1, width);
    w.bottom = area.bottomToEdge ? height : std::clamp(ToPixels(area.bottom, dpi), w.top + 1, height);
    return w;
}

std::size_t RowBytesFor(Depth depth, int width) {
    const auto w = static_cast<std::size_t>(std::max(width, 0));
    return depth == Depth::kGray ? w : (w + 7) / 8;
}

void ShapeRow(const std::uint8_t* row, const PixelWindow& window, Depth depth, std::uint8_t* out) {
    const int width = window.Width();
    if (depth == Depth::kGray) {
        for (int x = 0; x < width; ++x) out[x] = Black(row, window.left + x) ? 0 : 255;
        return;
    }
    if (window.left % 8 == 0) {
        std::memcpy(out, row + window.left / 8, RowBytesFor(depth, width));
    } else {
        const int shift = window.left % 8;
        const std::size_t bytes = RowBytesFor(depth, width);
        const std::size_t first = static_cast<std::size_t>(window.left) / 8;
        // The source's last byte that holds a pixel of the window.
        const std::size_t last = (static_cast<std::size_t>(window.right) + 7) / 8 - 1;
        // Each output byte joins the low bits of one source byte to the high bits of the next. For
        // columns [3, 16) the shift is 3 and `last` is 1, so the second byte takes zeros instead
        // of reading row[2].
        for (std::size_t i = 0; i < bytes; ++i) {
            const std::size_t at = first + i;
            const unsigned high = row[at];
            const unsigned low = at + 1 <= last ? row[at + 1] : 0u;
            out[i] = static_cast<std::uint8_t>((high << shift | low >> (8 - shift)) & 0xFF);
        }
    }
    // Clears the padding: a width of 13 leaves a tail of 5 and the mask 0xF8.
    if (const int tail = width % 8; tail != 0) out[RowBytesFor(depth, width) - 1] &= static_cast<std::uint8_t>(0xFF << (8 - tail));
}

}  // namespace qm::sane
