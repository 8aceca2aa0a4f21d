// Helpers of the tool's tests: pages, scratch directories, readers of the
// PNG and TIFF files the tool writes (with libpng and libtiff), and a runner
// of the tool as a separate process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "image_writers.h"

namespace qmtest {

// A page with runs of black of varying length (as on paper), different for
// every seed; the padding bits of its rows are 0.
qmtool::PageImage RandomPage(int width, int height, int resolution, unsigned seed);

// P4 bytes of a page.
std::vector<std::uint8_t> PbmBytes(const qmtool::PageImage& page);

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> ReadBytes(const std::string& path);

// A page read back from a PNG or TIFF file: 1 for a dark pixel.
struct Grey {
    int width = 0;
    int height = 0;
    int dpi = 0;          // 0 unknown
    int compression = 0;  // TIFF only
    int pageNumber = -1;  // TIFF only: PageNumber, -1 when missing
    int pageTotal = -1;
    std::vector<std::uint8_t> dark;
};
Grey ReadPng(const std::string& path);
// A greyscale JPEG (libjpeg), dark below 128; dpi from its JFIF density.
Grey ReadJpeg(const std::string& path);
std::vector<Grey> ReadTiff(const std::string& path);
// Adds a test failure unless `grey` shows exactly the page.
void ExpectSamePixels(const Grey& grey, const qmtool::PageImage& page);

struct RunResult {
    int exitCode = -1;     // -1: it did not end by itself before the deadline
    int signal = 0;        // the signal that ended it, if any
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

// Starts the program `args[0]` (a path) with `args`, in the environment
// without the variables named in `drop` and with `env` added, standard output
// and error going to the files (one file when the paths are equal); with
// `fileSizeLimit`, no file of the child may grow past it (EFBIG). Returns its
// process id, -1 when it cannot be started.
int SpawnProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& drop, const std::string& outPath, const std::string& errPath,
                 std::size_t fileSizeLimit = 0);

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// Runs the quelmorn tool with `args`, standard output and error going to
// files, in an environment without QUELMORN_DEVICE and with `env` added;
// with `fileSizeLimit`, no file of the tool may grow past it (EFBIG).
class ToolProcess {
public:
    ToolProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::filesystem::path& scratch, std::size_t fileSizeLimit = 0);
    ~ToolProcess();
    // Waits up to `timeout` until standard output contains `text`.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    void Signal(int signal);
    int Pid() const { return pid_; }
    // Waits for the end (killing the process after `deadline`).
    RunResult Finish(std::chrono::milliseconds deadline);

private:
    int pid_ = -1;
    std::string outPath_;
    std::string errPath_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace qmtest
