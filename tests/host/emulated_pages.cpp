/*
 * Draws repeatable random bitmaps, loads them into an emulated device and checks delivered BMPs
 * against them. EmulatedFile keeps one copy of each page for the caller and stores another, so a
 * test can later pass its copy to ExpectSamePage.
 */
#include "emulated_pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "host/page_image.h"

namespace qm::test {

qm::emulator::Bitmap RandomPage(int width, int height, unsigned seed) {
    qm::emulator::Bitmap page(width, height);
    std::mt19937 random(seed);
    for (int i = 0; i < 40; ++i) {
        // The modulo needs a nonzero width and height. Only the start corner is kept inside the
        // page: at x 1700 of 1728, a 200-wide rectangle runs past the right edge.
        page.FillRect(static_cast<int>(random() % width), static_cast<int>(random() % height),
                      1 + static_cast<int>(random() % 200), 1 + static_cast<int>(random() % 30));
    }
    return page;
}

void ExpectSamePage(const std::string& bmpPath, int fileWidth, const qm::emulator::Bitmap& want) {
    qm::host::BmpPageReader reader;
    std::string problem;
    ASSERT_TRUE(reader.OpenFile(bmpPath, fileWidth, &problem)) << problem;
    // A failed ASSERT leaves only this function; the calling test runs on.
    ASSERT_EQ(reader.Width(), want.Width());
    ASSERT_EQ(reader.Height(), want.Height());
    std::vector<std::uint8_t> row(reader.RowBytes());
    for (int y = 0; y < want.Height(); ++y) {
        ASSERT_TRUE(reader.NextRow(row.data()));
        ASSERT_EQ(0, std::memcmp(row.data(), want.Row(y), row.size())) << "row " << y;
    }
    // One read past the last row must fail, which catches a BMP with extra rows.
    EXPECT_FALSE(reader.NextRow(row.data()));
    EXPECT_EQ(reader.MissingRows(), 0);
}

std::shared_ptr<qm::emulator::EmulatedDevice> EmulatedFile(const std::vector<int>& widths, bool feeder,
                                                           qm::emulator::FaultConfig faults,
                                                           std::vector<qm::emulator::Bitmap>* pages) {
    qm::emulator::DocumentStore store;
    store.AddBox(1, "OFFICE");
    std::vector<qm::emulator::Page> file;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        // Seeds 7, 8, 9 make equal-width pages differ, so swapped pages are noticed.
        pages->push_back(RandomPage(widths[i], 96, static_cast<unsigned>(i + 7)));
        file.push_back({pages->back(), 0});
    }
    const auto stored = store.AddFile(1, file);
    if (feeder) store.FeedFile(1, stored);
    qm::emulator::DeviceConfig config;
    config.faults = std::move(faults);
    config.packetPayload = 256;  // pages of several packets
    return std::make_shared<qm::emulator::EmulatedDevice>(std::move(store), config);
}

}  // namespace qm::test
