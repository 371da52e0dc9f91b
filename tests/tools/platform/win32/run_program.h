// Programs run as a user runs them, and what the tool tests find different
// from one system to the other: here Windows, where the HID devices and the
// provider registration are the system's.
#pragma once

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tools_test {

// The keys of the software key are not HID devices of the system.
inline constexpr int kKeyDevicesShown = 0;
// CheckKeyCSP reads the system's registry: the provider is registered there
// (in the Wine prefix) before a test runs.
inline constexpr bool kRegisterProvider = true;
// Windows has no FIFOs (its pipes are not files in a directory).
inline constexpr bool kFifos = false;
// A file that is a device.
inline constexpr char kDeviceFile[] = "NUL";
// The library's result for a middleware file that is no module: the
// loader's own, ERROR_BAD_EXE_FORMAT.
inline constexpr char kNotAModuleCode[] = "0x000000C1";

inline std::wstring Wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

inline std::string Narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// The path as the tools show it: the system's full path, backslashes only.
inline std::string Shown(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// What the tools' environment holds beyond the store: the software key,
// which is never put beside the DLL where the maker's module belongs.
inline std::vector<std::string> ToolEnvironment() {
    return {"CORVANE_MIDDLEWARE=" + Shown(CORVANE_SOFTKEY_MODULE)};
}

// What the tools say of a file in a directory that does not exist: the
// system's words for ERROR_PATH_NOT_FOUND and the code.
inline std::string NoSuchDirectoryText() {
    wchar_t* text = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, ERROR_PATH_NOT_FOUND, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring w = text != nullptr ? text : L"";
    if (text != nullptr) LocalFree(text);
    while (!w.empty() &&
           (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.'))
        w.pop_back();
    return ": " + Narrow(w) + " (3)";
}
inline const std::string kNoSuchDirectory = NoSuchDirectoryText();

// The environment of this process, NAME=value each (the hidden =C: entries
// left out).
inline std::vector<std::string> ProcessEnvironment() {
    std::vector<std::string> env;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1)
        if (*e != L'=') env.push_back(Narrow(e));
    FreeEnvironmentStringsW(block);
    return env;
}

// One argument as the program's command-line parser reads it back.
inline std::wstring Quoted(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring q = L"\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < a.size() && a[i] == L'\\') ++i, ++backslashes;
        if (i == a.size()) {
            q.append(backslashes * 2, L'\\');
            break;
        }
        q.append(a[i] == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        q.push_back(a[i]);
    }
    return q + L"\"";
}

// Runs `program` (a path) with `env` as its whole environment and its
// standard streams from and to the files, through CreateProcessW; its exit
// code, or -1 when it cannot be run.
inline int RunProgram(const std::string& program, const std::vector<std::string>& args,
                      std::vector<std::string> env, const std::filesystem::path& in,
                      const std::filesystem::path& out, const std::filesystem::path& err) {
    std::wstring line = Quoted(Wide(program));
    for (const std::string& a : args) line += L" " + Quoted(Wide(a));
    std::sort(env.begin(), env.end(), [](const std::string& a, const std::string& b) {
        return _stricmp(a.c_str(), b.c_str()) < 0;
    });
    std::wstring block;
    for (const std::string& e : env) block += Wide(e) + L'\0';
    block += L'\0';
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    auto open = [&](const std::filesystem::path& p, bool write) {
        return CreateFileW(p.wstring().c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                           write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE handles[3] = {open(in, false), open(out, true), open(err, true)};
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = handles[0];
    si.hStdOutput = handles[1];
    si.hStdError = handles[2];
    PROCESS_INFORMATION pi{};
    const bool started = handles[0] != INVALID_HANDLE_VALUE && handles[1] != INVALID_HANDLE_VALUE &&
                         handles[2] != INVALID_HANDLE_VALUE &&
                         CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                                        nullptr, &si, &pi);
    for (HANDLE h : handles)
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!started) return -1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

// The library file version the build made: CorvaneKeyInfUser.dll's
// version resource.
inline std::string LibraryFileVersion(const std::string& build) {
    const std::wstring dll = Wide(Shown(build + "/bin/CorvaneKeyInfUser.dll"));
    DWORD ignored = 0;
    std::vector<unsigned char> data(GetFileVersionInfoSizeW(dll.c_str(), &ignored));
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (data.empty() || !GetFileVersionInfoW(dll.c_str(), 0, DWORD(data.size()), data.data()) ||
        !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info)
        return {};
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info->dwFileVersionLS)) + "." +
           std::to_string(LOWORD(info->dwFileVersionLS));
}

// The library file corvane-key --version says is in use.
inline std::string LibraryInUse(const std::string& build) {
    return Shown(build + "/bin/CorvaneKeyInfUser.dll");
}

}  // namespace tools_test
