// Output files on Windows: the temporary file made with CREATE_NEW beside
// the path, flushed with FlushFileBuffers, put in place with MoveFileExW.
#include "out_file.h"

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <random>

#include "system.h"
#include "platform/win32/wide.h"

namespace corvane::tool {
namespace {

// handle_ is kept as an integer; its idle value -1 converts to INVALID_HANDLE_VALUE, which is what
// the open checks below compare with.
HANDLE Handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Takes the error as an argument, so Open can report the code saved from its last attempt.
std::string Failure(const std::string& what, const std::string& path, DWORD error) {
    return "cannot " + what + " " + path + ": " + platform::ErrorText(error);
}

// A name the system takes for a device in any directory (NUL, CON, COM1,
// nul.txt, ...), or a path in the device namespace (\\.\...).
bool NamesDevice(const std::string& path) {
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) return true;
    std::string name = os::FileNameOf(path);
    // Only the part before the first dot counts, since an extension does not stop a device name:
    // "nul.txt" is cut to "nul" and compared as "NUL". Trailing spaces and colons are dropped
    // next, so "con:" matches too.
    name = name.substr(0, name.find('.'));
    while (!name.empty() && (name.back() == ' ' || name.back() == ':')) name.pop_back();
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL" || name == "CONIN$" ||
        name == "CONOUT$")
        return true;
    // Matches COM1 to COM9 and LPT1 to LPT9. "COM10" has five characters and "COM0" fails the
    // digit range, so both pass as ordinary names.
    return name.size() == 4 && (name.rfind("COM", 0) == 0 || name.rfind("LPT", 0) == 0) &&
           name[3] >= '1' && name[3] <= '9';
}

}  // namespace

// Discards an earlier pending file, checks the target, then creates the temporary file that Write
// fills and Commit moves. On failure the object is left with no handle and no temporary name.
bool PendingFile::Open(const std::string& path, std::string* why) {
    Discard();
    path_ = path;
    committed_ = false;
    const std::string base = os::FileNameOf(path);
    if (base.empty()) {
        *why = "cannot write " + path + ": it names a directory";
        return false;
    }
    // The file takes the path by replacing it: a device there (NUL) would be
    // replaced, not written.
    const DWORD attributes = GetFileAttributesW(platform::Wide(path).c_str());
    // A path that does not exist yields INVALID_FILE_ATTRIBUTES, whose bits are all set; without
    // the first test a new file would look like a directory.
    const bool directory =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (directory || NamesDevice(path)) {
        *why = "cannot write " + path + ": " +
               (directory ? "it is a directory" : "it is not a regular file") +
               " (- writes to standard output)";
        return false;
    }
    // Keeps the trailing slash, so "out\a.der" gives "out\"; a bare name gives an empty string and
    // the temporary file lands in the working directory.
    const std::string dir = path.substr(0, path.size() - base.size());
    std::random_device random;
    // Starts as the one error that permits another attempt, so the loop runs at least once and
    // stops at any other error, or after 16 names already taken.
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 16 && error == ERROR_FILE_EXISTS; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
        temporary_ = dir + "." + base + suffix + ".tmp";
        // The share mode 0 keeps others from opening the file while it is being written.
        HANDLE h = CreateFileW(platform::Wide(temporary_).c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            handle_ = reinterpret_cast<std::intptr_t>(h);
            return true;
        }
        error = GetLastError();
    }
    *why = Failure("create", path, error);
    // The last name tried may belong to someone else's file, and Discard deletes whatever name is
    // stored here.
    temporary_.clear();
    return false;
}

// Each call continues where the previous one ended. An error leaves the file pending, for the
// caller to discard.
bool PendingFile::Write(std::string_view content, std::string* why) {
    if (Handle(handle_) == INVALID_HANDLE_VALUE) {
        *why = "cannot write " + path_ + ": not open";
        return false;
    }
    for (size_t done = 0; done < content.size();) {
        // WriteFile takes a 32-bit length, so the content goes in pieces of at most 1 MiB: 2.5 MiB
        // is written as 1, 1 and 0.5.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 20));
        DWORD n = 0;
        if (!WriteFile(Handle(handle_), content.data() + done, chunk, &n, nullptr) || n == 0) {
            *why = Failure("write", path_, GetLastError());
            return false;
        }
        done += n;
    }
    if (!FlushFileBuffers(Handle(handle_))) {
        *why = Failure("write", path_, GetLastError());
        return false;
    }
    return true;
}

bool PendingFile::Commit(std::string* why) {
    if (Handle(handle_) == INVALID_HANDLE_VALUE) {
        *why = "cannot write " + path_ + ": not open";
        return false;
    }
    // The handle was opened without sharing, so it must be closed before the file can be moved.
    const bool closed = CloseHandle(Handle(handle_)) != 0;
    handle_ = -1;
    // The first flag lets the move take over an existing file; the second makes the call return
    // only once the move has reached the disk.
    if (!closed || !MoveFileExW(platform::Wide(temporary_).c_str(), platform::Wide(path_).c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *why = Failure("write", path_, GetLastError());
        // handle_ is already -1 here, so this only deletes the temporary file.
        Discard();
        return false;
    }
    committed_ = true;
    temporary_.clear();
    return true;
}

// Closes before deleting, because the unshared handle would block the deletion. Once Commit has
// succeeded there is no name left, so the finished file stays.
void PendingFile::Discard() {
    if (Handle(handle_) != INVALID_HANDLE_VALUE) CloseHandle(Handle(handle_));
    handle_ = -1;
    if (!temporary_.empty()) DeleteFileW(platform::Wide(temporary_).c_str());
    temporary_.clear();
}

}  // namespace corvane::tool
