// What corvane-key and corvane-softkey share: exit codes, how an error is
// reported (a line on stderr, and {"error": ...} with --json), the version
// and the parse of the command line.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::tool {

enum Exit : int {
    kExitOk = 0,
    kExitNo = 1,       // a negative answer: certificate absent, a check failed, something unusable
    kExitUsage = 2,    // bad usage
    kExitFailure = 3,  // the library, the key, a file or the store failed
};

// A failure or a usage error.
struct ErrorReport {
    std::string command;           // the subcommand, empty when none was recognised
    std::string message;           // what failed, naming the file, path or key
    bool usage = false;            // bad usage (exit 2) rather than a failure (exit 3)
    std::optional<uint32_t> code;  // the library's or the key's result code
    bool returned = false;         // message is "<function> returned": the code follows it
    std::string name;              // of the code
    std::string explanation;       // of the code, one line
    std::string cause;             // what the tool found out beyond the code
};

int ExitOf(const ErrorReport& e);

// "<program>[ <command>]: <message>[ <code> (<name>): <explanation>][; <cause>]"
// (a code that no function returned: "<message> (<name> <code>: <explanation>)")
// on stderr, one line; with json also {"error": {...}} on stdout, added to
// `partial` (what the command found before it failed) when there is one.
void ReportError(const std::string& program, const ErrorReport& e, bool json,
                 const nlohmann::json* partial = nullptr);

// Whether `flag` is among the arguments (before a "--").
bool HasFlag(int argc, char** argv, std::string_view flag);

// The version lines: the build's version and the library file version the
// build made (libCorvaneKeyInfUser.so.<version>, CorvaneKeyInfUser.dll <version>).
std::string VersionText(const std::string& program);

// Parses the command line. Handles --version (as the first argument; `more`
// adds lines), an unknown subcommand, --help and every usage error, with
// {"error": ...} when --json is among the arguments. Returns the exit code
// when the program should stop, nothing when the parse succeeded.
std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv,
                                    const std::string& program,
                                    const std::function<std::string()>& more = {});

// Text safe on a terminal: C0 and C1 control characters and DEL as \xNN.
std::string DisplaySafe(std::string_view text);

}  // namespace corvane::tool
