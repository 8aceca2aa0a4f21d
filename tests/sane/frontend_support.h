// Running SANE frontends (scanimage, saned) against the built backend with a
// private configuration folder, and the pages they are compared with.
#pragma once

#include <string>
#include <vector>

#include "emulator/bitmap.h"

namespace qm::sanetest {

struct Outcome {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};

// Runs `argv` in `dir` with `env` added to the environment; the standard
// output and error are kept.
Outcome RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir);

// A page of random boxes (the same for the same seed).
qm::emulator::Bitmap RandomPage(int width, int height, unsigned seed);

// A fresh folder under the test's temporary directory, removed with its contents.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return path_; }
    std::string Write(const std::string& name, const std::string& text) const;  // returns the path
    std::string Make(const std::string& name) const;                            // a sub-folder

private:
    std::string path_;
};

}  // namespace qm::sanetest
