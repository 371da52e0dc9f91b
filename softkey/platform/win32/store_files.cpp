// The store on Windows. Its directory carries a protected access list that
// grants this user alone; a directory whose list lets another account
// write, or that is another's, is refused, as the POSIX key refuses a mode
// others can write. A file is replaced by MoveFileExW with write-through
// after FlushFileBuffers, which also makes the directory's change durable.
#include "platform/store_files.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "corvane/softkey_status.h"
#include "platform/win32/security.h"
#include "platform/win32/wide.h"

namespace corvane::softkey::os {
namespace {

bool NoSuchPath(DWORD e) {
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ||
           e == ERROR_INVALID_DRIVE || e == ERROR_BAD_NETPATH || e == ERROR_BAD_NET_NAME;
}

struct LocalFreer {
    void operator()(void* p) const { LocalFree(p); }
};

}  // namespace

bool IsAbsolutePath(std::string_view p) {
    const bool drive = p.size() >= 3 &&
                       ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                       p[1] == ':' && (p[2] == '\\' || p[2] == '/');
    const bool unc =
        p.size() >= 3 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
    return drive || unc;
}

uint32_t CheckPrivateDirectory(const std::string& dir, std::string* problem) {
    auto refuse = [&](uint32_t rc, const std::string& what) {
        if (problem != nullptr) *problem = what;
        return rc;
    };
    const std::wstring wdir = Wide(dir);
    const DWORD attributes = GetFileAttributesW(wdir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        if (NoSuchPath(e)) return CVSK_KEY_NOT_FOUND;
        return refuse(CVSK_NO_STORE, "cannot be reached: " + ErrorText(e));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return refuse(CVSK_NO_STORE, "is not a directory");

    // The directory itself (a link is followed: its target is judged).
    HANDLE h = CreateFileW(wdir.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        return refuse(CVSK_NO_STORE, "cannot be read: " + ErrorText(e));
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD got =
        GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &sd);
    CloseHandle(h);
    std::unique_ptr<void, LocalFreer> sdOwner(sd);
    if (got != ERROR_SUCCESS)
        return refuse(CVSK_NO_STORE, "has an access list that cannot be read: " + ErrorText(got));

    UserSids me;
    if (!me.Load())
        return refuse(CVSK_NO_STORE, "cannot be judged: this user's account is not known");
    return JudgeAccess(owner, dacl, me, dir, problem);
}

bool RestrictToOwner(const std::string& dir) {
    // A list that lets no one else in stays as it is: the system may keep a
    // list in a form of its own (Wine keeps a file's mode).
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR held = nullptr;
    UserSids me;
    if (me.Load() &&
        GetNamedSecurityInfoW(Wide(dir).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &current, nullptr, &held) == ERROR_SUCCESS) {
        std::unique_ptr<void, LocalFreer> heldOwner(held);
        if (OnlyMine(current, me)) return true;
    }
    PrivateDescriptor sd;
    if (!sd.Make()) return false;
    return SetNamedSecurityInfoW(Wide(dir).data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, sd.dacl(), nullptr) == ERROR_SUCCESS;
}

namespace {

bool MakeDirs(const std::wstring& path, SECURITY_ATTRIBUTES* sa, DWORD* error) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
        *error = ERROR_DIRECTORY;
        return false;
    }
    const size_t sep = path.find_last_of(L"\\/");
    // Down to the drive ("C:\") or the share ("\\server\share\"), which exist or not.
    if (sep != std::wstring::npos && sep > 2 && !MakeDirs(path.substr(0, sep), sa, error))
        return false;
    if (CreateDirectoryW(path.c_str(), sa) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
    *error = GetLastError();
    return false;
}

}  // namespace

bool MakePrivateDirectories(const std::string& path, std::string* problem) {
    PrivateDescriptor sd;
    if (!sd.Make()) {
        if (problem != nullptr)
            *problem = "this user's access list cannot be made: " + ErrorText(GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.descriptor(), FALSE};
    DWORD error = ERROR_SUCCESS;
    if (!path.empty() && MakeDirs(Wide(path), &sa, &error)) return true;
    if (problem != nullptr)
        *problem = ErrorText(error == ERROR_SUCCESS ? ERROR_INVALID_NAME : error);
    return false;
}

bool MakeDirectory(const std::string& path, std::string* problem) {
    if (CreateDirectoryW(Wide(path).c_str(), nullptr)) return true;
    if (problem != nullptr) *problem = ErrorText(GetLastError());
    return false;
}

Listing ListDirectory(const std::string& dir, std::vector<std::string>* names,
                      std::string* problem) {
    names->clear();
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileExW(Wide(dir + "\\*").c_str(), FindExInfoBasic, &found,
                                FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND) return Listing::Ok;  // not even . and ..
        if (NoSuchPath(e)) return Listing::Missing;
        if (problem != nullptr) *problem = ErrorText(e);
        return Listing::Failed;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names->push_back(Narrow(name));
    } while (FindNextFileW(h, &found));
    const DWORD e = GetLastError();
    FindClose(h);
    if (e != ERROR_NO_MORE_FILES) {
        if (problem != nullptr) *problem = ErrorText(e);
        return Listing::Failed;
    }
    return Listing::Ok;
}

bool Exists(const std::string& path) {
    return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsAbsent(const platform::FileCheck& check) {
    return check.problem == platform::FileProblem::Missing &&
           (check.error == ERROR_FILE_NOT_FOUND || check.error == ERROR_PATH_NOT_FOUND);
}

namespace {

Removal Removed(BOOL ok, std::string* problem) {
    if (ok) return Removal::Removed;
    const DWORD e = GetLastError();
    if (NoSuchPath(e)) return Removal::Missing;
    if (problem != nullptr) *problem = ErrorText(e);
    return Removal::Failed;
}

}  // namespace

Removal RemoveFile(const std::string& path, std::string* problem) {
    return Removed(DeleteFileW(Wide(path).c_str()), problem);
}

Removal RemoveEmptyDirectory(const std::string& path, std::string* problem) {
    return Removed(RemoveDirectoryW(Wide(path).c_str()), problem);
}

namespace {

// A file open elsewhere cannot be replaced, whatever it shares: readers of
// the store open it without a lock, for as long as a read takes. So the
// replacement is tried again for a while before it fails.
bool MoveOver(const std::wstring& from, const std::wstring& to) {
    const ULONGLONG end = GetTickCount64() + 2000;
    for (DWORD pause = 1;; pause = std::min<DWORD>(pause * 2, 16)) {
        if (MoveFileExW(from.c_str(), to.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD e = GetLastError();
        if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || GetTickCount64() >= end)
            return false;
        Sleep(pause);
    }
}

}  // namespace

bool ReplaceWithNewFile(const std::string&, const std::string& temporary, const std::string& target,
                        std::span<const uint8_t> data) {
    const std::wstring wtmp = Wide(temporary);
    // No descriptor of its own: the file takes the directory's, this user's alone.
    HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk = DWORD(std::min<size_t>(data.size() - done, 1u << 20));
        DWORD n = 0;
        if (!WriteFile(h, data.data() + done, chunk, &n, nullptr) || n == 0) break;
        done += n;
    }
    bool ok = done == data.size() && FlushFileBuffers(h);
    ok = CloseHandle(h) && ok;
    if (!ok || !MoveOver(wtmp, Wide(target))) {
        DeleteFileW(wtmp.c_str());
        return false;
    }
    return true;
}

// A directory has no flush of its own here; the file system's journal keeps
// the removal.
void SyncDirectory(const std::string&) {}

// The library asks SetupAPI for the HID devices.
bool HidFileTreeRead() { return false; }

bool IsSystemDeviceTree(const std::string&) { return false; }

}  // namespace corvane::softkey::os
