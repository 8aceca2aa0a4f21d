/*
 * Builds test pages, runs the tool as a child process and reads its files back. The PNG, JPEG and
 * TIFF readers end in the same form, one dark flag per pixel, so a single comparison with the
 * source page serves these formats. In a run, the ToolProcess constructor starts the child with
 * its streams sent to files, WaitForOutput polls the output file while the child works, and Finish
 * reaps it and returns both texts. An image reader that meets a bad file records a test failure
 * and still returns, so its caller goes on.
 */
#include "tool_test_util.h"

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <png.h>
// jpeglib.h wants size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <csetjmp>
#include <jpeglib.h>
#include <signal.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace qmtest {

// The same arguments give the same page on every run, since the generator is plain 32-bit wrapping
// arithmetic. Its state carries over from row to row, so the rows differ too.
qmtool::PageImage RandomPage(int width, int height, int resolution, unsigned seed) {
    qmtool::PageImage page;
    page.width = width;
    page.height = height;
    page.resolution = resolution;
    page.bits.assign(page.Stride() * static_cast<std::size_t>(height), 0);
    std::uint32_t s = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        bool black = false;
        int x = 0;
        while (x < width) {
            s = s * 1103515245u + 12345u;
            // The upper half of the state is used because the low bits of such a generator repeat
            // quickly. Black runs get 1 to 9 pixels, white ones 1 to 40.
            const int run = 1 + static_cast<int>((s >> 16) % (black ? 9 : 40));
            for (int i = 0; i < run && x < width; ++i, ++x) {
                // The leftmost pixel is the top bit: x = 10 sets 0x20 in the second byte of the
                // row.
                if (black) page.bits[static_cast<std::size_t>(y) * page.Stride() + x / 8] |=
                    static_cast<std::uint8_t>(0x80 >> (x % 8));
            }
            black = !black;
        }
    }
    return page;
}

std::vector<std::uint8_t> PbmBytes(const qmtool::PageImage& page) {
    const std::string header = "P4\n" + std::to_string(page.width) + " " + std::to_string(page.height) + "\n";
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), page.bits.begin(), page.bits.end());
    return out;
}

ScratchDir::ScratchDir() {
    // mkdtemp replaces the X's in place, hence the writable string; the unique name lets test
    // processes run side by side.
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-tool-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch directory");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The overload with an error code does not throw for a file it cannot remove, which matters in
    // a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as empty. WaitForOutput depends on this, as it may look
// before the child has created its output file.
std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// libpng reports errors by jumping back to the setjmp here. The caller keeps the handles and the
// file, so it can release them after success and failure alike.
bool ReadPngInto(std::FILE* file, png_structp png, png_infop info, Grey* out) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    png_read_info(png, info);
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_strip_16(png);
    png_set_rgb_to_gray_fixed(png, 1, -1, -1);
    png_set_strip_alpha(png);
    // Has to follow the transformations above: only then does png_get_rowbytes give the size of
    // the converted rows, one grey byte per pixel.
    png_read_update_info(png, info);
    out->width = static_cast<int>(png_get_image_width(png, info));
    out->height = static_cast<int>(png_get_image_height(png, info));
    png_uint_32 xppm = 0;
    png_uint_32 yppm = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &xppm, &yppm, &unit) && unit == PNG_RESOLUTION_METER) {
        // PNG stores whole pixels per metre, so 300 dpi comes back as 11811 * 0.0254 = 299.9994;
        // without the added 0.5 this would be cut to 299.
        out->dpi = static_cast<int>(xppm * 0.0254 + 0.5);
    }
    std::vector<std::uint8_t> row(png_get_rowbytes(png, info));
    out->dark.assign(static_cast<std::size_t>(out->width) * out->height, 0);
    for (int y = 0; y < out->height; ++y) {
        png_read_row(png, row.data(), nullptr);
        for (int x = 0; x < out->width; ++x) out->dark[static_cast<std::size_t>(y) * out->width + x] = row[x] < 128;
    }
    return true;
}

}  // namespace

Grey ReadPng(const std::string& path) {
    Grey grey;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return grey;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const bool ok = ReadPngInto(file, png, info, &grey);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    if (!ok) ADD_FAILURE() << "libpng cannot read " << path;
    return grey;
}

namespace {

struct JpegFailure {
    // Must stay the first member: JpegJump turns the pointer to it back into a pointer to the
    // whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// The default handler of libjpeg ends the process. This one may not return either, so it jumps
// back into ReadJpegInto, and a bad file costs one test only.
[[noreturn]] void JpegJump(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1); }

bool ReadJpegInto(std::FILE* file, jpeg_decompress_struct& d, JpegFailure& failure, Grey* out) {
    if (setjmp(failure.jump)) return false;
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, file);
    jpeg_read_header(&d, TRUE);
    // Takes effect only between reading the header and starting to decompress; it makes one byte
    // per pixel, which the row buffer below is sized for.
    d.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&d);
    out->width = static_cast<int>(d.output_width);
    out->height = static_cast<int>(d.output_height);
    // Unit 1 is dots per inch. With another unit the resolution stays 0, unknown.
    if (d.density_unit == 1) out->dpi = d.X_density;
    out->dark.assign(static_cast<std::size_t>(out->width) * out->height, 0);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(out->width));
    for (int y = 0; y < out->height; ++y) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&d, rows, 1);
        for (int x = 0; x < out->width; ++x) out->dark[static_cast<std::size_t>(y) * out->width + x] = row[x] < 128;
    }
    jpeg_finish_decompress(&d);
    return true;
}

}  // namespace

Grey ReadJpeg(const std::string& path) {
    Grey grey;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return grey;
    }
    // Zeroed so that jpeg_destroy_decompress finds no memory manager to free if creating the
    // decompressor fails.
    jpeg_decompress_struct d{};
    JpegFailure failure{};
    d.err = jpeg_std_error(&failure.manager);
    // Set after jpeg_std_error, which fills in all the handlers and would overwrite it.
    failure.manager.error_exit = JpegJump;
    const bool ok = ReadJpegInto(file, d, failure, &grey);
    jpeg_destroy_decompress(&d);
    std::fclose(file);
    if (!ok) ADD_FAILURE() << "libjpeg cannot read " << path;
    return grey;
}

std::vector<Grey> ReadTiff(const std::string& path) {
    std::vector<Grey> pages;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) {
        ADD_FAILURE() << "libtiff cannot open " << path;
        return pages;
    }
    // TIFFOpen has already read the first directory, so the loop body runs before moving on to the
    // next.
    do {
        Grey grey;
        std::uint32_t w = 0;
        std::uint32_t h = 0;
        std::uint16_t compression = 0;
        float xres = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
        if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xres)) grey.dpi = static_cast<int>(xres + 0.5f);
        std::uint16_t number = 0;
        std::uint16_t total = 0;
        if (TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &number, &total)) {
            grey.pageNumber = number;
            grey.pageTotal = total;
        }
        grey.width = static_cast<int>(w);
        grey.height = static_cast<int>(h);
        grey.compression = compression;
        std::vector<std::uint32_t> rgba(static_cast<std::size_t>(w) * h);
        // The RGBA reader resolves either photometric meaning of a bit, so black has red 0
        // whichever way the file stores it. Without the orientation given here, row 0 would be the
        // bottom one.
        if (!TIFFReadRGBAImageOriented(tiff, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
            ADD_FAILURE() << "libtiff cannot decode a page of " << path;
        }
        grey.dark.resize(rgba.size());
        for (std::size_t i = 0; i < rgba.size(); ++i) grey.dark[i] = TIFFGetR(rgba[i]) < 128;
        pages.push_back(std::move(grey));
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return pages;
}

void ExpectSamePixels(const Grey& grey, const qmtool::PageImage& page) {
    ASSERT_EQ(grey.width, page.width);
    ASSERT_EQ(grey.height, page.height);
    for (int y = 0; y < page.height; ++y) {
        for (int x = 0; x < page.width; ++x) {
            // The size checks above keep this index in range. The first wrong pixel ends the
            // comparison, but only this function: the calling test continues.
            ASSERT_EQ(grey.dark[static_cast<std::size_t>(y) * grey.width + x] != 0, page.Black(x, y))
                << "pixel " << x << "," << y;
        }
    }
}

int SpawnProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& drop, const std::string& outPath, const std::string& errPath,
                 std::size_t fileSizeLimit) {
    if (args.empty()) return -1;
    std::vector<std::string> argStrings = args;
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // Names in `env` are left out as well, so each of them appears once, with the new value:
        // an inherited A=1 and A=2 in `env` give just A=2. A name both dropped and in `env` is
        // therefore still set.
        if (std::find(drop.begin(), drop.end(), name) != drop.end() || env.count(name) != 0) continue;
        envStrings.push_back(entry);
    }
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
    std::vector<char*> argv;
    for (std::string& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The pointers refer to the strings' own buffers, so envStrings must not grow after this.
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // What this process has buffered must not be written again by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Opening one file twice would give two write positions, and the streams would overwrite
        // each other; dup2 makes them share one.
        const bool sameFile = outPath == errPath;
        if (!freopen(outPath.c_str(), "w", stdout) ||
            (sameFile ? dup2(fileno(stdout), fileno(stderr)) < 0 : !freopen(errPath.c_str(), "w", stderr))) {
            // _exit skips the exit handlers and stdio buffers copied from the parent. A program
            // that cannot be started thus shows as exit code 127, not as a process id of -1.
            _exit(127);
        }
        if (fileSizeLimit > 0) {
            // Writes past the limit fail with EFBIG, as on a full disk.
            const rlimit limit{fileSizeLimit, fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            // Without this the signal would end the child before its write could return EFBIG.
            // Both the limit and an ignored signal outlive execve.
            signal(SIGXFSZ, SIG_IGN);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

ToolProcess::ToolProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::filesystem::path& scratch, std::size_t fileSizeLimit) {
    // Counts over the whole test process, so several runs in one scratch directory keep separate
    // files.
    static int runs = 0;
    ++runs;
    outPath_ = (scratch / ("stdout-" + std::to_string(runs))).string();
    errPath_ = (scratch / ("stderr-" + std::to_string(runs))).string();
    std::vector<std::string> argStrings = {QM_TOOL_PATH};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // The deadline of Finish counts from here, not from the call of Finish.
    start_ = std::chrono::steady_clock::now();
    pid_ = SpawnProcess(argStrings, env, {"QUELMORN_DEVICE", "QUELMORN_TIME_SCALE"}, outPath_, errPath_,
                        fileSizeLimit);
    if (pid_ < 0) ADD_FAILURE() << "fork failed";
}

ToolProcess::~ToolProcess() {
    // Reaps the child of a test that returned early. The check also matters because kill with -1
    // would signal every process this user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool ToolProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // The file is read from its start each time, so a text that arrives in two pieces is still
        // found. A tool that has ended without printing it is waited for until the timeout.
        const auto bytes = ReadBytes(outPath_);
        if (std::string(bytes.begin(), bytes.end()).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void ToolProcess::Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
}

RunResult ToolProcess::Finish(std::chrono::milliseconds deadline) {
    RunResult result;
    if (pid_ <= 0) return result;
    int status = 0;
    const auto until = start_ + deadline;
    for (;;) {
        const int done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            // Marks the kill at the deadline: exitCode stays -1 and signal stays 0, so it is not
            // mistaken for a signal from elsewhere.
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Once reaped, the id may be given to another process; Signal and the destructor must not use
    // it again.
    pid_ = -1;
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    if (status != -1) {
        if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    }
    const auto out = ReadBytes(outPath_);
    const auto err = ReadBytes(errPath_);
    result.out.assign(out.begin(), out.end());
    result.err.assign(err.begin(), err.end());
    return result;
}

}  // namespace qmtest
