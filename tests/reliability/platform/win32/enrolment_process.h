// Another process enrolling on the software key: here enrol_child.exe,
// started with CreateProcessW, since there is no fork. It inherits this
// process's environment, where the test put the settings, the store and the
// middleware.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

namespace corvane::reliability {

// Started by the constructor, the process lists the keys (binding the
// library to the key's module), then waits until Go() and then makes
// one enrolment (EnrolOnce). A process still running when the object goes
// is killed.
class EnrolmentProcess {
public:
    EnrolmentProcess(const std::string& serial, const std::string& requestFile) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE childIn = nullptr, childOut = nullptr;
        if (!CreatePipe(&childIn, &go_, &inherit, 0)) return;
        if (!CreatePipe(&ready_, &childOut, &inherit, 0)) {
            CloseHandle(childIn);
            return;
        }
        // Only the child's ends are inherited.
        SetHandleInformation(go_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(ready_, HANDLE_FLAG_INHERIT, 0);
        std::wstring line = Quoted(Wide(CORVANE_ENROL_CHILD)) + L" " + Quoted(Wide(serial)) + L" " +
                            Quoted(Wide(requestFile));
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = childIn;
        si.hStdOutput = childOut;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                           nullptr, &si, &pi)) {
            CloseHandle(pi.hThread);
            process_ = pi.hProcess;
        }
        CloseHandle(childIn);
        CloseHandle(childOut);
    }
    ~EnrolmentProcess() {
        Kill();
        for (HANDLE h : {go_, ready_})
            if (h) CloseHandle(h);
    }
    EnrolmentProcess(const EnrolmentProcess&) = delete;
    EnrolmentProcess& operator=(const EnrolmentProcess&) = delete;

    bool started() const { return process_ != nullptr; }

    // Returns once the process is ready and has been told to enrol: the time
    // it takes to start (long under Wine) is not part of what follows.
    void Go() {
        if (!go_) return;
        char ready = 0;
        DWORD n = 0;
        if (ReadFile(ready_, &ready, 1, &n, nullptr) && n == 1)
            (void)WriteFile(go_, "g", 1, &n, nullptr);
        CloseHandle(go_);
        go_ = nullptr;
    }

    // Exit code 0 within the time limit; a process past it is ended, so a
    // stuck lock fails the test instead of hanging it.
    bool Succeeded() {
        if (!process_) return false;
        DWORD code = 1;
        if (WaitForSingleObject(process_, 120 * 1000) != WAIT_OBJECT_0) {
            Kill();
            return false;
        }
        const bool exited = GetExitCodeProcess(process_, &code);
        CloseHandle(process_);
        process_ = nullptr;
        return exited && code == 0;
    }

    // Ends the process where it stands and waits for it.
    void Kill() {
        if (!process_) return;
        TerminateProcess(process_, 137);
        WaitForSingleObject(process_, INFINITE);
        CloseHandle(process_);
        process_ = nullptr;
    }

private:
    static std::wstring Wide(const std::string& s) {
        std::wstring w(s.size() + 1, L'\0');
        const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), int(w.size()));
        w.resize(n > 0 ? size_t(n - 1) : 0);
        return w;
    }
    // One argument as the child's command-line parser reads it back.
    static std::wstring Quoted(const std::wstring& a) {
        std::wstring q = L"\"";
        size_t backslashes = 0;
        for (wchar_t c : a) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            q.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
            backslashes = 0;
            q.push_back(c);
        }
        q.append(backslashes * 2, L'\\');
        return q + L"\"";
    }

    HANDLE process_ = nullptr, go_ = nullptr, ready_ = nullptr;
};

}  // namespace corvane::reliability
