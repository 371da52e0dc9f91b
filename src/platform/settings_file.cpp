#include "platform/settings_file.h"

#include <cstdint>
#include <vector>

#include "platform/file_read.h"

namespace corvane::platform {

namespace {

std::string_view Trim(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool PrintableAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

struct Setting {
    std::string_view name;
    size_t length;
    std::string_view value;
    size_t line = 0;  // 0: not set
};

std::string ValueProblem(const Setting& s) {
    std::string why = std::string(s.name) + " must be exactly " + std::to_string(s.length) +
                      " printable ASCII characters (line " + std::to_string(s.line) + " gives ";
    why += s.value.size() == s.length ? std::string("one that is not printable ASCII)")
                                      : std::to_string(s.value.size()) + ")";
    if (s.value.find('#') != std::string_view::npos)
        why += "; '#' starts a comment only at the start of a line";
    return why;
}

}  // namespace

bool ParseDeviceAuthSettings(std::string_view text, std::string* rootKey, std::string* tag,
                             std::string* why) {
    if (text.size() > kSettingsFileMaxSize) {
        *why = "larger than " + std::to_string(kSettingsFileMaxSize) + " bytes";
        return false;
    }
    Setting wanted[] = {{"root_key", kRootKeyLength, {}, 0},
                        {"diversification_tag", kDiversificationTagLength, {}, 0}};
    // Names seen, with the line that set them, to refuse a repeated one.
    std::vector<std::pair<std::string_view, size_t>> seen;
    size_t lineNumber = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = Trim(text.substr(at, end - at));
        at = end + 1;
        ++lineNumber;
        if (line.empty() || line.front() == '#') continue;
        const size_t eq = line.find('=');
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        if (eq == std::string_view::npos) {
            *why = where + "not a comment and no '=' in it";
            return false;
        }
        const std::string_view name = Trim(line.substr(0, eq));
        if (name.empty()) {
            *why = where + "no name before the '='";
            return false;
        }
        for (const auto& [n, l] : seen) {
            if (n == name) {
                *why = where + std::string(name) + " set a second time (first on line " +
                       std::to_string(l) + ")";
                return false;
            }
        }
        seen.emplace_back(name, lineNumber);
        for (Setting& s : wanted) {
            if (s.name == name) {
                s.value = Trim(line.substr(eq + 1));
                s.line = lineNumber;
            }
        }
    }
    for (const Setting& s : wanted) {
        if (s.line == 0) {
            *why = std::string(s.name) + " is not set";
            return false;
        }
        if (s.value.size() != s.length || !PrintableAscii(s.value)) {
            *why = ValueProblem(s);
            return false;
        }
    }
    rootKey->assign(wanted[0].value);
    tag->assign(wanted[1].value);
    return true;
}

SettingsFileResult ReadDeviceAuthSettings(const char* path, std::string* rootKey, std::string* tag,
                                          std::string* why) {
    std::vector<uint8_t> file;
    const FileCheck check = ReadRegularFile(path, kSettingsFileMaxSize, Links::Follow, &file);
    if (check.problem != FileProblem::None) {
        *why = DescribeFileProblem(check, kSettingsFileMaxSize);
        return check.problem == FileProblem::TooLarge ? SettingsFileResult::Malformed
                                                      : SettingsFileResult::Unreadable;
    }
    // The text holds the root key: wiped however the parse ends.
    struct Wipe {
        std::vector<uint8_t>& bytes;
        ~Wipe() { WipeBytes(bytes.data(), bytes.size()); }
    } wipe{file};
    const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    return ParseDeviceAuthSettings(text, rootKey, tag, why) ? SettingsFileResult::Ok
                                                            : SettingsFileResult::Malformed;
}

}  // namespace corvane::platform
