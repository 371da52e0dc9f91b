/*
 * Answers the tools' questions to the system with POSIX calls and std::filesystem. Apart from
 * ProgramStart, which keeps its own copy of the arguments, these are independent functions without
 * shared state. Failures come back as an empty value, the input path or false, not as exceptions
 * from the filesystem calls, which use the error_code overloads.
 */
#include "system.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <filesystem>
#include <thread>

namespace corvane::tool::os {

// Bytes pass unchanged and a terminal shows UTF-8: nothing to set up.
struct ProgramStart::Consoles {};

// pointers_ refers into the strings of args_, so args_ must not change afterwards. The closing
// null follows the argv convention and is not counted by argc().
ProgramStart::ProgramStart(int argc, char** argv) : args_(argv, argv + argc) {
    for (std::string& a : args_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
}

// Defined here because unique_ptr needs the complete Consoles type to destroy it, and the header
// only declares that type.
ProgramStart::~ProgramStart() = default;

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::optional<std::string> Environment(const char* name) {
    // secure_getenv returns null in a set-user-ID or similar program, so such a program sees every
    // setting as unset.
    const char* v = secure_getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string AbsolutePath(const std::string& path) {
    std::error_code ec;
    // With the working directory /work, "../a" first becomes "/work/../a" and then "/a"; links are
    // not consulted.
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? std::string() : p.lexically_normal().string();
}

std::string ShownPath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path shown = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : shown.string();
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/a" gives "/", "out/a" gives "out"; without the special case a file in the root would give
    // an empty string.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

std::string LocalZoneName(int64_t instant) {
    // Matters where time_t is narrower than 64 bits: the cast below would otherwise turn the
    // instant into a different one.
    if (instant < std::numeric_limits<time_t>::min() ||
        instant > std::numeric_limits<time_t>::max())
        return {};
    const time_t t = static_cast<time_t>(instant);
    std::tm there{};
    if (localtime_r(&t, &there) == nullptr || there.tm_zone == nullptr) return {};
    return there.tm_zone;
}

void Pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace corvane::tool::os
