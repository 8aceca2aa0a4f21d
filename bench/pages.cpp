/*
 * Draws the test pages from fixed formulas with no random input, so the pixels to be coded do not
 * change between runs. The text page comes from the sample document, the line art is built from
 * the line and circle helpers, and the halftone is computed pixel by pixel with an ordered dither.
 * They give the decoders very different run lengths, from long white stretches to rapid colour
 * changes.
 */
#include "pages.h"

#include <cmath>
#include <cstdlib>

#include "emulator/sample_document.h"

namespace qmbench {

using qm::emulator::Bitmap;

namespace {

// A line of the given thickness from (x0, y0) to (x1, y1).
void DrawLine(Bitmap& page, int x0, int y0, int x1, int y1, int thickness) {
    // Bresenham's method: dy is kept negative so that one error term serves both axes. From (0, 0)
    // to (3, 1) err starts at 2 and the points are (0, 0), (1, 0), (2, 1), (3, 1).
    const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
        page.FillRect(x0 - thickness / 2, y0 - thickness / 2, thickness, thickness);
        // Testing after the drawing includes the end point, and a line of no length still leaves
        // one square.
        if (x0 == x1 && y0 == y1) break;
        // Both tests need the value from before either update; when both pass, the step is
        // diagonal.
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

// Tests each pixel of the bounding box by its distance from the centre: radius 30 and thickness 1
// set those from 29.5 to 30.5.
void DrawCircle(Bitmap& page, int cx, int cy, int r, int thickness) {
    for (int y = -r - thickness; y <= r + thickness; ++y) {
        for (int x = -r - thickness; x <= r + thickness; ++x) {
            const double d = std::sqrt(static_cast<double>(x * x + y * y));
            if (d >= r - thickness / 2.0 && d <= r + thickness / 2.0) page.Set(cx + x, cy + y);
        }
    }
}

}  // namespace

Bitmap MakeTextPage() {
    Bitmap page = qm::emulator::MakeSamplePage(1);  // the invoice
    // Other code passes kPageWidth and kPageHeight as this page's size, so a mismatch must stop
    // the run.
    if (page.Width() != kPageWidth || page.Height() != kPageHeight) std::abort();
    return page;
}

Bitmap MakeLineArtPage() {
    Bitmap page(kPageWidth, kPageHeight);
    qm::emulator::DrawFrame(page, 40, 40, kPageWidth - 80, kPageHeight - 80, 4);
    // A light grid.
    for (int x = 100; x < kPageWidth - 60; x += 80) DrawLine(page, x, 60, x, kPageHeight - 60, 1);
    for (int y = 100; y < kPageHeight - 60; y += 80) DrawLine(page, 60, y, kPageWidth - 60, y, 1);
    // Parts: circles and slanted strokes of varying thickness.
    for (int i = 0; i < 24; ++i) {
        // The remainder scatters the centres yet keeps them 200 pixels from the edges, enough for
        // the largest radius of 179. For i = 5, 1655 % 1328 = 327 gives cx = 527.
        const int cx = 200 + (i * 331) % (kPageWidth - 400);
        const int cy = 200 + (i * 587) % (kPageHeight - 400);
        DrawCircle(page, cx, cy, 30 + (i * 37) % 150, 1 + i % 4);
    }
    for (int i = 0; i < 40; ++i) {
        const int x0 = 80 + (i * 211) % (kPageWidth - 160);
        const int y0 = 80 + (i * 389) % (kPageHeight - 160);
        const int x1 = 80 + (i * 137 + 500) % (kPageWidth - 160);
        const int y1 = 80 + (i * 293 + 700) % (kPageHeight - 160);
        DrawLine(page, x0, y0, x1, y1, 1 + i % 3);
    }
    // A title block.
    page.FillRect(kPageWidth - 640, kPageHeight - 260, 600, 4);
    qm::emulator::DrawText(page, kPageWidth - 620, kPageHeight - 230, "BRACKET ASSY  REV C", 3);
    qm::emulator::DrawText(page, kPageWidth - 620, kPageHeight - 170, "SCALE 1:2  SHEET 1/1", 3);
    return page;
}

// The matrix holds each threshold from 0 to 63 once, so darkness 0.5 (32 of 64) blackens the 32
// cells below 32 in a block.
Bitmap MakeHalftonePage() {
    static const int kBayer[8][8] = {
        {0, 32, 8, 40, 2, 34, 10, 42},   {48, 16, 56, 24, 50, 18, 58, 26},
        {12, 44, 4, 36, 14, 46, 6, 38},  {60, 28, 52, 20, 62, 30, 54, 22},
        {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
        {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
    };
    Bitmap page(kPageWidth, kPageHeight);
    for (int y = 0; y < kPageHeight; ++y) {
        for (int x = 0; x < kPageWidth; ++x) {
            // Smooth shapes: a lit sphere on a graded background with ripples.
            const double u = x / static_cast<double>(kPageWidth), v = y / static_cast<double>(kPageHeight);
            double grey = 0.25 + 0.5 * v + 0.12 * std::sin(9.0 * u + 4.0 * v);
            // 1.27 is about 2200 / 1728, which makes the sphere round in pixels.
            const double dx = u - 0.5, dy = (v - 0.45) * 1.27;
            const double r2 = dx * dx + dy * dy;
            if (r2 < 0.09) grey = 0.15 + 0.8 * std::sqrt(r2 / 0.09) * (0.6 + 0.4 * std::cos(7.0 * dx));
            // The present constants already stay between 0 and 1; the clamp matters if they are
            // changed.
            grey = grey < 0 ? 0 : grey > 1 ? 1 : grey;
            // grey is the darkness: the share of black pixels.
            if (grey * 64.0 > kBayer[y % 8][x % 8] + 0.5) page.Set(x, y);
        }
    }
    return page;
}

}  // namespace qmbench
