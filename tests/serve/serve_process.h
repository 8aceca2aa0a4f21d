// The server run as a process (started and stopped by its process id), and
// a raw HTTP client that sends exactly the bytes a test gives it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qmtest {

class ServeProcess {
public:
    // Starts `quelmorn serve ARGS` and waits until it listens; Port() is
    // then the port of its first address (give --listen 127.0.0.1:0).
    ServeProcess(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                 const std::map<std::string, std::string>& env = {});
    ~ServeProcess();  // SIGKILL if still running
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    int Port() const { return port_; }
    int Pid() const { return pid_; }
    bool Running();
    std::string Log() const;  // its standard error so far
    // Waits until its log holds `text`.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
    // SIGTERM, then the exit status (-1 when it did not end within 10 s).
    int Stop();

private:
    int pid_ = -1;
    int port_ = 0;
    std::string errPath_;
};

struct ProgramRun {
    int status = -1;  // exit status; -1 when killed at the deadline
    std::string err;
};
// Runs a program (args[0] a path or a name on PATH) with `env` added and
// waits for its end, killing it after `deadline`.
ProgramRun RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      const std::filesystem::path& scratch, std::chrono::milliseconds deadline);

struct HttpReply {
    int status = 0;  // 0: no reply (connection closed or timed out)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Sends `request` as it is to 127.0.0.1:`port` and reads the reply until
// the server closes the connection (the request should say
// "Connection: close"). `readAtMost` stops reading early and closes the
// connection (a client that goes away mid-reply).
HttpReply RawRequest(int port, const std::string& request, std::size_t readAtMost = 0);

// A request with the usual headers and "Connection: close".
std::string Http(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& extraHeaders = "");
HttpReply Get(int port, const std::string& path);

// The path of a job from the Location of a 201 reply ("" when there is none).
std::string JobPath(const HttpReply& reply);

// ScanSettings of the feeder: mode, format and resolution.
std::string ScanSettingsXml(const std::string& colorMode, const std::string& format, int dpi);

}  // namespace qmtest
