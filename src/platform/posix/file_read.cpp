#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace corvane::platform {
namespace {

FileCheck FromErrno(int err, bool noFollow) {
    FileCheck c;
    c.error = err;
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            c.problem = FileProblem::Missing;
            break;
        case EACCES:
        case EPERM:
            c.problem = FileProblem::NoAccess;
            break;
        case ELOOP:
            // With O_NOFOLLOW, ELOOP is the final component being a link.
            c.problem = noFollow ? FileProblem::Symlink : FileProblem::Failed;
            break;
        default:
            c.problem = FileProblem::Failed;
            break;
    }
    return c;
}

// What a stat says about a file that is to be read: a regular file within
// the limit, or the problem.
FileCheck Judge(const struct stat& st, size_t limit) {
    FileCheck c;
    c.type = st.st_mode & S_IFMT;
    c.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (S_ISLNK(st.st_mode))
        c.problem = FileProblem::Symlink;
    else if (!S_ISREG(st.st_mode))
        c.problem = FileProblem::NotRegular;
    else if (c.size > limit)
        c.problem = FileProblem::TooLarge;
    return c;
}

const char* TypeName(mode_t type) {
    switch (type) {
        case S_IFIFO:
            return "a FIFO";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFSOCK:
            return "a socket";
        case S_IFDIR:
            return "a directory";
        case S_IFLNK:
            return "a symbolic link";
        default:
            return "not a plain file";
    }
}

}  // namespace

FileCheck OpenRegularFile(const char* path, size_t limit, Links links, FileHandle* fd) {
    *fd = -1;
    if (!path || !*path) return {FileProblem::Missing, ENOENT, 0, 0};
    const bool noFollow = links == Links::Refuse;
    // Refused before the open: opening a device or a FIFO already acts on it.
    struct stat st {};
    if ((noFollow ? lstat(path, &st) : stat(path, &st)) != 0) return FromErrno(errno, false);
    if (FileCheck c = Judge(st, limit); c.problem != FileProblem::None) return c;
    // It may have been replaced since: the open does not wait on what it
    // finds, and the fstat judges what was opened.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (noFollow) flags |= O_NOFOLLOW;
    int f;
    do f = open(path, flags);
    while (f < 0 && errno == EINTR);
    if (f < 0) return FromErrno(errno, noFollow);
    if (fstat(f, &st) != 0) {
        FileCheck c = FromErrno(errno, false);
        close(f);
        return c;
    }
    FileCheck c = Judge(st, limit);
    if (c.problem != FileProblem::None) {
        close(f);
        return c;
    }
    *fd = f;
    return c;
}

FileCheck ReadRegularFile(const char* path, size_t limit, Links links, std::vector<uint8_t>* out) {
    out->clear();
    int fd = -1;
    FileCheck c = OpenRegularFile(path, limit, links, &fd);
    if (c.problem != FileProblem::None) return c;
    try {
        // One byte more than fstat said, to see a file that grew.
        out->resize(static_cast<size_t>(c.size) + 1);
    } catch (const std::bad_alloc&) {
        close(fd);
        return {FileProblem::Failed, ENOMEM, c.type, c.size};
    }
    size_t done = 0;
    while (done < out->size()) {
        const ssize_t n = read(fd, out->data() + done, out->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            c = FromErrno(errno, false);
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (c.problem == FileProblem::None && done == out->size())
        c.problem = done > limit ? FileProblem::TooLarge : FileProblem::Changed;
    if (c.problem != FileProblem::None) {
        explicit_bzero(out->data(), out->size());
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
            return "cannot be read: permission denied";
        case FileProblem::Symlink:
            return "is a symbolic link, which is not followed here";
        case FileProblem::NotRegular:
            return std::string("is ") + TypeName(check.type) + ", not a regular file";
        case FileProblem::TooLarge:
            return "is larger than " + std::to_string(limit) + " bytes";
        case FileProblem::Changed:
            return "changed while it was read";
        case FileProblem::Failed:
            break;
    }
    return std::string("cannot be read: ") + std::strerror(check.error);
}

void WipeBytes(void* p, size_t n) { explicit_bzero(p, n); }

}  // namespace corvane::platform
