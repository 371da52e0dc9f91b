// Reading a small file that someone else may have planted: never waited on (a
// FIFO, device or socket is refused before anything reads from it), bounded
// in size, and, where a symlink could redirect it, never through one. The
// one reader of the library, the software key and the tools: it depends on
// nothing but the C library, so each of them can link it without linking
// the others.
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
    int error = 0;     // errno of the failing call, when there was one
    mode_t type = 0;   // the file type found (S_IFMT bits), when known
    uint64_t size = 0; // its size, when known
};

// Opens `path` read-only for a read of at most `limit` bytes without waiting
// on it: a stat first refuses what is not a regular file without opening it,
// then the open (O_NONBLOCK | O_NOCTTY | O_CLOEXEC, plus O_NOFOLLOW with
// Links::Refuse) and an fstat of what was opened. On success *fd is the open
// descriptor (the caller closes it); otherwise *fd is -1.
FileCheck OpenRegularFile(const char* path, size_t limit, Links links, int* fd);

// The whole file, at most `limit` bytes, into *out (emptied first; empty on
// failure). Read into one buffer sized from fstat, so no copy of the
// contents is left behind in freed memory; a file that grows while it is
// read past what fstat said is Changed (or TooLarge past the limit).
FileCheck ReadRegularFile(const char* path, size_t limit, Links links, std::vector<uint8_t>* out);

// Words for a failed check, for messages: "is a FIFO, not a regular file",
// "is larger than 65536 bytes", "does not exist", ...
std::string DescribeFileProblem(const FileCheck& check, size_t limit);

}  // namespace corvane::platform
