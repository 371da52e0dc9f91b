// The settings file's form, read the same way by the library (which
// authenticates to the key with these settings) and by the software key
// (which derives each key's authentication key from them): a file one of
// them takes and the other refuses would provision keys that no enrolment
// can authenticate to. Depends on nothing but the C library (and on Windows
// the system's file calls).
//
// The form:
// - at most 65536 bytes, a regular file (never waited on: see file_read.h);
// - lines end in LF; a CR before it and blanks (space, tab) around a name or
//   a value are ignored;
// - a line that is empty or whose first non-blank character is '#' is a
//   comment; a '#' anywhere else is part of the value;
// - every other line is `name = value`, split at the first '='; the name is
//   not empty and no name appears twice;
// - root_key is exactly 16 and diversification_tag exactly 4 printable ASCII
//   characters; other names are allowed and ignored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::platform {

inline constexpr size_t kSettingsFileMaxSize = 64 * 1024;
inline constexpr size_t kRootKeyLength = 16;
inline constexpr size_t kDiversificationTagLength = 4;

enum class SettingsFileResult {
    Ok,
    Unreadable,  // missing, not a regular file, no access, or a read error
    Malformed,   // not of the form above (too large included)
};

// Parses settings text. On success sets *rootKey and *tag; otherwise leaves
// them alone and says why in *why ("line 3: root_key set a second time").
bool ParseDeviceAuthSettings(std::string_view text, std::string* rootKey, std::string* tag,
                             std::string* why);

// Reads the file at `path` (an absolute path; symlinks are followed, as the
// file may be an administrator's link) and parses it. *why says what is
// wrong, without the path.
SettingsFileResult ReadDeviceAuthSettings(const char* path, std::string* rootKey, std::string* tag,
                                          std::string* why);

// The system's directory of the settings file and the registry tree, fixed
// when the project is configured: <sysconfdir>/corvane (/etc/corvane for a
// /usr install). Windows has none (empty): the DLL's settings are beside it
// and the registry is the system's.
extern const char* const kSystemConfigDirectory;

// What joins a directory and a file name in the paths below: '/', on
// Windows '\'.
extern const char kPathSeparator;

// The directory of the settings file and the registry tree for code living
// in `ownDir` (the library's directory, or a tool's): <ownDir>/../etc/corvane
// when anything is there (the build tree; a prefix whose lib/ and etc/ sit
// side by side, wherever it was moved), else `systemDir`. An empty ownDir
// (not known) gives systemDir. A file or a dangling link in the first place
// still counts as there, so what is wrong with it is reported rather than
// another directory read in its stead. Windows: ownDir itself (the DLL's
// directory, where its installer puts keyinf.conf), systemDir when it is
// empty; an empty result means no directory is known.
std::string ConfigDirectory(const std::string& ownDir,
                            const char* systemDir = kSystemConfigDirectory);

}  // namespace corvane::platform
