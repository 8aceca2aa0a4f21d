/*
 * Runs the server or another program as a child process and talks to it over a plain loopback
 * socket. ServeProcess spawns the server with its output going to files, then polls its log until
 * the listening line gives the port. Its methods share pid_: Running or Stop sets it to -1 on
 * collecting the exit, so a number the system may hand out again is not signalled later. For
 * requests, Http builds the text, RawRequest sends it and splits the reply, and JobPath takes from
 * that reply the path for the next request.
 */
#include "serve_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tool_test_util.h"

namespace qmtest {

ServeProcess::ServeProcess(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                           const std::map<std::string, std::string>& env) {
    // The counter gives each server of this test program its own files, so the listening line of
    // an earlier one in the same scratch directory is not taken for its own.
    static int runs = 0;
    ++runs;
    errPath_ = (scratch / ("serve-" + std::to_string(runs) + ".log")).string();
    const std::string outPath = (scratch / ("serve-" + std::to_string(runs) + ".out")).string();
    std::vector<std::string> argv = {QM_TOOL_PATH, "serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = SpawnProcess(argv, env, {"QUELMORN_DEVICE", "QUELMORN_TIME_SCALE"}, outPath, errPath_);
    if (pid_ < 0) {
        ADD_FAILURE() << "the server cannot be started";
        return;
    }
    const std::regex listening("listening on http://[^ ]*:([0-9]+)/eSCL");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && Running()) {
        std::smatch m;
        // The matches in m point into this string, so it has to be a named variable that lives as
        // long as m.
        const std::string log = Log();
        if (std::regex_search(log, m, listening)) {
            port_ = std::stoi(m[1]);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the server did not start listening: " << Log();
}

ServeProcess::~ServeProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// waitpid hands out an exit status once. When this call collects it, pid_ becomes -1 and a later
// Stop() returns -1 instead of the status.
bool ServeProcess::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string ServeProcess::Log() const {
    std::ifstream in(errPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ServeProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (Log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Log().find(text) != std::string::npos;
}

int ServeProcess::Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A death by signal is told apart from an exit in the shell's way: SIGTERM is 15, so a
            // server that does not handle it gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // pid_ is kept here, so the destructor still kills and collects the server.
    return -1;
}

ProgramRun RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      const std::filesystem::path& scratch, std::chrono::milliseconds deadline) {
    static int runs = 0;
    ++runs;
    const std::string errPath = (scratch / ("program-" + std::to_string(runs) + ".err")).string();
    const std::string outPath = (scratch / ("program-" + std::to_string(runs) + ".out")).string();
    ProgramRun run;
    const int pid = SpawnProcess(args, env, {}, outPath, errPath);
    if (pid < 0) return run;
    const auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // run.status stays -1 not just at the deadline but also when the program could not be started
    // or died by a signal.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    } else if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    std::ifstream in(errPath);
    std::stringstream text;
    text << in.rdbuf();
    run.err = text.str();
    return run;
}

HttpReply RawRequest(int port, const std::string& request, std::size_t readAtMost) {
    HttpReply reply;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return reply;
    // The limit holds for each send and recv, so a reply that trickles in can take longer than 15
    // seconds in all.
    timeval timeout{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The small buffer is set before connect, as it bounds the window offered to the server: much
    // of a long reply is then likely still unsent when this side closes early.
    if (readAtMost != 0) {
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return reply;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and end the
        // test program.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before taking it all
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buffer[8192];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
        if (readAtMost != 0 && raw.size() >= readAtMost) break;
    }
    close(fd);
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return reply;
    // The status code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 201 Created" gives
    // 201.
    reply.status = std::atoi(raw.c_str() + 9);
    std::istringstream head(raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first colon splits, so a value with a URL or a port in it keeps its own colons. A
        // repeated name keeps its last value.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers[name] = value;
    }
    reply.body = raw.substr(end + 4);
    return reply;
}

std::string Http(const std::string& method, const std::string& path, const std::string& body,
                 const std::string& extraHeaders) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders;
    // A POST with an empty body still states Content-Length: 0. extraHeaders goes in as given, so
    // each of its lines must end with CRLF.
    if (!body.empty() || method == "POST") {
        request += "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return request + "\r\n" + body;
}

HttpReply Get(int port, const std::string& path) { return RawRequest(port, Http("GET", path)); }

std::string JobPath(const HttpReply& reply) {
    const auto it = reply.headers.find("location");
    if (reply.status != 201 || it == reply.headers.end()) return "";
    // Location may be a full URL or a bare path; cutting at the job prefix gives the same path for
    // both.
    const std::size_t at = it->second.find("/eSCL/ScanJobs/");
    return at == std::string::npos ? "" : it->second.substr(at);
}

std::string ScanSettingsXml(const std::string& colorMode, const std::string& format, int dpi) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
           "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">"
           "<pwg:Version>2.0</pwg:Version><pwg:InputSource>Feeder</pwg:InputSource>"
           "<scan:ColorMode>" + colorMode + "</scan:ColorMode>"
           "<pwg:DocumentFormat>" + format + "</pwg:DocumentFormat>"
           "<scan:XResolution>" + std::to_string(dpi) + "</scan:XResolution>"
           "<scan:YResolution>" + std::to_string(dpi) + "</scan:YResolution>"
           "</scan:ScanSettings>";
}

}  // namespace qmtest
