/*
 * Parses a program's command line and reports errors as a line on stderr and, with --json, as an
 * object on stdout. ParseCommandLine examines the raw arguments before CLI11 does: it settles the
 * JSON choice, answers a leading --version and rejects an unknown subcommand by name. Help and
 * usage errors from CLI11 arrive as exceptions and become exit codes, while an empty result lets
 * the caller go on. The stderr line is escaped as a whole just before it is written, so its parts
 * can be assembled raw.
 */
#include "cli.h"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

namespace corvane::tool {
namespace {

using nlohmann::json;

// The subcommand as typed: the first argument that is neither an option nor
// the value of one of the program's own options; empty when there is none.
std::string FirstPositional(CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // After "--" the next argument is positional even if it starts with a dash.
        if (arg == "--") return i + 1 < argc ? argv[i + 1] : "";
        if (arg.empty() || arg[0] != '-') return arg;
        // A value joined with "=" is part of this argument, so there is no following one to skip.
        if (arg.find('=') != std::string::npos) continue;
        for (const CLI::Option* opt : app.get_options()) {
            // Type size 0 marks a flag, which takes no value. If --store takes one, "--store x
            // list" skips x and yields list.
            if (opt->get_type_size() != 0 && opt->check_name(arg)) {
                ++i;
                break;
            }
        }
    }
    return {};
}

}  // namespace

int ExitOf(const ErrorReport& e) { return e.usage ? kExitUsage : kExitFailure; }

void ReportError(const std::string& program, const ErrorReport& e, bool json,
                 const nlohmann::json* partial) {
    std::string line = program + (e.command.empty() ? "" : " " + e.command) + ": " + e.message;
    nlohmann::json error = {
        {"command", e.command.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.command)},
        {"kind", e.usage ? "usage" : "failure"},
        {"message", e.message}};
    if (e.code) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(*e.code));
        line += e.returned ? std::string(" ") + hex + " (" + e.name + "): " + e.explanation
                           : " (" + e.name + " " + hex + ": " + e.explanation + ")";
        error["code"] = hex;
        error["name"] = e.name;
        error["explanation"] = e.explanation;
    }
    if (!e.cause.empty()) {
        line += "; " + e.cause;
        error["cause"] = e.cause;
    }
    std::cerr << DisplaySafe(line) << '\n';
    if (!json) return;
    // Works on a copy, so the caller's partial result stays as it was.
    nlohmann::json object = partial != nullptr ? *partial : nlohmann::json::object();
    object["error"] = error;
    std::cout << object.dump(2) << '\n';
}

bool HasFlag(int argc, char** argv, std::string_view flag) {
    for (int i = 1; i < argc; ++i) {
        // What follows "--" is positional, so a flag spelled there doesn't count.
        if (std::string_view(argv[i]) == "--") return false;
        if (std::string_view(argv[i]) == flag) return true;
    }
    return false;
}

std::string VersionText(const std::string& program) {
    return program + " " CORVANE_BUILD_VERSION "\n" +
           "built with " CORVANE_LIBRARY_BUILT_WITH
           " (library file version " CORVANE_LIBRARY_FILE_VERSION ")\n";
}

std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv,
                                    const std::string& program,
                                    const std::function<std::string()>& more) {
    // Taken from the raw arguments because a failed parse must also be reported in the requested
    // form.
    const bool json = HasFlag(argc, argv, "--json");
    if (argc >= 2 && std::string_view(argv[1]) == "--version") {
        // Calling an empty std::function would throw, so it is tested first.
        std::cout << VersionText(program) << (more ? more() : std::string());
        return kExitOk;
    }
    const std::string first = FirstPositional(app, argc, argv);
    // With a filter, get_subcommands searches the registered subcommands, so this works before
    // anything is parsed.
    const bool known =
        !first.empty() &&
        !app.get_subcommands([&](CLI::App* sub) { return sub->check_name(first); }).empty();
    ErrorReport usage;
    usage.usage = true;
    if (!first.empty() && !known) {
        usage.message = "unknown subcommand " + first + " (run " + program + " --help)";
        ReportError(program, usage, json);
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e) == 0 ? kExitOk : kExitUsage;
        usage.command = known ? first : "";
        usage.message = first.empty() ? "no subcommand given" : std::string(e.what());
        usage.message += " (run " + program + (known ? " " + first : "") + " --help)";
        ReportError(program, usage, json);
        return kExitUsage;
    }
    return std::nullopt;
}

std::string DisplaySafe(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // C1 controls are two bytes in UTF-8, 0xC2 and then 0x80 to 0x9F. Other bytes from 0x80 up
        // pass through, which keeps accented and Chinese text readable.
        const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c >= 0x20 && c != 0x7F && !c1) {
            out += static_cast<char>(c);
            continue;
        }
        // Stepping i consumes the second byte of the pair, so C2 9B comes out once, as \x9B.
        const unsigned value = c1 ? static_cast<unsigned char>(text[++i]) : c;
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", value);
        out += hex;
    }
    return out;
}

}  // namespace corvane::tool
