// The scan area cut out of a page and its rows in Lineart and Gray.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "page_shape.h"

namespace {

using qm::sane::AreaMm;
using qm::sane::Depth;
using qm::sane::PixelWindow;
using qm::sane::ShapeRow;
using qm::sane::WindowFor;

// Pixels run from the highest bit down: x = 10 is in byte 1, shifted right by 5.
bool Bit(const std::vector<std::uint8_t>& row, int x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

TEST(PageShapeTest, EveryWindowOfARowKeepsItsPixelsInBothDepths) {
    constexpr int kWidth = 203;
    std::mt19937 random(7);
    std::vector<std::uint8_t> row((kWidth + 7) / 8);
    for (auto& b : row) b = static_cast<std::uint8_t>(random());
    row.back() &= 0xF8;  // the page's padding bits are 0
    // Left edges 0 to 19 cover each of the eight bit offsets at least twice, so both aligned and
    // shifted copies are tried.
    for (int left = 0; left < 20; ++left) {
        // Widths of 1, 7, 8 and 9 pixels lie around the edge of a byte; the fixed right edges add
        // long rows and the row's very end.
        for (int right : {left + 1, left + 7, left + 8, left + 9, 150, kWidth - 1, kWidth}) {
            const PixelWindow window{left, 0, right, 1};
            // One byte more than the row needs, filled with 0xAA: it must still hold that value
            // afterwards, which shows that ShapeRow stops at the row's end.
            std::vector<std::uint8_t> lineart(qm::sane::RowBytesFor(Depth::kLineart, window.Width()) + 1, 0xAA);
            std::vector<std::uint8_t> gray(qm::sane::RowBytesFor(Depth::kGray, window.Width()) + 1, 0xAA);
            ShapeRow(row.data(), window, Depth::kLineart, lineart.data());
            ShapeRow(row.data(), window, Depth::kGray, gray.data());
            for (int x = 0; x < window.Width(); ++x) {
                ASSERT_EQ(Bit(lineart, x), Bit(row, left + x)) << left << ".." << right << " x " << x;
                // A set bit is black and becomes 0 in Gray; a clear one becomes 255.
                ASSERT_EQ(gray[x], Bit(row, left + x) ? 0 : 255) << left << ".." << right << " x " << x;
            }
            // The unused bits of the last Lineart byte must be 0. The guard byte is left out of
            // the range.
            for (int x = window.Width(); x < static_cast<int>(lineart.size() - 1) * 8; ++x)
                ASSERT_FALSE(Bit(lineart, x)) << "padding bit " << x << " of " << left << ".." << right;
            EXPECT_EQ(lineart.back(), 0xAA) << "written past the row";
            EXPECT_EQ(gray.back(), 0xAA) << "written past the row";
        }
    }
}

struct AreaCase {
    const char* name;
    AreaMm area;
    int dpi;
    PixelWindow want;  // of a 1728 x 2200 page
};

class PageAreaTest : public ::testing::TestWithParam<AreaCase> {};

TEST_P(PageAreaTest, CoversThePixelsOfTheAreaWithinThePage) {
    const PixelWindow got = WindowFor(GetParam().area, GetParam().dpi, 1728, 2200);
    EXPECT_EQ(got.left, GetParam().want.left);
    EXPECT_EQ(got.top, GetParam().want.top);
    EXPECT_EQ(got.right, GetParam().want.right);
    EXPECT_EQ(got.bottom, GetParam().want.bottom);
}

// Millimetres become pixels as mm x dpi / 25.4, rounded: 10 mm at 200 dpi is 78.7, so 79, and 200
// mm is 1574.8, so 1575. With the two flags set, the window runs to the page's edge whatever the
// right and bottom values say, as the zeros in the last row show. An empty or outlying area still
// gives one pixel, kept within the page.
INSTANTIATE_TEST_SUITE_P(
    Table, PageAreaTest,
    ::testing::Values(
        AreaCase{"DefaultIsTheWholePage", {0, 0, 309, 432, true, true}, 200, {0, 0, 1728, 2200}},
        AreaCase{"AnInchSquareAt200", {25.4, 50.8, 50.8, 76.2, false, false}, 200, {200, 400, 400, 600}},
        AreaCase{"AnInchSquareAt300", {25.4, 50.8, 50.8, 76.2, false, false}, 300, {300, 600, 600, 900}},
        AreaCase{"ClippedToThePage", {0, 0, 300, 300, false, false}, 200, {0, 0, 1728, 2200}},
        AreaCase{"EmptyAreaIsOnePixel", {10, 10, 10, 10, false, false}, 200, {79, 79, 80, 80}},
        AreaCase{"OutsideThePage", {300, 400, 305, 410, false, false}, 200, {1727, 2199, 1728, 2200}},
        AreaCase{"ToTheEdgeFromAnOffset", {100, 200, 0, 0, true, true}, 200, {787, 1575, 1728, 2200}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
