// What the store needs of the file system: its directory kept to its owner,
// directory listings, removals and the atomic replacement of a file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_read.h"

namespace corvane::softkey::os {

// A path that names the same file whatever the current directory.
bool IsAbsolutePath(std::string_view path);

// Whether `dir` may hold a store: a directory of this user that no one else
// can write and that this user can read (followed when it is a link; its
// target is judged). CVSK_OK; CVSK_KEY_NOT_FOUND when it does not exist;
// CVSK_STORE_UNSAFE or CVSK_NO_STORE with what is wrong in `problem`, worded
// to follow the directory's name ("is writable by others (mode 0703); ...").
uint32_t CheckPrivateDirectory(const std::string& dir, std::string* problem);
// Leaves an existing directory to its owner alone.
bool RestrictToOwner(const std::string& dir);
// Creates `path` and its missing parents, each new one its owner's alone;
// false with the reason in `problem`.
bool MakePrivateDirectories(const std::string& path, std::string* problem);
// Creates one directory others may read; false with the reason.
bool MakeDirectory(const std::string& path, std::string* problem);

enum class Listing { Ok, Missing, Failed };
// The names in `dir` but . and ..; with Failed the reason in `problem`.
Listing ListDirectory(const std::string& dir, std::vector<std::string>* names,
                      std::string* problem);

bool Exists(const std::string& path);
// Whether a failed read found no file there, as opposed to one it may not
// or cannot read.
bool IsAbsent(const platform::FileCheck& check);

enum class Removal { Removed, Missing, Failed };
Removal RemoveFile(const std::string& path, std::string* problem = nullptr);
Removal RemoveEmptyDirectory(const std::string& path, std::string* problem = nullptr);

// Writes `data` into the new file `temporary` (this user's alone), makes it
// durable, puts it in the place of `target` in one step and makes that step
// durable. Both lie in `dir`. On failure `temporary` is gone and `target`
// untouched.
bool ReplaceWithNewFile(const std::string& dir, const std::string& temporary,
                        const std::string& target, std::span<const uint8_t> data);
// Makes the removal of a file from `dir` durable.
void SyncDirectory(const std::string& dir);

// Whether the library reads a HID device list laid out as files (the HID
// tree of the store); false where it asks the system for the devices.
bool HidFileTreeRead();
// Whether `root` is the kernel's own device tree, never written.
bool IsSystemDeviceTree(const std::string& root);

}  // namespace corvane::softkey::os
