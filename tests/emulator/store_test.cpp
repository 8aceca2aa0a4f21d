// The document store and the bundled sample document.
#include <gtest/gtest.h>

#include "emulator/document_store.h"
#include "emulator/sample_document.h"
#include "test_support.h"

namespace qm::emulator {
namespace {

// One box that must be refused, either for its number or for its name.
struct BoxCase {
    const char* name;
    int number;
    std::string boxName;
};

class BadBoxTest : public ::testing::TestWithParam<BoxCase> {};

// Box 3 exists beforehand so that the Taken case has something to collide with. The count of 1
// afterwards shows that a refusal adds nothing.
TEST_P(BadBoxTest, IsRefused) {
    DocumentStore store;
    store.AddBox(3, "THREE");
    EXPECT_THROW(store.AddBox(GetParam().number, GetParam().boxName), std::invalid_argument);
    EXPECT_EQ(store.Boxes().size(), 1u);
}

// Numbers 0 and 21 lie just outside the range. The long name has 17 characters; the next test
// shows that 16 are accepted.
INSTANTIATE_TEST_SUITE_P(Table, BadBoxTest,
                         ::testing::Values(BoxCase{"Zero", 0, "A"}, BoxCase{"TwentyOne", 21, "A"},
                                           BoxCase{"Taken", 3, "AGAIN"},
                                           BoxCase{"LongName", 4, "SEVENTEEN CHARS.."},
                                           BoxCase{"ControlByte", 5, "TAB\tNAME"}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// After file 2 is removed the next file becomes 3, so a number a host still remembers cannot lead
// to a different file. Removing the same file twice reports false the second time.
TEST(StoreTest, NumbersFilesUpwardsWithoutReusingThem) {
    DocumentStore store;
    store.AddBox(1, "SIXTEEN CHARS OK");
    EXPECT_EQ(store.AddFile(1, {Page{Bitmap(8, 8), 0}}), 1);
    EXPECT_EQ(store.AddFile(1, {Page{Bitmap(8, 8), 0}}), 2);
    EXPECT_TRUE(store.RemoveFile(1, 2));
    EXPECT_FALSE(store.RemoveFile(1, 2));
    EXPECT_EQ(store.AddFile(1, {Page{Bitmap(8, 8), 0}}), 3);
    EXPECT_NE(store.FindFile(1, 1), nullptr);
    EXPECT_EQ(store.FindFile(1, 2), nullptr);
}

// Refused in turn are an unknown box, a file without pages, a page whose second value is 4, and a
// page with an empty bitmap. The box must still be empty after all of them.
TEST(StoreTest, RefusesFilesItCannotHold) {
    DocumentStore store;
    store.AddBox(1, "A");
    EXPECT_THROW(store.AddFile(2, {Page{Bitmap(8, 8), 0}}), std::invalid_argument);
    EXPECT_THROW(store.AddFile(1, {}), std::invalid_argument);
    EXPECT_THROW(store.AddFile(1, {Page{Bitmap(8, 8), 4}}), std::invalid_argument);
    EXPECT_THROW(store.AddFile(1, {Page{Bitmap(), 0}}), std::invalid_argument);
    EXPECT_TRUE(store.FindBox(1)->files.empty());
}

TEST(StoreTest, AnUnreadableImageLeavesTheStoreAsItWas) {
    DocumentStore store;
    store.AddBox(1, "A");
    std::string good = ::testing::TempDir() + "qm_emulator_store_good.pbm";
    WriteWholeFile(good, EncodePbm(Bitmap(16, 4)));
    try {
        // The readable image comes first, so a store that added pages one at a time would be left
        // with half a file.
        store.AddFileFromImages(1, {good, ::testing::TempDir() + "qm_emulator_store_missing.pbm"});
        FAIL() << "no error";
    } catch (const PageError& e) {
        EXPECT_NE(std::string(e.what()).find("qm_emulator_store_missing.pbm"), std::string::npos);
    }
    EXPECT_TRUE(store.FindBox(1)->files.empty());
    // The file gets number 1, so the failed attempt did not use up a number either. The last
    // argument is the resolution of the pages.
    EXPECT_EQ(store.AddFileFromImages(1, {good}, {}, 2), 1);
    EXPECT_EQ(store.FindFile(1, 1)->pages[0]->Resolution(), 2);
    std::remove(good.c_str());
}

TEST(SampleDocumentTest, IsTheSameOnEveryRun) {
    // Draws each page twice and compares the two, which would expose random or leftover state in
    // the drawing.
    for (int n = 1; n <= kSamplePages; ++n) EXPECT_TRUE(MakeSamplePage(n) == MakeSamplePage(n)) << n;
    EXPECT_THROW(MakeSamplePage(kSamplePages + 1), PageError);
}

TEST(SampleDocumentTest, LooksLikeInkOnPaper) {
    std::vector<Bitmap> pages = MakeSampleDocument();
    ASSERT_GE(pages.size(), 3u);
    for (const Bitmap& page : pages) {
        EXPECT_EQ(page.Width(), kSampleWidth);
        EXPECT_EQ(page.Height(), kSampleHeight);
        // The share of black pixels in the whole area, computed in floating point.
        double ink = static_cast<double>(page.CountBlack()) / (double(page.Width()) * page.Height());
        EXPECT_GT(ink, 0.02);  // text and rules, not a blank sheet
        EXPECT_LT(ink, 0.40);  // mostly paper
    }
    // Neighbouring pages must differ, or a transfer that repeated a page would go unnoticed.
    EXPECT_FALSE(pages[0] == pages[1]);
    EXPECT_FALSE(pages[1] == pages[2]);
}

TEST(SampleDocumentTest, TheDefaultStoreServesIt) {
    DocumentStore store = DocumentStore::WithSampleDocument();
    const StoredFile* file = store.FindFile(1, 1);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(store.FindBox(1)->name, "OFFICE");
    ASSERT_EQ(file->pages.size(), static_cast<std::size_t>(kSamplePages));
    EXPECT_EQ(file->options.coding, Coding::MMR);
    // Pages are indexed from 0 in a stored file, while MakeSamplePage counts from 1.
    EXPECT_TRUE(file->pages[2]->Image() == MakeSamplePage(3));
    EXPECT_EQ(store.Feeder().pages.size(), static_cast<std::size_t>(kSamplePages));
}

}  // namespace
}  // namespace qm::emulator
