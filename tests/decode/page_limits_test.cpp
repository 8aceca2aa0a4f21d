// What a decode may cost and how it reports a failed write: the decoded page
// is bounded by the rows its record announces and by 64 MiB, whatever the
// width; every write path of the decoded page reports a failure; and two
// decodes on two threads do not meet (this binary also runs under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "decode/code_reader.h"
#include "decode/decode.h"
#include "decode/decoders.h"
#include "decode/pixel_writer.h"
#include "decode_test_util.h"
#include "support/connection_access.h"
#include "pipeline/bmp_writer.h"

namespace {

using qm::DecodeOutcome;
using qmtest::Bytes;
using qmtest::TiffCoding;

class PageLimits : public ::testing::Test {
protected:
    void TearDown() override { qm::test::State().pCurPage = nullptr; }

    struct Decoded {
        std::uintmax_t size = 0;
        Bytes bytes;  // only when asked for
        DecodeOutcome outcome = DecodeOutcome::kNone;
    };
    // Through the front end, as the delivery runs it.
    Decoded Decompress(int compress, int width, int height, const Bytes& coded, bool keepBytes) {
        const std::string in = dir_.File("IMDlimit.tmp");
        qmtest::WriteFile(in, coded);
        qm::PageInfo page;
        page.nCompress = compress;
        page.nWidth = width;
        page.nHeight = height;
        qm::test::State().pCurPage = &page;
        char* path = const_cast<char*>(in.c_str());
        qm::CDecode(compress, qm::test::State().pCurPage.load(), &qm::test::State().bCancel).Decompress(&path);
        qm::test::State().pCurPage = nullptr;
        Decoded d;
        d.outcome = qm::LastDecodeOutcome();
        d.size = std::filesystem::file_size(path);
        if (keepBytes) d.bytes = qmtest::ReadFile(path);
        std::filesystem::remove(path);
        std::free(path);
        return d;
    }
    qmtest::TempDir dir_;
};

// 8 KiB of 0xFF as T.6 at width 65535: every bit is a V0, a whole line of
// 8 KiB. Before, this made a 537 MB file; now the page stops at the rows the
// record announces, and at 64 MiB when it announces none.
TEST_F(PageLimits, AHugeWidthCannotMakeAHugePage) {
    const Bytes ones(8192, 0xFF);
    const Decoded none = Decompress(3, 65535, 0, ones, false);
    EXPECT_EQ(none.outcome, DecodeOutcome::kInvalidData);
    EXPECT_EQ(none.size, std::uintmax_t{64} << 20);
    const Decoded announced = Decompress(3, 65535, 100, ones, false);
    EXPECT_EQ(announced.outcome, DecodeOutcome::kInvalidData);
    EXPECT_EQ(announced.size, (65535u * 100u + 7) / 8);
    // The widest line a decoder accepts, with no height announced.
    const Decoded widest = Decompress(3, qm::kMaxLinePixels, 0, ones, false);
    EXPECT_EQ(widest.outcome, DecodeOutcome::kInvalidData);
    EXPECT_EQ(widest.size, std::uintmax_t{64} << 20);
}

// A page exactly as high as its record says decodes whole and ends normally;
// one line more is cut at the announced rows. The page of 1001 x 20 pixels is
// no whole number of bytes: its last pixels stay, padded white.
TEST_F(PageLimits, ThePageEndsAtTheAnnouncedRows) {
    const qmtest::Page page = qmtest::MakeTextPage(1001, 20, 3);
    for (TiffCoding coding : {TiffCoding::kMH, TiffCoding::kMRK4, TiffCoding::kMMR}) {
        const int compress = coding == TiffCoding::kMH ? 1 : coding == TiffCoding::kMMR ? 3 : 2;
        const Bytes coded = qmtest::EncodeWithLibtiff(dir_, page, coding, false);
        const Decoded whole = Decompress(compress, 1001, 20, coded, true);
        EXPECT_EQ(whole.outcome, DecodeOutcome::kEndOfPage) << compress;
        EXPECT_EQ(whole.bytes, qmtest::PackContinuous(page)) << compress;
        const Decoded cut = Decompress(compress, 1001, 19, coded, true);
        EXPECT_EQ(cut.outcome, DecodeOutcome::kInvalidData) << compress;
        qmtest::Page top = page;
        top.height = 19;
        top.pixels.resize(1001u * 19u);
        EXPECT_EQ(cut.bytes, qmtest::PackContinuous(top)) << compress;
    }
}

// Both decoder paths end such a page at the same place.
TEST_F(PageLimits, BothPathsStopAtTheLimitAlike) {
    const Bytes ones(3000, 0xFF);
    for (qm::DecoderPath path : {qm::DecoderPath::kPerBit, qm::DecoderPath::kFast}) {
        qm::PageDecoder decoder(3, 300, path);
        decoder.SetPixelLimit(qm::PagePixelLimit(300, 77));
        Bytes out;
        EXPECT_EQ(decoder.DecodeMemory(ones.data(), ones.size(), out), DecodeOutcome::kInvalidData);
        EXPECT_EQ(out, Bytes((300 * 77 + 7) / 8, 0x00));
    }
}

// A limit inside a line: the two-dimensional decoders keep a line's runs
// until it ends, and the page still holds every pixel before the limit and
// none after it.
TEST_F(PageLimits, ALimitInsideALineKeepsThePixelsBeforeIt) {
    const qmtest::Page page = qmtest::MakeTextPage(300, 40, 7);
    const std::uint64_t limit = 300 * 23 + 157;
    qmtest::Page head = page;
    head.width = static_cast<int>(limit);
    head.height = 1;
    head.pixels.resize(limit);
    for (TiffCoding coding : {TiffCoding::kMH, TiffCoding::kMRK4, TiffCoding::kMMR}) {
        const int compress = coding == TiffCoding::kMH ? 1 : coding == TiffCoding::kMMR ? 3 : 2;
        const Bytes coded = qmtest::EncodeWithLibtiff(dir_, page, coding, false);
        qm::PageDecoder decoder(compress, 300);
        decoder.SetPixelLimit(limit);
        Bytes out;
        EXPECT_EQ(decoder.DecodeMemory(coded.data(), coded.size(), out), DecodeOutcome::kInvalidData) << compress;
        EXPECT_EQ(out, qmtest::PackContinuous(head)) << compress;
    }
}

// A stream whose every write fails (the full-disk device): decodes of a small
// page (written at the end) and of a large one (written in blocks on the way)
// both end as kWriteFailed, on both paths.
TEST(DecodeWrites, AFailedWriteEndsAsWriteFailed) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    qmtest::TempDir dir;
    const Bytes small = qmtest::EncodeWithLibtiff(dir, qmtest::MakeTextPage(64, 8, 1), TiffCoding::kMMR, false);
    const Bytes large =
        qmtest::EncodeWithLibtiff(dir, qmtest::MakeHalftonePage(1728, 1500), TiffCoding::kMMR, false);
    for (const Bytes* coded : {&small, &large}) {
        for (qm::DecoderPath path : {qm::DecoderPath::kPerBit, qm::DecoderPath::kFast}) {
            std::FILE* full = std::fopen("/dev/full", "wb");
            ASSERT_NE(full, nullptr);
            std::setvbuf(full, nullptr, _IONBF, 0);
            qm::PageDecoder decoder(3, coded == &small ? 64 : 1728, path);
            qm::MemorySource source(coded->data(), coded->size());
            qm::FileSink sink(full);
            EXPECT_EQ(decoder.Decode(source, sink), DecodeOutcome::kWriteFailed) << coded->size();
            std::fclose(full);
        }
    }
}

// Two decodes at once on two threads, each of a different page and coding,
// many times over: each gives its own page, as when run alone.
TEST(DecodeThreads, TwoDecodesOnTwoThreadsDoNotMeet) {
    qmtest::TempDir dir;
    const qmtest::Page a = qmtest::MakeTextPage(1728, 120, 5);
    const qmtest::Page b = qmtest::MakeHalftonePage(913, 90);
    const Bytes codedA = qmtest::EncodeWithLibtiff(dir, a, TiffCoding::kMMR, false);
    const Bytes codedB = qmtest::EncodeWithLibtiff(dir, b, TiffCoding::kMRK4, false);
    const Bytes expectedA = qmtest::PackContinuous(a);
    const Bytes expectedB = qmtest::PackContinuous(b);
    auto worker = [](int compress, int width, const Bytes& coded, const Bytes& expected, qm::DecoderPath path,
                     int* failures) {
        for (int i = 0; i < 30; ++i) {
            qm::PageDecoder decoder(compress, width, path);
            Bytes out;
            const DecodeOutcome outcome = decoder.DecodeMemory(coded.data(), coded.size(), out);
            if (outcome != DecodeOutcome::kEndOfPage || out != expected) ++*failures;
        }
    };
    for (qm::DecoderPath path : {qm::DecoderPath::kFast, qm::DecoderPath::kPerBit}) {
        int failuresA = 0;
        int failuresB = 0;
        std::thread ta(worker, 3, 1728, std::cref(codedA), std::cref(expectedA), path, &failuresA);
        std::thread tb(worker, 2, 913, std::cref(codedB), std::cref(expectedB), path, &failuresB);
        ta.join();
        tb.join();
        EXPECT_EQ(failuresA, 0);
        EXPECT_EQ(failuresB, 0);
    }
}

// The BMP writer copies rows in blocks of about 1 MiB: pages of more rows
// than a block, in both row layouts (BMP rows as long as the decoded rows, and
// longer), hold every row where a row-by-row copy puts it, the bytes after
// each row zero and the last incomplete row dropped.
TEST(BmpBlocks, RowsAcrossBlocksLandAtTheirStride) {
    qmtest::TempDir dir;
    struct Case {
        int width;
        int openMode;
    };
    for (const Case c : {Case{1001, 1}, Case{1001, 0}, Case{1728, 1}, Case{8, 0}}) {
        const std::size_t rowBytes = (c.width + 7) / 8;
        const std::size_t stride = (c.width + 31) / 32 * 4 + (c.openMode == 0 ? 64 : 0);
        const std::size_t rows = (std::size_t{3} << 20) / stride + 17;  // three blocks and a bit
        Bytes decoded(rows * rowBytes + rowBytes / 2);
        for (std::size_t i = 0; i < decoded.size(); ++i) decoded[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
        const std::string path = dir.File("DECblocks.tmp");
        qmtest::WriteFile(path, decoded);
        qm::PageInfo page;
        page.nWidth = c.width;
        page.nHeight = static_cast<int>(rows);
        qm::test::State().pCurPage = &page;
        qm::test::State().nOpenMode = c.openMode;
        const int height = qm::WriteBmpFile(path.c_str(), qm::test::State().pCurPage.load(), qm::test::State().nOpenMode.load());
        qm::test::State().pCurPage = nullptr;
        qm::test::State().nOpenMode = 1;
        ASSERT_EQ(height, static_cast<int>(rows));
        const Bytes bmp = qmtest::ReadFile(path);
        ASSERT_EQ(bmp.size(), 62 + rows * stride) << c.width;
        Bytes expected(rows * stride, 0);
        for (std::size_t r = 0; r < rows; ++r)
            std::copy_n(decoded.begin() + static_cast<std::ptrdiff_t>(r * rowBytes), rowBytes,
                        expected.begin() + static_cast<std::ptrdiff_t>(r * stride));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bmp.begin() + 62)) << c.width << " " << c.openMode;
        std::filesystem::remove(path);
    }
}

}  // namespace
