// The part of a page the frontend asked for (its scan area in mm) and the
// form it wants it in (one bit per pixel or eight), cut and converted one
// row at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::sane {

// A rectangle of the page in pixels: columns [left, right), rows [top, bottom).
struct PixelWindow {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

// The scan area in mm, as the geometry options hold it. A bottom-right
// corner at its option's maximum means "to the page's edge", so the default
// area is the whole page, however long.
struct AreaMm {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
    bool rightToEdge = true;
    bool bottomToEdge = true;
};

// The pixels of a `width` x `height` page at `dpi` that `area` covers,
// clipped to the page; at least one pixel each way when the area is empty
// or lies outside (a frontend's preview selection may be a line).
PixelWindow WindowFor(const AreaMm& area, int dpi, int width, int height);

enum class Depth { kLineart, kGray };

// Bytes of one delivered row `width` pixels wide.
std::size_t RowBytesFor(Depth depth, int width);

// Cuts `window`'s columns out of a page row (1 bit per pixel, leftmost in
// the most significant bit, 1 black) into `out`: Lineart the same bit sense
// (padding bits 0), Gray one byte per pixel, 0 black and 255 white.
void ShapeRow(const std::uint8_t* row, const PixelWindow& window, Depth depth, std::uint8_t* out);

}  // namespace qm::sane
