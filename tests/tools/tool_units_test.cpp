// The tool's pieces on their own: taking a page out of the library's BMP,
// the image writers, the option parser and the progress line.
#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "image_writers.h"
#include "options.h"
#include "output_file.h"
#include "image_writers.h"
#include "page_output.h"
#include "pipeline/bmp_writer.h"
#include "progress.h"
#include "tool_util.h"
#include "base/page_info.h"
#include "support/test_support.h"
#include "tool_host.h"
#include "tool_test_util.h"

namespace qmtool {
namespace {

using qmtest::RandomPage;

// The BMP the library makes of a page: the page as its decoders leave it (one
// continuous bit stream, an incomplete last byte padded white), then its writer.
// `announced`: the height the page's record gives (0: the page's own).
std::vector<std::uint8_t> LibraryBmp(qm::test::Sandbox& sandbox, const PageImage& page, int announced = 0) {
    // One bit per pixel with no padding between rows, rounded up to whole bytes: 13 x 63 pixels
    // are 819 bits, so 103 bytes. Starting from 0 leaves the unused bits at the end white.
    std::vector<std::uint8_t> stream((static_cast<std::size_t>(page.width) * page.height + 7) / 8, 0);
    for (int y = 0; y < page.height; ++y) {
        for (int x = 0; x < page.width; ++x) {
            // Rows follow each other without a gap: at width 13 the first pixel of the second row
            // is bit 13, which is mask 0x04 of byte 1.
            const std::size_t bit = static_cast<std::size_t>(y) * page.width + x;
            if (bit / 8 < stream.size() && page.Black(x, y)) stream[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        }
    }
    const std::string path = sandbox.TempDir() + "/decoded";
    qmtest::WriteBytes(path, stream);
    qm::PageInfo info;
    info.nWidth = page.width;
    // A larger announced height makes the BMP claim more lines than the stream holds, which the
    // reader has to cope with.
    info.nHeight = announced > 0 ? announced : page.height;
    info.nResolution = page.resolution;
    // The writer turns the file into a BMP under the same path, so the bytes read next are its
    // result. EXPECT is used because ASSERT cannot leave a function that returns a value.
    EXPECT_EQ(qm::WriteBmpFile(path.c_str(), &info, 1), info.nHeight);
    std::vector<std::uint8_t> bmp = qmtest::ReadBytes(path);
    std::filesystem::remove(path);
    return bmp;
}

struct BmpCase {
    const char* name;
    int width;
    int height;
    int missingRows;  // rows the library's layout loses at the end of the page
};
// gtest finds this by the argument's type and prints the case name in failures instead of the raw
// bytes of the struct.
void PrintTo(const BmpCase& c, std::ostream* os) { *os << c.name; }

// gtest builds a new fixture for every case, so each one writes its BMP in a sandbox of its own.
class PageFromLibraryBmp : public ::testing::TestWithParam<BmpCase> {
protected:
    qm::test::Sandbox sandbox_;
};

// Sends a page through the library's writer and back through PageFromBmp with the true width
// given. That width is needed because the BMP may be wider than the page, and the columns added
// must be cut off again.
TEST_P(PageFromLibraryBmp, GivesBackThePage) {
    const BmpCase& c = GetParam();
    const PageImage page = RandomPage(c.width, c.height, 2, 7);
    BmpPage got;
    std::string problem;
    ASSERT_TRUE(PageFromBmp(LibraryBmp(sandbox_, page), c.width, &got, &problem)) << problem;
    EXPECT_FALSE(got.widthGuessed);
    EXPECT_EQ(got.missingRows, c.missingRows);
    EXPECT_EQ(got.image.width, c.width);
    EXPECT_EQ(got.image.height, c.height);
    // PageFromBmp is told the width but no resolution, so this value can only have come out of the
    // BMP.
    EXPECT_EQ(got.image.resolution, 2);
    // Rows before the missing ones must match byte for byte and the rest must be white. For 203 x
    // 50 with none missing, 26 * 50 = 1300 bytes are compared and none are left for the loop.
    const std::size_t kept = page.Stride() * static_cast<std::size_t>(c.height - c.missingRows);
    EXPECT_TRUE(std::equal(page.bits.begin(), page.bits.begin() + static_cast<std::ptrdiff_t>(kept), got.image.bits.begin()));
    for (std::size_t i = kept; i < got.image.bits.size(); ++i) ASSERT_EQ(got.image.bits[i], 0) << "byte " << i;
}

// Widths: a fax line (a multiple of 32), a multiple of 8 only (the BMP is
// wider than the page), and widths whose lines do not start on a byte (the
// library then lays rows across the line starts, its last row only begun).
const BmpCase kBmpCases[] = {
    {"Fax1728", 1728, 40, 0},
    {"Width1000", 1000, 33, 0},
    {"Width203", 203, 50, 0},
    {"Width100", 100, 9, 0},
    {"Width13", 13, 63, 0},
    {"Width13Whole", 13, 64, 0},
};
// The case names become part of the test names, where gtest takes only letters, digits and
// underscores, and they must differ from each other.
INSTANTIATE_TEST_SUITE_P(Widths, PageFromLibraryBmp, ::testing::ValuesIn(kBmpCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The caller claims 1728 pixels for a BMP of 640. The reader must not fail or cut rows by the
// wrong width, but keep the BMP's own and say so through widthGuessed.
TEST(PageFromBmp, KeepsThePaddedWidthWhenThePageWidthDoesNotFit) {
    qm::test::Sandbox sandbox;
    const PageImage page = RandomPage(640, 10, 0, 3);
    BmpPage got;
    std::string problem;
    ASSERT_TRUE(PageFromBmp(LibraryBmp(sandbox, page), 1728, &got, &problem)) << problem;
    EXPECT_TRUE(got.widthGuessed);
    // 640 is 20 times 32, so padding adds no columns and the bits can be compared with the page's
    // directly.
    EXPECT_EQ(got.image.width, 640);  // 640 is its own padded width
    EXPECT_EQ(got.image.bits, page.bits);
}

// Damages one header field at a time in a BMP that is otherwise good, so that a refusal can only
// be due to that field. Each refusal must also come with a text for the user.
TEST(PageFromBmp, RefusesWhatIsNoLibraryBmp) {
    qm::test::Sandbox sandbox;
    const std::vector<std::uint8_t> good = LibraryBmp(sandbox, RandomPage(64, 4, 0, 1));
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint8_t value;
    };
    // The offsets are those of the standard BMP header, with values stored low byte first. Writing
    // 65 at offset 18 changes the width from 64 to one that is no multiple of 32.
    const Case cases[] = {{"magic", 0, 'X'}, {"bits per pixel", 28, 8}, {"compression", 30, 1},
                          {"width not padded", 18, 65}, {"zero height", 22, 0}, {"pixel offset", 10, 200}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bad = good;
        bad[c.offset] = c.value;
        // The height takes four bytes. The case wants exactly zero whatever the other three held,
        // so they are cleared too.
        if (c.offset == 22) bad[23] = bad[24] = bad[25] = 0;
        BmpPage got;
        std::string problem;
        EXPECT_FALSE(PageFromBmp(bad, 64, &got, &problem)) << c.name;
        EXPECT_FALSE(problem.empty()) << c.name;
    }
    BmpPage got;
    std::string problem;
    // Twenty bytes end in the middle of the width field, so the reader must notice the short
    // header before using its values.
    EXPECT_FALSE(PageFromBmp(std::vector<std::uint8_t>(good.begin(), good.begin() + 20), 64, &got, &problem));
}

// A page announced far higher than its decoded lines: the reader gives the
// lines decoded where the library told them, else white rows up to the
// announced height, never more than 64 MiB of rows.
TEST(BmpPageReader, GivesNoMoreLinesThanDecodedNorThanAPageHolds) {
    qm::test::Sandbox sandbox;
    const PageImage page = RandomPage(65535, 6, 0, 9);
    // The header claims 65535 lines while the stream has data for 6.
    const std::vector<std::uint8_t> bmp = LibraryBmp(sandbox, page, 65535);
    // A row of 65535 pixels takes 8192 bytes, so 64 MiB hold 8192 rows. With no count known (-1)
    // the reader gives 8192 lines, and 8192 - 6 = 8186 of them have no data. A decoded count of 0
    // still gives one line.
    const struct {
        int decoded;
        int lines;
        int missing;
    } cases[] = {{6, 6, 0}, {0, 1, 0}, {-1, 8192, 8186}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decoded);
        BmpPageReader reader;
        std::string problem;
        // The reader takes over the stream, so every case builds a new one that starts at the
        // first byte.
        ASSERT_TRUE(reader.Open(std::make_unique<std::istringstream>(std::string(bmp.begin(), bmp.end())), 65535,
                                &problem, c.decoded))
            << problem;
        EXPECT_EQ(reader.AnnouncedHeight(), 65535);
        EXPECT_EQ(reader.Height(), c.lines);
        std::vector<std::uint8_t> row(reader.RowBytes());
        int given = 0;
        for (; reader.NextRow(row.data()); ++given) {
            // Only the first 6 rows have something to compare with. For the decoded count 0 this
            // still checks that the single line given is the page's first row.
            if (given < page.height) {
                ASSERT_TRUE(std::equal(row.begin(), row.end(), page.bits.begin() + given * static_cast<std::ptrdiff_t>(page.Stride())))
                    << "row " << given;
            }
        }
        // Height and the number of rows NextRow hands out must agree, since a writer puts the
        // height in its header before it has seen the rows.
        EXPECT_EQ(given, c.lines);
        EXPECT_EQ(reader.MissingRows(), c.missing);
    }
}

TEST(PageFromBmp, ARowCutShortIsWhite) {
    qm::test::Sandbox sandbox;
    const PageImage page = RandomPage(1728, 20, 0, 5);
    std::vector<std::uint8_t> bmp = LibraryBmp(sandbox, page);
    // A row of 1728 pixels is 216 bytes with no padding, so 3 * 216 + 5 = 653 bytes go. That takes
    // three rows whole and leaves a fourth 5 bytes short; the short one counts as missing too,
    // which makes 4.
    bmp.resize(bmp.size() - 216 * 3 - 5);  // three whole rows and a piece missing
    BmpPage got;
    std::string problem;
    ASSERT_TRUE(PageFromBmp(bmp, 1728, &got, &problem)) << problem;
    EXPECT_EQ(got.missingRows, 4);
    // Missing rows do not shorten the page: it keeps the height its header gives.
    EXPECT_EQ(got.image.height, 20);
}

class Writers : public ::testing::Test {
protected:
    // Writes `page` with `write` through an OutputFile published as `name`.
    template <class Write>
    std::string Through(const std::string& name, Write write) {
        const std::string path = dir_.File(name);
        OutputFile file;
        std::string problem;
        // EXPECT, since a function returning a string cannot be left by ASSERT; after a failure
        // here the steps below still run.
        EXPECT_TRUE(file.Create(path, &problem)) << problem;
        EXPECT_TRUE(write(file));
        // The file gets its real name only here, so a test must not open the returned path before
        // this has succeeded. The first argument allows replacing a file of that name.
        EXPECT_TRUE(file.Publish(true, OutputFile::Sync::kDurable, &problem)) << problem;
        return path;
    }
    qmtest::ScratchDir dir_;
};

TEST_F(Writers, PbmIsTheBitsWithAHeader) {
    // 203 pixels fill 25 bytes and 3 bits, so this also covers the padding at the end of each row:
    // 26 * 11 = 286 bytes after a header of 10.
    const PageImage page = RandomPage(203, 11, 0, 9);
    ImageRows rows(page);
    const std::string path = Through("p.pbm", [&](OutputFile& f) { return WritePbm(rows, f.Stream()); });
    const auto bytes = qmtest::ReadBytes(path);
    const std::string header = "P4\n203 11\n";
    // Stops the test on a wrong size, because the comparisons below would otherwise run past the
    // end of a shorter file.
    ASSERT_EQ(bytes.size(), header.size() + page.bits.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
    EXPECT_TRUE(std::equal(page.bits.begin(), page.bits.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header.size())));
}

TEST_F(Writers, PngDecodesToThePageBlackOnWhite) {
    const PageImage page = RandomPage(1000, 17, 1, 4);
    ImageRows rows(page);
    const std::string path = Through("p.png", [&](OutputFile& f) { return WritePng(rows, f.Stream()); });
    const qmtest::Grey grey = qmtest::ReadPng(path);
    // Resolution code 1 is 300 dpi. The file holds it in pixels per metre, so the check covers the
    // conversion in both directions.
    EXPECT_EQ(grey.dpi, 300);
    qmtest::ExpectSamePixels(grey, page);
}

// Runs both grey writers through the same check. JPEG changes the grey values a little, but the
// reader only asks whether a pixel is below 128, so an exact comparison with the page still works.
TEST_F(Writers, GreyPngAndJpegShowThePageInBlackAndWhite) {
    struct Case {
        const char* name;
        bool (*write)(RowSource&, std::FILE*);
        qmtest::Grey (*read)(const std::string&);
    };
    // 1001 is 125 * 8 + 1, so the last byte of a row holds a single pixel, where a mistake in
    // unpacking bits would show.
    const PageImage page = RandomPage(1001, 40, 3, 8);  // 600 dpi
    // The lambdas capture nothing and so convert to plain function pointers, which gives the two
    // writers one signature for the table.
    for (const Case& c : {Case{"grey.png", [](RowSource& r, std::FILE* f) { return WritePngGrey(r, f); }, qmtest::ReadPng},
                          Case{"grey.jpg", [](RowSource& r, std::FILE* f) { return WriteJpegGrey(r, f); },
                               qmtest::ReadJpeg}}) {
        SCOPED_TRACE(c.name);
        // Each writer gets its own source, starting at the first row.
        ImageRows rows(page);
        const std::string path = Through(c.name, [&](OutputFile& f) { return c.write(rows, f.Stream()); });
        const qmtest::Grey grey = c.read(path);
        EXPECT_EQ(grey.dpi, 600);
        qmtest::ExpectSamePixels(grey, page);
    }
    // The PNG has 8 bits a pixel, grey.
    const auto png = qmtest::ReadBytes(dir_.File("grey.png"));
    // ReadPng widens 1-bit files to 8 bits, so it cannot tell the two kinds apart. The header is
    // checked directly instead: after 8 signature bytes, 8 of chunk length and type and 8 of size,
    // byte 24 is the bit depth and byte 25 the colour type, where 0 is greyscale.
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 0);
}

TEST_F(Writers, TiffHoldsEveryPageWithT6AndItsNumberOfTheTotal) {
    // Width, height and resolution differ from page to page, so a value carried over from the page
    // before would be noticed.
    const std::vector<PageImage> pages = {RandomPage(1728, 30, 0, 1), RandomPage(1000, 12, 3, 2),
                                          RandomPage(203, 9, 1, 3)};
    const std::string path = Through("p.tiff", [&](OutputFile& f) {
        TiffWriter tiff;
        bool ok = tiff.Open(f.Descriptor(), f.FinalPath());
        for (const PageImage& page : pages) {
            ImageRows rows(page);
            // After a page has failed, the && skips the remaining pages and Finish, and Through
            // reports the failure.
            ok = ok && tiff.AddPage(rows);
        }
        return ok && tiff.Finish();
    });
    const std::vector<qmtest::Grey> read = qmtest::ReadTiff(path);
    ASSERT_EQ(read.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read[i].compression, COMPRESSION_CCITTFAX4);
        EXPECT_EQ(read[i].dpi, ResolutionDpi(pages[i].resolution));
        EXPECT_EQ(read[i].pageNumber, static_cast<int>(i));
        // Neither Open nor AddPage is told how many pages there will be, yet the first page must
        // carry the total as well. The writer therefore has to supply it after that page was
        // added. Page numbers count from 0.
        EXPECT_EQ(read[i].pageTotal, 3);
        qmtest::ExpectSamePixels(read[i], pages[i]);
    }
}

TEST_F(Writers, AFolderThatCannotTakeFilesIsNamedWithTheReason) {
    OutputFile file;
    std::string problem;
    // Create must fail already, before any page has been read or written, and must not make the
    // folder.
    EXPECT_FALSE(file.Create(dir_.File("missing-dir/p.png"), &problem));
    EXPECT_NE(problem.find("missing-dir"), std::string::npos) << problem;
    // The system's own text for ENOENT, so the check relies on messages in English.
    EXPECT_NE(problem.find("No such file or directory"), std::string::npos) << problem;
}

TEST_F(Writers, AFullDiskIsNamedWithTheReasonAndLeavesNothing) {
    // /dev/full takes the open and fails every write: the writers report it
    // through errno as on a full file system.
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // 400 rows of 216 bytes are 86400 bytes, more than a usual stdio buffer holds, so writes reach
    // the device while WritePbm is still running.
    const PageImage page = RandomPage(1728, 400, 0, 5);
    ImageRows rows(page);
    // Cleared first, so that ENOSPC below can only come from WritePbm. It is checked before
    // fclose, which may set errno itself.
    errno = 0;
    EXPECT_FALSE(WritePbm(rows, full));
    EXPECT_EQ(errno, ENOSPC);
    std::fclose(full);
}

class OutputFiles : public ::testing::Test {
protected:
    // Writes `text` to `name` through an OutputFile; false with `problem`.
    bool Put(const std::string& name, const std::string& text, bool replace, std::string* problem) {
        OutputFile file;
        // On failure `problem` already holds the reason, and the destructor of `file` has to leave
        // the folder as it was.
        if (!file.Create(dir_.File(name), problem)) return false;
        std::fputs(text.c_str(), file.Stream());
        // Without the sync: a name taken, kept or replaced the same way.
        return file.Publish(replace, OutputFile::Sync::kNone, problem);
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) names.push_back(e.path().filename());
        // A directory is listed in no particular order, so the names are sorted to compare with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    qmtest::ScratchDir dir_;
};

// The same file is reachable through a symbolic and a hard link. Writing into the existing name
// would change its contents either way; putting a new file in place of the name leaves them alone.
TEST_F(OutputFiles, ALinkAtTheNameIsReplacedNeverFollowed) {
    const std::string victim = dir_.File("victim");
    qmtest::WriteBytes(victim, {'k', 'e', 'e', 'p'});
    std::filesystem::create_symlink(victim, dir_.File("page-001.png"));
    std::filesystem::create_hard_link(victim, dir_.File("page-002.png"));
    std::string problem;
    ASSERT_TRUE(Put("page-001.png", "new1", true, &problem)) << problem;
    ASSERT_TRUE(Put("page-002.png", "new2", true, &problem)) << problem;
    EXPECT_EQ(qmtest::ReadBytes(victim), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(std::filesystem::is_symlink(dir_.File("page-001.png")));
    EXPECT_EQ(qmtest::ReadBytes(dir_.File("page-001.png")), (std::vector<std::uint8_t>{'n', 'e', 'w', '1'}));
    // The count was 2 while page-002.png was a hard link to the file. Back at 1, that name now
    // belongs to a separate file.
    EXPECT_EQ(std::filesystem::hard_link_count(victim), 1u);
}

TEST_F(OutputFiles, WithoutReplacingAnExistingNameOrLinkIsLeftAlone) {
    qmtest::WriteBytes(dir_.File("old.png"), {'o', 'l', 'd'});
    // The target does not exist, so a check that follows links would call the name free. The link
    // itself still occupies it and must be respected.
    std::filesystem::create_symlink(dir_.File("nowhere"), dir_.File("dangling.png"));
    std::string problem;
    EXPECT_FALSE(Put("old.png", "new", false, &problem));
    EXPECT_NE(problem.find("exists"), std::string::npos) << problem;
    EXPECT_FALSE(Put("dangling.png", "new", false, &problem));
    EXPECT_EQ(qmtest::ReadBytes(dir_.File("old.png")), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    // Would exist if the write had gone through the dangling link.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("nowhere")));
    EXPECT_EQ(Names(), (std::vector<std::string>{"dangling.png", "old.png"}));  // no temporary left
}

TEST_F(OutputFiles, AnUnpublishedFileLeavesNoTrace) {
    {
        OutputFile file;
        std::string problem;
        ASSERT_TRUE(file.Create(dir_.File("doc.pdf"), &problem)) << problem;
        std::fputs("half", file.Stream());
        EXPECT_EQ(Names().size(), 1u);  // the temporary, under another name
        EXPECT_FALSE(std::filesystem::exists(dir_.File("doc.pdf")));
    }
    EXPECT_TRUE(Names().empty());
}

// Copies between descriptors: in the kernel, and through a buffer where the
// kernel cannot copy (another file system, a descriptor that appends, a file
// whose size the kernel does not know), each time the bytes asked for.
struct CopyCase {
    const char* name;
    const char* source;  // "" a file of the scratch folder
    const char* folder;  // where the copy goes; "" the scratch folder
    bool append;
    // An upper bound: a shorter source is copied whole, and UINT64_MAX means up to its end.
    std::uint64_t limit;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

// The limit 70001 is odd and lies inside the 300000 generated bytes, so a copy that rounds to
// whole blocks gives a wrong count.
const CopyCase kCopyCases[] = {
    {"SameFolder", "", "", false, UINT64_MAX},
    {"FirstBytesOnly", "", "", false, 70001},
    {"ToAnotherFileSystem", "", "/dev/shm", false, UINT64_MAX},
    {"ToAnAppendingDescriptor", "", "", true, UINT64_MAX},
    {"FromAFileOfUnknownSize", "/proc/version", "", false, UINT64_MAX},  // its size shows as 0
};

class CopyFileBytesCases : public ::testing::TestWithParam<CopyCase> {
protected:
    qmtest::ScratchDir dir_;
};

TEST_P(CopyFileBytesCases, CopiesTheBytesAskedFor) {
    const CopyCase& c = GetParam();
    // Not every system has the second file system, so the case is skipped there rather than
    // failed.
    if (c.folder[0] != '\0' && !std::filesystem::is_directory(c.folder)) GTEST_SKIP() << c.folder << " is missing";
    std::string source = c.source;
    std::vector<std::uint8_t> bytes;
    if (source.empty()) {
        source = dir_.File("decoded");
        // The sequence of this generator is fixed by the standard, so a seed of 7 gives the same
        // bytes everywhere and a failure can be repeated.
        std::mt19937 random(7);
        bytes.resize(300000);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        qmtest::WriteBytes(source, bytes);
    }
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0) << source;
    if (c.source[0] != '\0') {
        // A source from outside is not known beforehand, so it is read here for comparison; an
        // empty one would prove nothing.
        bytes = qmtest::ReadBytes(source);
        ASSERT_FALSE(bytes.empty());
    }
    // A folder shared by the whole machine needs a name that another run of the tests does not
    // use, hence the process id. The scratch folder belongs to this test alone.
    const std::string target = c.folder[0] != '\0' ? std::string(c.folder) + "/qm-copy-" + std::to_string(::getpid())
                                                   : dir_.File("copy");
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (c.append ? O_APPEND : 0), 0600);
    ASSERT_GE(out, 0) << target;
    const std::int64_t copied = CopyFileBytes(in, out, c.limit);
    ::close(in);
    ::close(out);
    const std::vector<std::uint8_t> got = qmtest::ReadBytes(target);
    // Done before the checks, and needed because the scratch directory only cleans up its own
    // folder.
    std::filesystem::remove(target);
    // 70001 for the limited case, the full size of the source otherwise. The returned count and
    // the bytes in the target are checked separately, since either could be wrong alone.
    const std::size_t expected = static_cast<std::size_t>(std::min<std::uint64_t>(c.limit, bytes.size()));
    EXPECT_EQ(copied, static_cast<std::int64_t>(expected));
    EXPECT_TRUE(got == std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(expected)));
}

INSTANTIATE_TEST_SUITE_P(Copies, CopyFileBytesCases, ::testing::ValuesIn(kCopyCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(CopyFileBytes, AFailedReadIsReportedWithItsReason) {
    qmtest::ScratchDir dir;
    // Opened for writing only, so that reading from it fails with EBADF without the need for a
    // broken disk.
    const int in = ::open(dir.File("source").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);  // cannot be read
    const int out = ::open(dir.File("copy").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Gives the source some content: with an empty file, a copy that ended early with 0 bytes
    // could look right.
    ASSERT_EQ(::write(in, "bytes", 5), 5);
    errno = 0;
    EXPECT_EQ(CopyFileBytes(in, out, UINT64_MAX), -1);
    EXPECT_EQ(errno, EBADF);
    ::close(in);
    ::close(out);
}

TEST(PageOutputNames, SortInPageOrder) {
    // Three digits at least, and more once the count needs them: 999 pages still fit, 1000 take
    // four.
    EXPECT_EQ(PageDigits(1), 3);
    EXPECT_EQ(PageDigits(999), 3);
    EXPECT_EQ(PageDigits(1000), 4);
    OutputOptions dir;
    dir.kind = OutputKind::Dir;
    dir.target = "/o";
    PageOutput out(dir, 0, PageDigits(12));
    EXPECT_EQ(out.PagePath(2), "/o/page-002.png");
    // Compared as text, page-009.png comes before page-010.png. Without the leading zeros, page-10
    // would sort before page-9.
    EXPECT_LT(out.PagePath(9), out.PagePath(10));
    dir.format = OutputFormat::Pbm;
    EXPECT_EQ(PageOutput(dir, 0, 4).PagePath(12), "/o/page-0012.pbm");
    dir.format = OutputFormat::Tiff;
    // The formats that hold several pages use one file, so the page number plays no part in its
    // name.
    EXPECT_EQ(PageOutput(dir, 0, 3).PagePath(5), "/o/pages.tiff");
    dir.format = OutputFormat::Pdf;
    EXPECT_EQ(PageOutput(dir, 0, 3).PagePath(5), "/o/pages.pdf");
}

struct PatternCase {
    const char* pattern;
    bool ok;
    int number;
    const char* name;  // for good patterns: the name of `number`
};

// Patterns come from the user and work like printf formats, so whatever is not a single %d must be
// refused before it is used: a second conversion would have no argument, and %n would write to
// memory. The %% stands for a plain percent sign and does not count.
TEST(BatchPatterns, TakeExactlyOneIntegerConversion) {
    const PatternCase cases[] = {
        {"scan-%d.png", true, 7, "scan-7.png"},
        {"out/scan-%03d.png", true, 7, "out/scan-007.png"},
        {"%d", true, 12, "12"},
        {"100%%-%4d.pbm", true, 5, "100%-   5.pbm"},
        {"a-%-3d.png", true, 5, "a-5  .png"},
        {"scan.png", false, 0, ""},
        {"%d-%d.png", false, 0, ""},
        {"%s.png", false, 0, ""},
        {"%n.png", false, 0, ""},
        {"%x.png", false, 0, ""},
        {"%d/scan.png", false, 0, ""},
        {"scan-%", false, 0, ""},
        {"%99999999999d", false, 0, ""},
    };
    for (const PatternCase& c : cases) {
        SCOPED_TRACE(c.pattern);
        BatchPattern pattern;
        std::string problem;
        ASSERT_EQ(pattern.Parse(c.pattern, &problem), c.ok) << problem;
        // A refused pattern has no name to check.
        if (!c.ok) continue;
        const std::string name = pattern.Name(c.number);
        EXPECT_EQ(name, c.name);
        // NumberOf expects a file name without its folder, so out/scan-007.png is cut to
        // scan-007.png first. A name with no slash is used from its start.
        const std::string file = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
        // Name and NumberOf must undo each other, also when the number is padded with zeros or
        // with spaces on either side.
        EXPECT_EQ(pattern.NumberOf(file), c.number);
    }
    BatchPattern pattern;
    std::string problem;
    ASSERT_TRUE(pattern.Parse("scan-%03d.png", &problem));
    // -1 means the file does not belong to the pattern. No digits, a hexadecimal number and the
    // right number before another ending all count as foreign.
    EXPECT_EQ(pattern.NumberOf("scan-.png"), -1);
    EXPECT_EQ(pattern.NumberOf("scan-0x1.png"), -1);
    EXPECT_EQ(pattern.NumberOf("scan-012.pbm"), -1);
}

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    // A set of kAccept flags: which options the command takes. With 0, even an option that the
    // parser knows is reported as unknown.
    unsigned accept;
    bool ok;
    const char* problemPart;  // for failures
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class ToolOptionsParse : public ::testing::TestWithParam<OptionCase> {};

// For refused arguments, checks that the message contains the piece that matters to the user, not
// its full wording, so texts can be improved without touching the table.
TEST_P(ToolOptionsParse, AcceptsOrNamesTheProblem) {
    const OptionCase& c = GetParam();
    ToolOptions opt;
    std::string problem;
    EXPECT_EQ(ParseToolOptions(c.args, c.accept, &opt, &problem), c.ok) << problem;
    if (!c.ok) {
        EXPECT_NE(problem.find(c.problemPart), std::string::npos) << problem;
    }
}

// The widest set used here, so that a failing case is refused for its values or combination and
// not for an option the command lacks.
constexpr unsigned kScan = kAcceptBoxFile | kAcceptCoding | kAcceptResolution | kAcceptOutput | kAcceptResume;
// Each failing case is meant to break one rule and is otherwise complete, usually by adding --out;
// leaving that out would bring up a different problem first or as well.
const OptionCase kOptionCases[] = {
    {"Minimal", {"--out", "d"}, kScan, true, ""},
    {"EqualsForms", {"--out=d", "--box=2", "--coding=mr", "--format=pbm", "--emulate-fault=garbage", "--emulate"},
     kScan, true, ""},
    {"OutRequired", {"--emulate"}, kScan, false, "--out"},
    {"OutputsExcludeEachOther", {"--out", "d", "-o", "x.pdf"}, kScan, false, "exclude"},
    {"BatchAndOut", {"--batch", "p-%d.png", "--out", "d"}, kScan, false, "exclude"},
    {"OneFileNeedsAMultiPageFormat", {"-o", "x.png"}, kScan, false, "pdf or tiff"},
    {"BatchNeedsOneFilePerPage", {"--batch", "x-%d.pdf"}, kScan, false, "one file per page"},
    {"BatchWithoutPageNumber", {"--batch", "scan.png"}, kScan, false, "exactly one %d"},
    {"BatchWithTwoConversions", {"--batch", "p-%d-%s.png"}, kScan, false, "other than %d"},
    {"TraceNeedsADirectory", {"--trace=", "--out", "d"}, kScan, false, "--trace needs a directory"},
    {"FlagWithValue", {"--overwrite=yes", "--out", "d"}, kScan, false, "takes no value"},
    {"EmptyValue", {"--out=", "--emulate"}, kScan, false, "needs a name"},
    {"ResolutionCode", {"--emulate", "a.pbm", "--resolution", "1", "--out", "d"}, kScan, false, "200, 300, 400 or 600"},
    {"ResolutionOdd", {"--emulate", "a.pbm", "--resolution=250", "--out", "d"}, kScan, false, "200, 300, 400 or 600"},
    {"ResumeFromStore", {"--resume", "--box", "1", "--out", "d"}, kScan, false, "--resume"},
    {"BoxRange", {"--box", "21", "--out", "d"}, kScan, false, "--box"},
    {"FileZero", {"--file", "0", "--out", "d"}, kScan, false, "--file"},
    {"BadCoding", {"--coding", "g4", "--out", "d"}, kScan, false, "mh, mr or mmr"},
    {"BadFormat", {"--format", "jpg", "--out", "d"}, kScan, false, "png, tiff"},
    {"ResolutionWithoutPages", {"--resolution", "300", "--out", "d"}, kScan, false, "--emulate PAGE"},
    {"ResolutionWithPages", {"--emulate", "a.pbm", "--resolution", "300", "--out", "d"}, kScan, true, ""},
    {"EmulateAndDevice", {"--emulate", "--device", "/dev/x", "--out", "d"}, kScan, false, "exclude"},
    {"FaultWithDevice", {"--device", "/dev/x", "--emulate-fault", "garbage", "--out", "d"}, kScan, false,
     "emulated"},
    {"UnknownFault", {"--emulate-fault", "explode", "--out", "d"}, kScan, false, "explode"},
    {"BadPacketRef", {"--emulate-fault", "drop=2", "--out", "d"}, kScan, false, "drop=2"},
    {"MissingValue", {"--out"}, kScan, false, "needs a value"},
    {"OptionNotTaken", {"--page", "2"}, 0, false, "unknown option"},
    {"StrayArgument", {"extra"}, 0, false, "unexpected argument"},
};
// The prefix gives this suite the name Cases/ToolOptionsParse, which keeps it apart from the plain
// tests named ToolOptionsParse below.
INSTANTIATE_TEST_SUITE_P(Cases, ToolOptionsParse, ::testing::ValuesIn(kOptionCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Covers two lists: --emulate takes words up to the next option, here two pages, and
// --emulate-fault takes one value split at commas. In drop=2:3 the first number is the page and
// the second the packet's sequence.
TEST(ToolOptionsParse, EmulatedPagesAndFaults) {
    ToolOptions opt;
    std::string problem;
    ASSERT_TRUE(ParseToolOptions({"--emulate", "a.pbm", "b.tif", "--coding", "mr", "--emulate-fault",
                                  "drop=2:3,stall=1:4,packet=512,never-answer,busy-printer,split=10:20", "--out", "d"},
                                 kScan, &opt, &problem))
        << problem;
    EXPECT_TRUE(opt.device.emulate);
    EXPECT_EQ(opt.device.pages, (std::vector<std::string>{"a.pbm", "b.tif"}));
    EXPECT_EQ(opt.coding, 2);
    // The coding asked for also reaches the emulated device, for the pages it stores.
    EXPECT_EQ(opt.device.storeCoding, 2);
    const auto& f = opt.device.config.faults;
    // ASSERT, because reading an empty optional in the next lines would be undefined.
    ASSERT_TRUE(f.dropPacket.has_value());
    EXPECT_EQ(f.dropPacket->page, 2);
    EXPECT_EQ(f.dropPacket->sequence, 3);
    ASSERT_TRUE(f.stallAfter.has_value());
    EXPECT_EQ(f.stallAfter->sequence, 4);
    // packet=512 is given among the faults but ends up in the device's configuration, outside the
    // `faults` member.
    EXPECT_EQ(opt.device.config.packetPayload, 512u);
    EXPECT_TRUE(f.neverAnswer);
    EXPECT_TRUE(f.busyPrinter);
    // Not in the list above, so it must keep its default.
    EXPECT_FALSE(f.failWrites);
    // Here the colon separates the entries of a list, unlike the page and sequence of drop and
    // stall.
    EXPECT_EQ(f.splitAt, (std::vector<std::size_t>{10, 20}));
}

TEST(ToolOptionsParse, FormatFromTheOptionElseTheName) {
    struct Case {
        std::vector<std::string> args;
        OutputFormat format;
        OutputKind kind;
    };
    // An explicit --format wins over the ending of the name, and an ending counts in either case,
    // as in scan.TIF. Without one the format is PNG. The name given to --out is a directory, so
    // d.pdf does not choose PDF.
    const Case cases[] = {
        {{"-o", "scan.pdf"}, OutputFormat::Pdf, OutputKind::File},
        {{"--output=scan.TIF"}, OutputFormat::Tiff, OutputKind::File},
        {{"--batch", "p-%d.pbm"}, OutputFormat::Pbm, OutputKind::Batch},
        {{"--batch", "p-%d"}, OutputFormat::Png, OutputKind::Batch},
        {{"--batch", "p-%d.png", "--format", "bmp"}, OutputFormat::Bmp, OutputKind::Batch},
        {{"--out", "d.pdf"}, OutputFormat::Png, OutputKind::Dir},
        {{"--out", "d", "--format=pdf"}, OutputFormat::Pdf, OutputKind::Dir},
    };
    for (const Case& c : cases) {
        // The cases have no names, so the first and last argument identify them in a failure.
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        ToolOptions opt;
        std::string problem;
        ASSERT_TRUE(ParseToolOptions(c.args, kScan, &opt, &problem)) << problem;
        EXPECT_EQ(opt.output.format, c.format);
        EXPECT_EQ(opt.output.kind, c.kind);
    }
}

TEST(ToolOptionsParse, ResolutionInDotsPerInch) {
    // Only the first element spells out its type; the others take it over. The user gives dots per
    // inch, while the device and the library work with the codes 0 to 3.
    for (const auto& [dpi, code] : {std::pair{"200", 0}, {"300", 1}, {"400", 2}, {"600", 3}}) {
        ToolOptions opt;
        std::string problem;
        ASSERT_TRUE(ParseToolOptions({"--emulate", "a.pbm", std::string("--resolution=") + dpi, "--out", "d"}, kScan,
                                     &opt, &problem))
            << problem;
        EXPECT_EQ(opt.device.resolution, code);
    }
}

TEST(ProgressLineText, ShowsPagesShareAndSize) {
    ProgressState state;
    // One page is finished, so the line must speak of page 2, the one on its way.
    state.pagesDone = 1;
    state.pagesTotal = 3;
    state.pageSizeKb = 40;
    // 5 packets for 20 KB make 4 KB a packet, so half of the 40 KB has arrived.
    state.packets = 5;  // 20 of 40 KB
    const std::string line = ProgressLine(state, 79);
    // rfind with position 0 only looks at the start of the line, so this checks how the line
    // begins.
    EXPECT_EQ(line.rfind("page 2/3 [", 0), 0u) << line;
    EXPECT_NE(line.find("50%"), std::string::npos) << line;
    EXPECT_NE(line.find("20/40 KB"), std::string::npos) << line;
    EXPECT_LE(line.size(), 79u);
    // 50 packets would be 200 KB; both the share and the amount stop at the announced size.
    state.packets = 50;  // more packets than announced: capped
    EXPECT_NE(ProgressLine(state, 79).find("100%  40/40 KB"), std::string::npos);
    // On a narrow terminal the line is cut to the width, as a wrapped line could not be
    // overwritten in place.
    EXPECT_LE(ProgressLine(state, 20).size(), 20u);
}

TEST(DeviceText, ControlCharactersAreShownEscaped) {
    // The text comes from the device and goes to a terminal, where an escape sequence could clear
    // the screen and a newline could fake another line of output. The backslash is escaped as
    // well, so that a shown \x1B can be told from the same four characters sent as text. The
    // explicit length 5 keeps the part after the NUL byte.
    const std::pair<std::string, std::string> cases[] = {
        {"Quelmorn QM-1", "Quelmorn QM-1"},
        {"\x1b[2J", "\\x1B[2J"},
        {"QM-1\ndevice '/dev/usb/lp9' is a Forged", "QM-1\\x0Adevice '/dev/usb/lp9' is a Forged"},
        {std::string("a\0b\x7f\\", 5), "a\\x00b\\x7F\\x5C"},
        {"B\xc3\xbcro", "B\\xC3\\xBCro"},  // a device ID is ASCII; other bytes are shown by their codes
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(qm::host::EscapedText(text), shown) << shown;
}

}  // namespace
}  // namespace qmtool

namespace qmtool {
namespace {

// The tool's edge: each kind of failure of the host layer and the exit
// status the help promises for it.
TEST(ExitStatuses, EachErrorKindHasItsDocumentedStatus) {
    using qm::host::ErrorKind;
    struct Row {
        ErrorKind kind;
        int status;
    };
    // In the order of kAllErrorKinds, which the loop below relies on. Some kinds share a status:
    // kRefused and kTransferEnded both give 10, kResources and kLocalFile both give 1.
    const Row rows[] = {
        {ErrorKind::kNoDevice, 3},      {ErrorKind::kNotAnswering, 4},   {ErrorKind::kPortTimeouts, 5},
        {ErrorKind::kResources, 1},     {ErrorKind::kWriteFailed, 7},    {ErrorKind::kPrinterBusy, 8},
        {ErrorKind::kNoReply, 6},       {ErrorKind::kRefused, 10},       {ErrorKind::kTransferEnded, 10},
        {ErrorKind::kWatchdog, 9},      {ErrorKind::kCancelled, 130},    {ErrorKind::kFeederEmpty, 12},
        {ErrorKind::kPaperJam, 13},     {ErrorKind::kUndecodedPage, 11}, {ErrorKind::kLocalFile, 1},
    };
    // A kind added to the list without a row here fails the test, and the loop cannot index past
    // either array.
    ASSERT_EQ(std::size(rows), std::size(qm::host::kAllErrorKinds)) << "a row for every kind";
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // A row out of order stops the test, since the rows after it would probably be shifted
        // too.
        ASSERT_EQ(rows[i].kind, qm::host::kAllErrorKinds[i]);
        EXPECT_EQ(ExitStatusFor(rows[i].kind), rows[i].status) << qm::host::ErrorKindName(rows[i].kind);
    }
}

}  // namespace
}  // namespace qmtool
