// What the tools need of the operating system: the command line and the
// standard streams, settings of the environment and paths. One header here,
// the sources of each system in its own folder (posix/, win32/).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tool::os {

// The program's arguments and standard streams as the tools use them, for
// the life of the object: the arguments as UTF-8 (on Windows taken from the
// wide command line, not from the code page), standard input and output
// passing bytes unchanged (DER goes through; no CR is added to a line end),
// and text on a console shown as the UTF-8 it is (on Windows written as
// UTF-16 with WriteConsoleW; anywhere else the bytes as they are).
class ProgramStart {
public:
    ProgramStart(int argc, char** argv);
    ~ProgramStart();
    ProgramStart(const ProgramStart&) = delete;
    ProgramStart& operator=(const ProgramStart&) = delete;

    int argc() const { return static_cast<int>(args_.size()); }
    char** argv() { return pointers_.data(); }

    struct Consoles;

private:
    std::vector<std::string> args_;
    std::vector<char*> pointers_;
    std::unique_ptr<Consoles> consoles_;
};

// Whether standard error is a terminal (on Windows a console).
bool StderrIsTerminal();

// A setting of the environment as UTF-8. Nothing when it is unset or empty,
// and in a program run with other rights than its caller's.
std::optional<std::string> Environment(const char* name);

// Whether `path` names the same file whatever the working directory:
// /... ; on Windows C:\... or \\server\... (either slash).
bool IsAbsolutePath(std::string_view path);

// `path` made absolute against the working directory, with . and ..
// resolved in the text alone; empty when that fails.
std::string AbsolutePath(const std::string& path);

// The path as a person reads it: links, . and .. resolved as far as the
// path exists; the path itself when that fails.
std::string ShownPath(const std::string& path);

// The directory part of a path: "." when it has none, the root for a file
// in the root.
std::string DirectoryOf(const std::string& path);

// The last part of a path.
std::string FileNameOf(const std::string& path);

// Removes a file; false when it is still there.
bool RemoveFile(const std::string& path);

// The name of the local time zone at an instant (seconds since 1970, UTC)
// as the system gives it ("CST"; on Windows the name of the zone's standard
// or summer time in force now, whose bias the library applies to every
// time); empty when it has none.
std::string LocalZoneName(int64_t instant);

// A pause of the calling thread (on Windows by Sleep: the thread library
// there misreads the build's 64-bit time_t and pauses under a second not at
// all).
void Pause(std::chrono::milliseconds duration);

}  // namespace corvane::tool::os
