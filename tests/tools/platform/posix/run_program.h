// Programs run as a user runs them, and what the tool tests find different
// from one system to the other: here POSIX, with a HID device list of files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace tools_test {

// The fixture lays out a HID entry of the key's IDs: the library counts one
// key device.
inline constexpr int kKeyDevicesShown = 1;
// The provider registration is the build tree's registry tree.
inline constexpr bool kRegisterProvider = false;
// FIFOs can be made.
inline constexpr bool kFifos = true;
// A file that is a device.
inline constexpr char kDeviceFile[] = "/dev/null";
// What the system says of a file in a directory that does not exist.
inline constexpr char kNoSuchDirectory[] = ": No such file or directory";
// The library's result for a middleware file that is no module: the
// loader's failure is ERROR_MOD_NOT_FOUND.
inline constexpr char kNotAModuleCode[] = "0x0000007E";

// What the tools' environment holds beyond the store and the HID list:
// nothing, the software key lies beside the library in the build tree.
inline std::vector<std::string> ToolEnvironment() { return {}; }

// The path as the tools show it.
inline std::string Shown(const std::string& path) { return path; }

// The environment of this process, NAME=value each.
inline std::vector<std::string> ProcessEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    return env;
}

// Runs `program` (a bare name is looked up in PATH) with `env` as its whole
// environment and its standard streams from and to the files; its exit
// status, 128 + the signal that ended it, or -1 when it cannot be run.
inline int RunProgram(const std::string& program, const std::vector<std::string>& args,
                      std::vector<std::string> env, const std::filesystem::path& in,
                      const std::filesystem::path& out, const std::filesystem::path& err) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The library file version the build made, the longest name's suffix
// (libCorvaneKeyInfUser.so.6.4.0.8; its links carry less).
inline std::string LibraryFileVersion(const std::string& build) {
    std::string version;
    const std::string prefix = "libCorvaneKeyInfUser.so.";
    for (const auto& e : std::filesystem::directory_iterator(build + "/lib")) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.size() - prefix.size() > version.size())
            version = name.substr(prefix.size());
    }
    return version;
}

// The library file corvane-key --version says is in use.
inline std::string LibraryInUse(const std::string& build) {
    return std::filesystem::canonical(build + "/lib").string() + "/libCorvaneKeyInfUser.so." +
           LibraryFileVersion(build);
}

}  // namespace tools_test
