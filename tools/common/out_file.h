// Output files written all or nothing: each is created, as a temporary file
// beside its path, before the work that fills it, and takes its path only
// when everything is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::tool {

class PendingFile {
public:
    // Creates the temporary file in the directory of `path` (mode 0666 less
    // the umask; on Windows the directory's access list). Fails with why
    // naming the path when the directory cannot take a file, or when the
    // path is a directory or no regular file (a device, /dev/null or NUL, a
    // FIFO or pipe); nothing is created then.
    bool Open(const std::string& path, std::string* why);
    // Writes the whole content and flushes it to the disk.
    bool Write(std::string_view content, std::string* why);
    // Renames the temporary file over the path and flushes the directory (on
    // Windows MoveFileExW, replacing and written through).
    bool Commit(std::string* why);
    // Removes the temporary file (nothing once committed).
    void Discard();

    const std::string& path() const { return path_; }
    bool committed() const { return committed_; }

    PendingFile() = default;
    ~PendingFile() { Discard(); }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

private:
    std::string path_, temporary_;
    // The open temporary file: a descriptor, on Windows a HANDLE; -1 for none.
    std::intptr_t handle_ = -1;
    bool committed_ = false;
};

}  // namespace corvane::tool
