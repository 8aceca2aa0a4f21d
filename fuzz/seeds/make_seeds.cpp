// Writes the seed corpora of the fuzz targets, made with the project's own
// encoder (the emulated scanner's fax coding) and the device's record format:
//   make_seeds DIR   ->   DIR/stream, DIR/decoders, DIR/replies
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "emulator/bitmap.h"
#include "emulator/fax_coding.h"

namespace fs = std::filesystem;
using qm::emulator::Bitmap;
using qm::emulator::Coding;

namespace {

// Writes each number as two bytes, high byte first: 8643 is 0x21C3 and becomes 21 C3. Bits above
// the low 16 are dropped, so 65536 would come out as 0.
std::string Words(std::initializer_list<int> words) {
    std::string bytes;
    for (int w : words) {
        bytes += static_cast<char>((w >> 8) & 0xFF);
        bytes += static_cast<char>(w & 0xFF);
    }
    return bytes;
}

// The length field counts the whole record: 6 bytes of start marker, 6 of header words, the data,
// 2 zero bytes and 6 of end marker. An empty record thus says 20, and data beyond 65515 bytes
// would no longer fit the 16-bit field.
std::string Record(int code, const std::string& data) {
    const int length = static_cast<int>(data.size()) + 20;
    return "%-123S" + Words({code, 0, length}) + data + std::string(2, '\0') + "%-456S";
}

// Draws a repeatable pattern from the seed alone, so the seeds come out the same on every run.
// Below a solid band of two rows, marks 1 to 5 pixels wide start 9 to 14 pixels apart, which keeps
// neighbours from touching. With seed 1 the row at y = 3 starts at x = 1 with a mark 2 wide, and
// the next follows at 1 + 9 + 5 = 15.
Bitmap MakePage(int width, int height, int seed) {
    Bitmap page(width, height);
    page.FillRect(0, 0, width, 2);
    for (int y = 3; y < height; y += 5) {
        for (int x = seed % 7; x < width; x += 9 + (x + y + seed) % 6) page.FillRect(x, y, 1 + (x * seed) % 5, 3);
    }
    return page;
}

std::string Coded(const Bitmap& page, Coding coding) {
    const std::vector<std::uint8_t> bytes = qm::emulator::EncodePage(page, coding);
    return std::string(bytes.begin(), bytes.end());
}

// Page information and packets of `packet` bytes, the last with flag 3.
std::string PageRecords(const Bitmap& page, Coding coding, std::size_t packet, int firstSequence = 1) {
    const std::string coded = Coded(page, coding);
    std::string records = Record(8643, Words({0, 1, static_cast<int>(coding), 0, 1, page.Width(),
                                              page.Height(), static_cast<int>(coded.size() & 0xFFFF)}));
    int sequence = firstSequence;
    // For 100 coded bytes and a packet size of 40 this gives 40, 40 and 20 bytes with flags 1, 1
    // and 3. At 80 bytes the second packet already counts as last, so no empty one follows. The
    // packet size must not be 0, or the loop would not advance.
    for (std::size_t at = 0; at < coded.size(); at += packet, ++sequence) {
        const bool last = at + packet >= coded.size();
        records += Record(8645, Words({last ? 3 : 1, sequence, 0}) + coded.substr(at, packet));
    }
    return records;
}

void Write(const fs::path& dir, const std::string& name, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Stream input: flags, cut count, cut positions, stream.
std::string StreamInput(int flags, std::initializer_list<int> cuts, const std::string& stream) {
    // The stream target reduces the count modulo 16, so more than 15 cuts would be misread. It
    // turns a cut word w into 1 + w % (size - 1): in a stream longer than 8 bytes, the word 7 ends
    // the first read after 8 bytes.
    std::string input;
    input += static_cast<char>(flags);
    input += static_cast<char>(cuts.size());
    for (int cut : cuts) input += Words({cut});
    return input + stream;
}

void StreamSeeds(const fs::path& dir) {
    const Bitmap page = MakePage(96, 24, 1);
    const std::string fileInfo = Record(8642, Words({1, 2, 0, 0, 0, 0, 0, 0, 0, 1, 7}));
    const std::string status = Record(8448, Words({1, 0}));
    int n = 0;
    // Numbers follow the order of the calls, so a seed inserted in the middle renames those after
    // it.
    auto name = [&n]() { return "seed-" + std::to_string(n++); };
    for (Coding coding : {Coding::MH, Coding::MR, Coding::MMR}) {
        const std::string transfer = status + fileInfo + PageRecords(page, coding, 40);
        // Flags 0x03 set bWaitData and bFileMode; 0x05 below swaps bFileMode for bPreview. The
        // first two seeds share one transfer, once in a single read and once cut up.
        Write(dir, name(), StreamInput(0x03, {}, transfer));
        Write(dir, name(), StreamInput(0x03, {7, 60, 61, 200, 333}, transfer));
        Write(dir, name(), StreamInput(0x05, {11, 100}, Record(8644, "") + PageRecords(page, coding, 64)));
    }
    // A gap in the packet numbers, a cancelled transfer, no progress window.
    Write(dir, name(), StreamInput(0x01, {}, PageRecords(page, Coding::MH, 30, 5)));
    // 0x0B adds the bCancel bit to 0x03.
    Write(dir, name(), StreamInput(0x0B, {50}, fileInfo + PageRecords(page, Coding::MMR, 50)));
    Write(dir, name(), StreamInput(0x31, {}, PageRecords(page, Coding::MR, 500)));
    // Replies, notices and status records, with filler between them.
    Write(dir, name(), StreamInput(0x00, {3, 30}, "\x1b" + Record(8581, "") + "xx" + Record(8449, Words({4})) +
                                                     Record(8448, Words({5, 9})) + Record(8641, Words({1, 2, 3}))));
    // A page that never ends, a record cut off for good, a length below the frame.
    Write(dir, name(), StreamInput(0x01, {}, Record(8645, Words({1, 1, 0}) + "abc") + "%-123S" + Words({8645, 0, 9}) +
                                                 "%-456S" + "%-123S" + Words({8645, 0, 65535})));
}

void DecoderSeeds(const fs::path& dir) {
    const Bitmap a = MakePage(64, 16, 2);
    const Bitmap b = MakePage(100, 12, 3);
    int n = 0;
    // Builds a 7-byte page header: the coding, width and height as words, then two bytes of 1.
    auto page = [](int compress, int width, int height) {
        std::string bytes;
        bytes += static_cast<char>(compress);
        bytes += Words({width, height});
        bytes += static_cast<char>(1);
        bytes += static_cast<char>(1);
        return bytes;
    };
    for (Coding first : {Coding::MH, Coding::MR, Coding::MMR}) {
        for (Coding second : {Coding::MH, Coding::MR, Coding::MMR}) {
            const std::string codedA = Coded(a, first);
            const std::string codedB = Coded(b, second);
            // A length word stands between the first page's header and its data, marking where the
            // second header begins. The second page has none, as its data runs to the end of the
            // input.
            const std::string input = page(static_cast<int>(first), a.Width(), a.Height()) +
                                      Words({static_cast<int>(codedA.size())}) + codedA +
                                      page(static_cast<int>(second), b.Width(), b.Height()) + codedB;
            Write(dir, "seed-" + std::to_string(n++), input);
        }
    }
    // Widths the page record can announce at its edges.
    for (int width : {0, 1, 7, 65535}) {
        // The data still comes from the page 64 pixels wide, so the width in the header disagrees
        // with it for all four values; the height of 16 does match.
        const std::string coded = Coded(a, Coding::MMR);
        Write(dir, "seed-" + std::to_string(n++),
              page(3, width, 16) + Words({static_cast<int>(coded.size())}) + coded +
                  page(1, width, 16) + Coded(a, Coding::MH));
    }
}

// These are bare record data without markers or header, because the reply target wraps its input
// in a data block itself. It also decodes each input as every command, so a file name only tells
// which reply the shape is modelled on.
void ReplySeeds(const fs::path& dir) {
    Write(dir, "empty", "");
    Write(dir, "word", Words({1}));
    Write(dir, "fileinfo", Words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    Write(dir, "boxinfo", Words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    std::string names;
    // Each entry is 16 bytes: BOX, a letter from A to T, and 12 bytes of padding that alternate
    // between x and zeros.
    for (int i = 0; i < 20; ++i) names += std::string("BOX") + static_cast<char>('A' + i) + std::string(12, i % 2 ? '\0' : 'x');
    Write(dir, "getname", names);
    // 37 bytes hold two whole entries and the first 5 bytes of the third.
    Write(dir, "getname-cut", names.substr(0, 37));
    // A count of 20 followed by the words 0 to 19, 42 bytes in all.
    std::string all = Words({20});
    for (int i = 0; i < 20; ++i) all += Words({i});
    Write(dir, "allboxinfo", all);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    try {
        const fs::path root(argv[1]);
        StreamSeeds(root / "stream");
        DecoderSeeds(root / "decoders");
        ReplySeeds(root / "replies");
    } catch (const std::exception& e) {
        // Directory creation reports errors by throwing, which ends here with status 1; seeds
        // already written stay in place.
        std::fprintf(stderr, "seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
