// The command line from GetCommandLineW, standard streams in binary mode,
// UTF-8 text to a console through WriteConsoleW, paths of either slash.
#include "system.h"

#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <vector>

#include "win32/wide.h"

namespace corvane::tool::os {
namespace {

bool IsSlash(char c) { return c == '/' || c == '\\'; }

// GetConsoleMode succeeds only for a console handle, so output redirected to a file or pipe gives
// false and keeps its ordinary stream buffer.
bool IsConsole(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// A console shows UTF-16: the UTF-8 text is converted a whole character at
// a time (a character split across two writes waits for its rest).
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {
        setp(buffer_, buffer_ + sizeof buffer_);
    }
    // Nothing more can arrive to complete a split character, so the remaining bytes are written as
    // they are.
    ~ConsoleBuffer() override { Write(true); }

protected:
    // Called when the buffer is full. Write leaves at most three bytes of an unfinished character
    // behind, so there is room for c afterwards.
    int_type overflow(int_type c) override {
        if (!Write(false)) return traits_type::eof();
        if (c != traits_type::eof()) {
            *pptr() = static_cast<char>(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return Write(false) ? 0 : -1; }

private:
    // Writes what is buffered up to the last whole character (everything
    // when `all`), keeping the rest at the start of the buffer.
    bool Write(bool all) {
        // The last bytes decide how much can go. If the buffer ends in C3, the first half of a
        // two-byte character, then back is 1 and length 2, so that byte waits. If it ends in C3
        // A9, A9 is skipped as a continuation, back reaches 2, and all is written.
        const size_t used = static_cast<size_t>(pptr() - pbase());
        size_t whole = used;
        if (!all) {
            // The last lead byte, and whether its character is complete.
            for (size_t back = 1; back <= 4 && back <= used; ++back) {
                const unsigned char c = static_cast<unsigned char>(buffer_[used - back]);
                if ((c & 0xC0) == 0x80) continue;
                const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
                if (length > back) whole = used - back;
                break;
            }
        }
        bool ok = true;
        if (whole > 0) {
            const std::wstring text = Wide(std::string_view(buffer_, whole));
            DWORD written = 0;
            ok = WriteConsoleW(console_, text.data(), static_cast<DWORD>(text.size()), &written,
                               nullptr) != 0;
        }
        // The held bytes move to the front and setp resets the write position, so pbump has to
        // step over them again. This happens even when the console write failed: that text is
        // dropped, not retried.
        std::memmove(buffer_, buffer_ + whole, used - whole);
        setp(buffer_, buffer_ + sizeof buffer_);
        pbump(static_cast<int>(used - whole));
        return ok;
    }

    HANDLE console_;
    char buffer_[4096];
};

}  // namespace

// The console buffers and the stream buffers they displaced. Only a stream that is a console gets
// an entry; the others stay null.
struct ProgramStart::Consoles {
    std::unique_ptr<ConsoleBuffer> out, err;
    std::streambuf* oldOut = nullptr;
    std::streambuf* oldErr = nullptr;
};

// Prefers the wide command line and uses argv only when that cannot be split. args_ must be
// complete before pointers_ is filled, as growing the vector would move the strings.
ProgramStart::ProgramStart(int argc, char** argv) : consoles_(new Consoles) {
    int n = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n)) {
        for (int i = 0; i < n; ++i) args_.push_back(Narrow(wide[i]));
        // CommandLineToArgvW returns the array and its strings as one block, so a single LocalFree
        // releases them all.
        LocalFree(wide);
    } else {
        args_.assign(argv, argv + argc);
    }
    for (std::string& a : args_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);

    // Text already buffered has to go out under the old translation mode before the switch to
    // binary.
    std::fflush(nullptr);
    for (FILE* f : {stdin, stdout, stderr}) (void)_setmode(_fileno(f), _O_BINARY);
    if (IsConsole(GetStdHandle(STD_OUTPUT_HANDLE))) {
        // Output pending in the old buffer must appear before text written through the new one.
        std::cout.flush();
        consoles_->out = std::make_unique<ConsoleBuffer>(GetStdHandle(STD_OUTPUT_HANDLE));
        consoles_->oldOut = std::cout.rdbuf(consoles_->out.get());
    }
    if (IsConsole(GetStdHandle(STD_ERROR_HANDLE))) {
        consoles_->err = std::make_unique<ConsoleBuffer>(GetStdHandle(STD_ERROR_HANDLE));
        consoles_->oldErr = std::cerr.rdbuf(consoles_->err.get());
    }
}

// The streams outlive this object, so they get their old buffers back before consoles_ is
// destroyed; otherwise they would point at freed memory. The flush comes first, while the console
// buffers are still attached, and their destructors then write any leftover bytes.
ProgramStart::~ProgramStart() {
    std::cout.flush();
    std::cerr.flush();
    if (consoles_->out) std::cout.rdbuf(consoles_->oldOut);
    if (consoles_->err) std::cerr.rdbuf(consoles_->oldErr);
}

bool StderrIsTerminal() { return IsConsole(GetStdHandle(STD_ERROR_HANDLE)); }

std::optional<std::string> Environment(const char* name) {
    const std::wstring wname = Wide(name);
    std::vector<wchar_t> buf(256);
    for (;;) {
        // On success n excludes the terminating zero and is below the buffer size; when the buffer
        // is too small it is the size needed. The loop asks again because the value may have grown
        // in between.
        const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), DWORD(buf.size()));
        if (n == 0) return std::nullopt;  // unset or empty
        if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
        buf.resize(n);  // n counts the terminating zero here
    }
}

// "C:\a", "C:/a" and "\\server\share" qualify. "C:a" depends on the drive's current directory and
// "\a" on the current drive, so neither does.
bool IsAbsolutePath(std::string_view p) {
    const bool drive = p.size() >= 3 &&
                       ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                       p[1] == ':' && IsSlash(p[2]);
    const bool unc = p.size() >= 3 && IsSlash(p[0]) && IsSlash(p[1]);
    return drive || unc;
}

std::string AbsolutePath(const std::string& path) {
    const std::wstring w = Wide(path);
    // The first call returns the size with the terminating zero, the second the length without it.
    // A second result of n or more means the path grew between the calls, and counts as failure.
    const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (w.empty() || n == 0) return {};
    std::wstring full(n, L'\0');
    const DWORD m = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (m == 0 || m >= n) return {};
    full.resize(m);
    return Narrow(full);
}

// Windows keeps few links: the full path is how a person reads it.
std::string ShownPath(const std::string& path) {
    const std::string full = AbsolutePath(path);
    return full.empty() ? path : full;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos) return ".";
    // C:\file and \file: the root keeps its slash.
    if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool RemoveFile(const std::string& path) {
    // A file that was already absent counts as removed.
    return DeleteFileW(Wide(path).c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}

std::string LocalZoneName(int64_t) {
    TIME_ZONE_INFORMATION zone{};
    // TIME_ZONE_ID_UNKNOWN is a success: the zone has no daylight saving time, and its standard
    // name still applies.
    switch (GetTimeZoneInformation(&zone)) {
        case TIME_ZONE_ID_DAYLIGHT:
            return Narrow(zone.DaylightName);
        case TIME_ZONE_ID_STANDARD:
        case TIME_ZONE_ID_UNKNOWN:
            return Narrow(zone.StandardName);
        default:
            return {};
    }
}

void Pause(std::chrono::milliseconds duration) {
    // A negative count cast to DWORD would become a wait of many days, so it is treated as zero.
    Sleep(duration.count() <= 0 ? 0 : static_cast<DWORD>(duration.count()));
}

}  // namespace corvane::tool::os
