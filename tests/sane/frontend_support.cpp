/*
 * Runs a program to its end and returns its exit status and output, and supplies the folders and
 * pages for such runs. RunProgram builds the arguments and environment, forks, sends the child's
 * output to two files in the given folder, waits, then reads and deletes them. The folder
 * therefore has to exist beforehand and last until the run is over, which a TempFolder kept by the
 * test ensures.
 */
#include "frontend_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace qm::sanetest {

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Output goes through files and not pipes, so a talkative child cannot block on a full pipe while
// the parent sits in waitpid.
Outcome RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir) {
    const std::string outPath = dir + "/.stdout";
    const std::string errPath = dir + "/.stderr";
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    for (const std::string& added : env) {
        // The key keeps its equals sign, so adding "PATH=/x" removes "PATH=..." but not
        // "PATH_INFO=...". The old entry goes first because a name listed twice would leave open
        // which value counts.
        const std::string key = added.substr(0, added.find('=') + 1);
        std::erase_if(environment, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
        environment.push_back(added);
    }
    std::vector<char*> args;
    // These pointers lead into the strings of argv and environment, which must stay unchanged
    // until the exec.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // The descriptors close at the exec, while the copies dup2 makes as 0, 1 and 2 stay open.
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // _exit skips the exit handlers and buffered output the child inherited from the test. 126
        // stands for a failed setup and 127 for a program that could not be started.
        if (out < 0 || err < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    Outcome run;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return run;
    // A child killed by signal 11 gives 139.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = Slurp(outPath);
    run.err = Slurp(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return run;
}

qm::emulator::Bitmap RandomPage(int width, int height, unsigned seed) {
    qm::emulator::Bitmap page(width, height);
    std::mt19937 random(seed);
    for (int i = 0; i < 60; ++i) {
        // A box starts inside the page but may reach past its right or lower edge, so FillRect has
        // to cope with that. The added 1 keeps boxes from being empty.
        page.FillRect(static_cast<int>(random() % static_cast<unsigned>(width)),
                      static_cast<int>(random() % static_cast<unsigned>(height)),
                      1 + static_cast<int>(random() % 300), 1 + static_cast<int>(random() % 40));
    }
    page.FillRect(width - 3, 0, 3, height);  // ink up to the last column
    return page;
}

TempFolder::TempFolder() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a string it may
    // change.
    std::string pattern = ::testing::TempDir() + "qm_sane_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // The error is dropped because a destructor must not throw.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::Write(const std::string& name, const std::string& text) const {
    const std::string path = path_ + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // its path is returned. A name with a folder in it needs that folder made first.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string TempFolder::Make(const std::string& name) const {
    const std::string path = path_ + "/" + name;
    mkdir(path.c_str(), 0700);
    return path;
}

}  // namespace qm::sanetest
