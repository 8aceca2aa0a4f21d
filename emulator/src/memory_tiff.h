// libtiff over a byte vector: the emulator keeps every TIFF it reads or writes
// in memory, and collects libtiff's complaints instead of printing them.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qm::emulator::detail {

class MemoryTiff {
public:
    // mode "r" reads `bytes`; mode "w" starts an empty file.
    MemoryTiff(std::vector<std::uint8_t> bytes, const char* mode);
    ~MemoryTiff();
    MemoryTiff(const MemoryTiff&) = delete;
    MemoryTiff& operator=(const MemoryTiff&) = delete;

    // Null when libtiff refused the file (see Errors()).
    TIFF* Get() const { return tiff_; }
    // Closes the TIFF (writing its directory) and hands back the bytes.
    std::vector<std::uint8_t> Finish();
    // The error texts libtiff reported so far, joined by "; ".
    const std::string& Errors() const { return errors_; }

private:
    static tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t size);
    static tmsize_t WriteProc(thandle_t h, void* buf, tmsize_t size);
    static toff_t SeekProc(thandle_t h, toff_t offset, int whence);
    static int CloseProc(thandle_t h);
    static toff_t SizeProc(thandle_t h);
    static int MapProc(thandle_t h, void** base, toff_t* size);
    static void UnmapProc(thandle_t h, void* base, toff_t size);
    static int ErrorHandler(TIFF* tif, void* user, const char* module, const char* fmt,
                            va_list ap);
    static int WarningHandler(TIFF* tif, void* user, const char* module, const char* fmt,
                              va_list ap);

    std::vector<std::uint8_t> data_;
    std::uint64_t pos_ = 0;
    std::string errors_;
    TIFF* tiff_ = nullptr;
};

}  // namespace qm::emulator::detail
