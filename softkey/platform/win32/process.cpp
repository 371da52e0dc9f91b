#include "platform/process.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <memory>
#include <new>
#include <vector>

#include "platform/store_files.h"
#include "platform/win32/wide.h"

namespace corvane::softkey::os {

std::optional<std::string> Setting(const char* name) {
    const std::wstring wname = Wide(name);
    std::vector<wchar_t> buf(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), DWORD(buf.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
        buf.resize(n);  // n counts the terminating zero here
    }
}

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

std::string OwnDirectory() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&OwnDirectory), &self))
        return {};
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(self, buf.data(), DWORD(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            std::wstring path(buf.data(), n);
            const size_t sep = path.find_last_of(L"\\/");
            return sep == std::wstring::npos ? std::string() : Narrow(path.substr(0, sep));
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

// %LOCALAPPDATA%\Corvane\SoftKey: the user's own data on this machine,
// never roamed to others.
std::string DefaultStoreDirectory() {
    std::string base;
    if (std::optional<std::string> v = Setting("LOCALAPPDATA"); v && IsAbsolutePath(*v)) {
        base = *v;
    } else {
        wchar_t* path = nullptr;
        if (SUCCEEDED(
                SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &path)))
            base = Narrow(path);
        CoTaskMemFree(path);
    }
    if (base.empty()) return {};
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    return base + "Corvane\\SoftKey";
}

// Fiber-local storage, whose end callback runs as each thread ends (a thread
// of no fibers has one). The callback is of the system's calling
// convention and gets the value alone, so each thread's value travels with
// the slot it belongs to.
namespace {

struct SlotState {
    DWORD index = FLS_OUT_OF_INDEXES;
    ThreadSlot::End end = nullptr;
    bool live = true;  // false once the slot is going: values are freed, not ended
};

struct Held {
    const SlotState* slot;
    void* value;
};

void WINAPI EndHeld(void* p) {
    std::unique_ptr<Held> held(static_cast<Held*>(p));
    if (held && held->value != nullptr && held->slot->live) held->slot->end(held->value);
}

SlotState* StateOf(uintptr_t key) { return reinterpret_cast<SlotState*>(key); }

}  // namespace

ThreadSlot::ThreadSlot(End end) {
    std::unique_ptr<SlotState> state(new (std::nothrow) SlotState);
    if (!state) return;
    state->end = end;
    state->index = FlsAlloc(EndHeld);
    if (state->index == FLS_OUT_OF_INDEXES) return;
    key_ = reinterpret_cast<uintptr_t>(state.release());
    ok_ = true;
}

ThreadSlot::~ThreadSlot() {
    if (!ok_) return;
    std::unique_ptr<SlotState> state(StateOf(key_));
    // Values of other threads that FlsFree hands to the callback are freed,
    // not ended: their threads may hold anything at this point.
    state->live = false;
    FlsFree(state->index);
}

void* ThreadSlot::Get() const {
    if (!ok_) return nullptr;
    auto* held = static_cast<Held*>(FlsGetValue(StateOf(key_)->index));
    return held != nullptr ? held->value : nullptr;
}

bool ThreadSlot::Set(void* value) {
    if (!ok_) return false;
    SlotState* state = StateOf(key_);
    auto* held = static_cast<Held*>(FlsGetValue(state->index));
    if (held == nullptr) {
        if (value == nullptr) return true;
        held = new (std::nothrow) Held{state, nullptr};
        if (held == nullptr) return false;
        if (!FlsSetValue(state->index, held)) {
            delete held;
            return false;
        }
    }
    held->value = value;
    return true;
}

}  // namespace corvane::softkey::os
