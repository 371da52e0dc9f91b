// The reader on Windows. A disk path cannot be a FIFO there, but a path the
// caller is handed can name a pipe (\\.\pipe\...), a device (\\.\NUL, CON,
// COM1) or a reparse point leading anywhere: the attributes are judged
// before the open, and the type, attributes and size of what was opened
// after it, so only a disk file within the limit is ever read.
#include "platform/file_read.h"

#include <windows.h>

#include <sys/stat.h>

#include <new>
#include <string>

#include "platform/win32/wide.h"

namespace corvane::platform {
namespace {

// What a failed call says about the file. The network's "no such path" is
// missing only when an open says it: the attributes of a pipe or device fail
// with it too.
FileCheck FromError(DWORD err, bool opened) {
    FileCheck c;
    c.error = static_cast<int>(err);
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY:
        case ERROR_INVALID_DRIVE:
            c.problem = FileProblem::Missing;
            break;
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            c.problem = opened ? FileProblem::Missing : FileProblem::Failed;
            break;
        case ERROR_ACCESS_DENIED:
            c.problem = FileProblem::NoAccess;
            break;
        case ERROR_PIPE_BUSY:  // a pipe whose every instance is taken
            c.problem = FileProblem::NotRegular;
            c.type = S_IFIFO;
            break;
        default:
            c.problem = FileProblem::Failed;
            break;
    }
    return c;
}

// What a file's attributes and size say about reading it.
FileCheck Judge(DWORD attributes, uint64_t size, Links links, size_t limit) {
    FileCheck c;
    c.size = size;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && links == Links::Refuse) {
        c.problem = FileProblem::Symlink;
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        c.type = S_IFDIR;
        c.problem = FileProblem::NotRegular;
    } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
        c.type = S_IFCHR;
        c.problem = FileProblem::NotRegular;
    } else {
        c.type = S_IFREG;
        if (size > limit) c.problem = FileProblem::TooLarge;
    }
    return c;
}

uint64_t Size(DWORD high, DWORD low) { return (uint64_t(high) << 32) | low; }

const char* TypeName(mode_t type) {
    switch (type) {
        case S_IFIFO:
            return "a pipe";
        case S_IFCHR:
            return "a device";
        case S_IFDIR:
            return "a directory";
        default:
            return "not a disk file";
    }
}

FileCheck Open(const char* path, size_t limit, Links links, HANDLE* out) {
    *out = nullptr;
    if (!path || !*path) return {FileProblem::Missing, ERROR_FILE_NOT_FOUND, 0, 0};
    const std::wstring wide = Wide(path);
    if (wide.empty()) return {FileProblem::Missing, ERROR_INVALID_NAME, 0, 0};
    // The attributes first: a missing file, a directory, a reparse point not
    // to be followed or a file past the limit is refused without opening it.
    // For a link they are the link's own; what it leads to is judged once
    // opened. Pipes and devices have none (the call fails with some other
    // error), and a file's may be denied where the file itself is not: the
    // open below finds out what they are, and reads nothing.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    FileCheck c;
    if (GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
        const bool link = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
        c = Judge(data.dwFileAttributes, link ? 0 : Size(data.nFileSizeHigh, data.nFileSizeLow),
                  links, limit);
    } else if (const FileCheck failed = FromError(GetLastError(), false);
               failed.problem == FileProblem::Missing) {
        return failed;
    }
    if (c.problem != FileProblem::None) return c;
    // Anonymous impersonation: should the name have been replaced by a pipe,
    // its server learns nothing of the reader and cannot act as it.
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | SECURITY_SQOS_PRESENT |
                  SECURITY_ANONYMOUS;
    if (links == Links::Refuse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FromError(GetLastError(), true);
    const DWORD kind = GetFileType(h);
    if (kind != FILE_TYPE_DISK) {
        CloseHandle(h);
        c = {FileProblem::NotRegular, 0, 0, 0};
        c.type = kind == FILE_TYPE_PIPE ? S_IFIFO : kind == FILE_TYPE_CHAR ? S_IFCHR : 0;
        return c;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        c = FromError(GetLastError(), true);
        CloseHandle(h);
        return c;
    }
    c = Judge(info.dwFileAttributes, Size(info.nFileSizeHigh, info.nFileSizeLow), links, limit);
    if (c.problem != FileProblem::None) {
        CloseHandle(h);
        return c;
    }
    *out = h;
    return c;
}

}  // namespace

FileCheck OpenRegularFile(const char* path, size_t limit, Links links, FileHandle* fd) {
    try {
        HANDLE h = nullptr;
        const FileCheck c = Open(path, limit, links, &h);
        *fd = h;
        return c;
    } catch (const std::bad_alloc&) {
        *fd = nullptr;
        return {FileProblem::Failed, ERROR_NOT_ENOUGH_MEMORY, 0, 0};
    }
}

FileCheck ReadRegularFile(const char* path, size_t limit, Links links, std::vector<uint8_t>* out) {
    out->clear();
    HANDLE h = nullptr;
    FileCheck c = OpenRegularFile(path, limit, links, &h);
    if (c.problem != FileProblem::None) return c;
    try {
        // One byte more than the size said, to see a file that grew.
        out->resize(static_cast<size_t>(c.size) + 1);
    } catch (const std::bad_alloc&) {
        CloseHandle(h);
        return {FileProblem::Failed, ERROR_NOT_ENOUGH_MEMORY, c.type, c.size};
    }
    size_t done = 0;
    while (done < out->size()) {
        const size_t left = out->size() - done;
        const DWORD want = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!::ReadFile(h, out->data() + done, want, &n, nullptr)) {
            c = FromError(GetLastError(), true);
            if (c.problem == FileProblem::Missing) c.problem = FileProblem::Failed;
            break;
        }
        if (n == 0) break;
        done += n;
    }
    CloseHandle(h);
    if (c.problem == FileProblem::None && done == out->size())
        c.problem = done > limit ? FileProblem::TooLarge : FileProblem::Changed;
    if (c.problem != FileProblem::None) {
        SecureZeroMemory(out->data(), out->size());
        out->clear();
        return c;
    }
    out->resize(done);
    c.size = done;
    return c;
}

std::string DescribeFileProblem(const FileCheck& check, size_t limit) {
    switch (check.problem) {
        case FileProblem::None:
            return "is readable";
        case FileProblem::Missing:
            return "does not exist";
        case FileProblem::NoAccess:
            return "cannot be read: access denied";
        case FileProblem::Symlink:
            return "is a reparse point (symbolic link or junction), which is not followed here";
        case FileProblem::NotRegular:
            return std::string("is ") + TypeName(check.type) + ", not a regular file";
        case FileProblem::TooLarge:
            return "is larger than " + std::to_string(limit) + " bytes";
        case FileProblem::Changed:
            return "changed while it was read";
        case FileProblem::Failed:
            break;
    }
    return "cannot be read: system error " +
           std::to_string(static_cast<unsigned long>(check.error));
}

void WipeBytes(void* p, size_t n) { SecureZeroMemory(p, n); }

}  // namespace corvane::platform
