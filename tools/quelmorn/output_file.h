// Output files that appear whole or not at all. Each is written under a fresh
// hidden name in the folder of its final name (created exclusively, never
// through a link), then renamed onto the final name: an interrupted run
// leaves no half-written file under a name the user asked for, and a link
// planted at that name is replaced, never written through.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qmtool {

// The system's text for an errno value ("No space left on device").
std::string SystemReason(int error);

// True when something exists under `path`, a dangling link included.
bool NameTaken(const std::string& path);

// Opens `path` for reading when it is a regular file (not a device, a pipe
// or a folder; a link to a regular file is followed). nullptr with `problem`
// naming the file and the reason.
std::FILE* OpenRegularFile(const std::string& path, std::string* problem);
// The size of an open file.
std::uint64_t FileSize(std::FILE* file);
// Copies up to `limit` bytes from the descriptor `in` (from its offset, up
// to its end) to `out` (at its offset), in the kernel where the file systems
// allow. The number of bytes copied, or -1 when a read or write fails (errno
// tells why).
std::int64_t CopyFileBytes(int in, int out, std::uint64_t limit);
// Copies the rest of `in` to `out` through their descriptors (`in` must
// hold no bytes read ahead: a stream not read from yet); false when a read or
// write fails (errno tells why).
bool CopyStream(std::FILE* in, std::FILE* out);

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // a file not published is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file beside `finalPath`. False with `problem`
    // naming the folder and the system's reason.
    bool Create(const std::string& finalPath, std::string* problem);
    // The open file, for writing (and reading back) while it is not published.
    std::FILE* Stream() const { return stream_; }
    int Descriptor() const;
    // Notes the system's reason of a failed write, for the message of Publish
    // or of the caller (errno at the time of the call, when it is set).
    void NoteFailure();
    std::string Failure(const std::string& doing) const;

    // Whether Publish makes the file durable first.
    enum class Sync {
        kDurable,  // its bytes reach the disk (fsync) before it takes its name
        kNone,     // the system writes it back in its own time, as cp does
    };
    // Flushes and closes the file, then renames it onto its final name: with
    // `replace` an existing name (a link too) is replaced atomically, without
    // it an existing name is left alone and the call fails. On failure the
    // temporary file is removed and `problem` names the file and the reason.
    // Either way the name never shows a part of the file to other programs;
    // only kDurable also keeps it whole through a system crash.
    bool Publish(bool replace, Sync sync, std::string* problem);
    // Removes the temporary file (nothing is published).
    void Discard();

    const std::string& FinalPath() const { return final_; }
    const std::string& TemporaryPath() const { return temp_; }

private:
    std::string final_;
    std::string temp_;
    std::FILE* stream_ = nullptr;
    int error_ = 0;  // errno of the first failure noted
};

// Removes every temporary output file still open in the process: for an exit
// forced by a second signal or an overdue library. Safe from any thread (not
// from a signal handler).
void RemoveTemporaryOutputs();

// A folder of the process's own under the temporary directory ($TMPDIR, else
// /tmp), made owner-only, for the library's temporary files and the tool's
// own work files; it is removed with all it holds by RemoveWorkDir() (also
// from RemoveTemporaryOutputs()). "" and `problem` set when it cannot be made.
std::string MakeWorkDir(std::string* problem);
void RemoveWorkDir();

}  // namespace qmtool
