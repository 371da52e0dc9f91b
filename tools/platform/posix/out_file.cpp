/*
 * Replaces a file in one step: the content goes to a hidden temporary file in the same directory,
 * and a rename puts it at the final path. The calls run Open, then Write one or more times, then
 * Commit, or Discard to give up. They share the descriptor, the temporary name and the final path.
 * A non-empty temporary name means a file this object created and still has to remove, so each
 * step that ends that duty clears it.
 */
#include "out_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "system.h"

namespace corvane::tool {
namespace {

std::string Failure(const std::string& what, const std::string& path) {
    return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

// The descriptor the handle holds.
int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

// Starts by discarding any earlier pending file, so one object can serve several outputs in turn.
bool PendingFile::Open(const std::string& path, std::string* why) {
    Discard();
    path_ = path;
    committed_ = false;
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        *why = "cannot write " + path + ": it names a directory";
        return false;
    }
    // The file takes the path by rename: a device or FIFO there (/dev/null)
    // would be replaced, not written.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *why = "cannot write " + path + ": " +
               (S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file") +
               " (- writes to standard output)";
        return false;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
        // The temporary file stays in the target's directory because rename cannot cross file
        // systems. For "out/a.der" the slash is at 3, the base is "a.der", and the name becomes
        // "out/.a.der.1f2e3d4c.tmp" for a random value of 0x1f2e3d4c.
        temporary_ = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                     "." + base + suffix + ".tmp";
        // O_EXCL makes creation fail with EEXIST if the name is taken, which is the one error that
        // earns another random name. The process umask narrows mode 0666.
        handle_ =
            open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (handle_ >= 0) return true;
        if (errno != EEXIST) break;
    }
    *why = Failure("create", path);
    // Without this, a later Discard would unlink a name this object did not create.
    temporary_.clear();
    return false;
}

bool PendingFile::Write(std::string_view content, std::string* why) {
    if (Fd(handle_) < 0) {
        *why = "cannot write " + path_ + ": not open";
        return false;
    }
    // write may accept fewer bytes than asked, so the loop continues from what is done; an
    // interrupted call is repeated with nothing lost.
    for (size_t done = 0; done < content.size();) {
        const ssize_t n = write(Fd(handle_), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *why = Failure("write", path_);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before Commit renames, or a crash could leave the final name on
    // incomplete content.
    if (fsync(Fd(handle_)) != 0) {
        *why = Failure("write", path_);
        return false;
    }
    return true;
}

bool PendingFile::Commit(std::string* why) {
    if (Fd(handle_) < 0) {
        *why = "cannot write " + path_ + ": not open";
        return false;
    }
    const bool closed = close(Fd(handle_)) == 0;
    // Cleared whatever close returned, so that Discard on the failure path does not close the same
    // descriptor number twice.
    handle_ = -1;
    if (!closed || rename(temporary_.c_str(), path_.c_str()) != 0) {
        *why = Failure("write", path_);
        Discard();
        return false;
    }
    committed_ = true;
    temporary_.clear();
    // The new name is an entry of the directory, which needs its own fsync. The rename has already
    // taken effect, so a failure here does not change the result.
    const int dir = open(os::DirectoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync(dir);
        close(dir);
    }
    return true;
}

// May be called at any time and repeatedly: after Commit the temporary name is empty, so the
// finished file is left alone.
void PendingFile::Discard() {
    if (Fd(handle_) >= 0) close(Fd(handle_));
    handle_ = -1;
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
}

}  // namespace corvane::tool
