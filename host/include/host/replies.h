// Reading the result records of SendCommand.
#pragma once

#include <string>

#include "quelmorn/quelmorn.h"

namespace qm::host {

// Little-endian (machine order) words of a CommandResult, as the library
// stores the reply's numbers.
int ResultWord(const CommandResult& result, int offset);
long ResultLong(const CommandResult& result, int offset);

// What a non-zero result word of a device reply means.
std::string DeviceResultText(int word);

// The file information that FILESTART, START and FILEINFO return.
struct FileInfo {
    int result = 0;      // the device's result word (0: done)
    long pages = 0;      // pages of the file
    long sizeKb = 0;     // coded size
    int coding = 0;      // 1 MH, 2 MR, 3 MMR
    int resolution = 0;  // 0..3 = 200, 300, 400, 600 dpi
    int width = 0;       // pixels per line of its first page
    int height = 0;      // lines of its first page
    int date = 0;        // month << 8 | day
    int time = 0;        // hour << 8 | minute
};
FileInfo ReadFileInfo(const CommandResult& result);

}  // namespace qm::host
