// Reading a small file that someone else may have planted: never waited on (a
// FIFO, device or socket is refused before anything reads from it), bounded
// in size, and, where a symlink could redirect it, never through one. The
// one reader of the library, the software key and the tools: it depends on
// nothing but the C library (and on Windows the system's file calls), so
// each of them can link it without linking the others.
//
// On Windows a file is read only when it is a disk file (GetFileType), a
// directory counts as not regular, and Links::Refuse refuses a reparse point
// of any kind (symbolic link, junction, ...) as POSIX refuses a symlink. A
// pipe or device is opened only with anonymous impersonation, so its server
// cannot act as the reader.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::platform {

enum class FileProblem {
    None,
    Missing,     // no such file (or a path component is missing)
    NoAccess,    // permission denied
    Symlink,     // a symbolic link where none is followed
    NotRegular,  // a FIFO, device, socket or directory
    TooLarge,    // more than the limit
    Changed,     // grew or was replaced while it was read
    Failed,      // any other system error
};

// Whether a symbolic link as the last path component is followed. Earlier
// components are always followed.
enum class Links { Follow, Refuse };

struct FileCheck {
    FileProblem problem = FileProblem::None;
    int error = 0;      // errno of the failing call (Windows: its last error), when there was one
    mode_t type = 0;    // the file type found (S_IFMT bits), when known
    uint64_t size = 0;  // its size, when known
};

// An open file: a descriptor (-1: none), on Windows a HANDLE (null: none).
#if defined(_WIN32)
using FileHandle = void*;
#else
using FileHandle = int;
#endif

// Opens `path` read-only for a read of at most `limit` bytes without waiting
// on it: a stat first refuses what is not a regular file without opening it,
// then the open (O_NONBLOCK | O_NOCTTY | O_CLOEXEC, plus O_NOFOLLOW with
// Links::Refuse) and an fstat of what was opened. On success *fd is the open
// file (the caller closes it); otherwise it is none. Windows: the attributes
// first, then CreateFileW (sharing read, write and delete, as a POSIX open
// locks nothing; FILE_FLAG_OPEN_REPARSE_POINT with Links::Refuse), then the
// type, attributes and size of what was opened.
FileCheck OpenRegularFile(const char* path, size_t limit, Links links, FileHandle* fd);

// The whole file, at most `limit` bytes, into *out (emptied first; empty on
// failure). Read into one buffer sized from fstat, so no copy of the
// contents is left behind in freed memory; a file that grows while it is
// read past what fstat said is Changed (or TooLarge past the limit).
FileCheck ReadRegularFile(const char* path, size_t limit, Links links, std::vector<uint8_t>* out);

// Words for a failed check, for messages: "is a FIFO, not a regular file",
// "is larger than 65536 bytes", "does not exist", ...
std::string DescribeFileProblem(const FileCheck& check, size_t limit);

// Zeros n bytes at p, in a way the compiler does not leave out (for file
// contents that hold a secret).
void WipeBytes(void* p, size_t n);

}  // namespace corvane::platform
