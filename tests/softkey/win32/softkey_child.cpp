// Another process using the software key, for the tests that need one on
// Windows, where there is no fork: it loads the module as the tests do, in
// the environment it inherits (the store, settings and lock wait), does the
// one thing its arguments name, and ends with that call's status as its exit
// code. What it has to tell while it runs goes to its standard output; its
// standard input ending tells it to stop.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/middleware.h"
#include "corvane/softkey_control.h"

namespace {

SlotFunctionList g_list{};

template <class Fn>
Fn Symbol(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

std::wstring Wide(const std::string& s) {
    std::wstring w(s.size() + 1, L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), int(w.size()));
    w.resize(n > 0 ? size_t(n - 1) : 0);
    return w;
}

// The slot of the plugged key of that serial; 0 when there is none.
uint32_t SlotOf(const char* serial) {
    uint32_t slots[TZ_MAX_SLOTS], count = TZ_MAX_SLOTS;
    if (g_list.SlotEnumerate(1, slots, &count) != 0) return 0;
    for (uint32_t i = 0; i < count; ++i) {
        char buf[33];
        uint32_t n = sizeof buf;
        if (g_list.SlotGetSerialNumber(slots[i], buf, &n) == 0 && std::string(buf, n) == serial)
            return slots[i];
    }
    return 0;
}

bool Tell(const void* data, DWORD n) {
    DWORD done = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), data, n, &done, nullptr) && done == n;
}

// Until the parent closes our input.
void AwaitEnd() {
    char c;
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n == 1) {
    }
}

bool Append(HANDLE log, const std::string& text) {
    DWORD done = 0;
    return WriteFile(log, text.data(), DWORD(text.size()), &done, nullptr) && done == text.size();
}

std::vector<uint8_t> SyntheticCert(uint32_t n) {
    std::vector<uint8_t> out = {0x30, 0x82, 0x01, 0x00};
    out.resize(260, 0xA5);
    for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(n >> (24 - 8 * i));
    return out;
}

int Run(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    auto arg = [&](int i) -> const char* { return i < argc ? argv[i] : ""; };
    if (role == "hold") {
        // The lock as another process's key holds it, until told.
        HANDLE h = CreateFileW(Wide(arg(2)).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, 0, nullptr);
        OVERLAPPED at{};
        const bool held = h != INVALID_HANDLE_VALUE &&
                          LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at);
        if (!Tell(held ? "y" : "n", 1)) return 1;
        AwaitEnd();
        return 0;
    }
    HMODULE module = LoadLibraryExW(Wide(CORVANE_SOFTKEY_MODULE).c_str(), nullptr,
                                    LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) return 2;
    auto get = Symbol<TzSlotGetFunctionListFn>(module, TZ_SLOT_GET_FUNCTION_LIST_NAME);
    g_list.size = sizeof g_list;
    g_list.version = TZ_FUNCTION_LIST_VERSION;
    if (get == nullptr || get(&g_list) != 0 || g_list.SlotInitialize() != 0) return 3;
    const char* serial = arg(2);

    if (role == "provision") {
        auto provision = Symbol<decltype(&CvskKeyProvision)>(module, "CvskKeyProvision");
        return int(provision(nullptr, serial, CVSK_DEVICE_RSA1024, 0x01020304,
                             uint32_t(std::atoi(arg(3)))));
    }
    if (role == "plug") {
        auto plug = Symbol<decltype(&CvskKeyPlug)>(module, "CvskKeyPlug");
        return int(plug(nullptr, serial, uint32_t(std::atoi(arg(3)))));
    }
    if (role == "check") {
        auto check = Symbol<decltype(&CvskStoreCheck)>(module, "CvskStoreCheck");
        char why[512];
        return int(check(nullptr, serial, why, sizeof why));
    }
    const uint32_t slot = SlotOf(serial);
    if (slot == 0) return int(CVSK_NO_SUCH_SLOT);
    if (role == "create") {
        uint32_t c = 0;
        return int(g_list.ContainerCreate(slot, arg(3), &c));
    }
    if (role == "begin") {
        const uint32_t rc = g_list.SlotBeginExchange(slot);
        if (rc == 0) g_list.SlotEndExchange(slot);
        return int(rc);
    }
    if (role == "begin-signal") {
        // Tells when its exchange has begun.
        const uint32_t rc = g_list.SlotBeginExchange(slot);
        if (rc != 0) return int(rc);
        const bool told = Tell("x", 1);
        g_list.SlotEndExchange(slot);
        return told ? 0 : 1;
    }
    if (role == "bracket") {
        // open and close texts around each exchange, appended to the log.
        const std::string open = arg(3), close = arg(4);
        const int rounds = std::atoi(arg(5)), pauseUs = std::atoi(arg(6));
        HANDLE log =
            CreateFileW(Wide(arg(7)).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_ALWAYS, 0, nullptr);
        if (log == INVALID_HANDLE_VALUE) return 4;
        bool ok = true;
        for (int i = 0; i < rounds && ok; ++i) {
            ok = g_list.SlotBeginExchange(slot) == 0 && Append(log, open);
            Sleep(DWORD(pauseUs / 1000 + 1));
            uint32_t count = 0;
            ok = ok && g_list.ContainerEnumerate(slot, nullptr, &count) == 0 &&
                 Append(log, close) && g_list.SlotEndExchange(slot) == 0;
        }
        CloseHandle(log);
        return ok ? 0 : 1;
    }
    if (role == "mutate") {
        // As ProcessesChangingOneKeyAtOnceLoseNothing's children do on POSIX;
        // the first failure's status ends it.
        const int k = std::atoi(arg(3)), each = std::atoi(arg(4));
        for (int i = 0; i < each; ++i) {
            uint32_t c = 0, handles[TZ_MAX_CONTAINERS], count = TZ_MAX_CONTAINERS;
            const std::string name = "p" + std::to_string(k) + "-" + std::to_string(i);
            const std::vector<uint8_t> cert = SyntheticCert(uint32_t(k * 100 + i));
            uint32_t rc = g_list.ContainerEnumerate(slot, handles, &count);
            for (uint32_t h = 0; rc == 0 && h < count; ++h)
                rc = g_list.ContainerControl(handles[h], 0x33);
            if (rc == 0) rc = g_list.ContainerCreate(slot, name.c_str(), &c);
            if (rc == 0) rc = g_list.KeyPairGenerate(c, 2, 2, 256, 6);
            if (rc == 0) rc = g_list.CertificateWrite(c, 2, cert.data(), uint32_t(cert.size()));
            if (rc != 0) return int(rc);
        }
        return 0;
    }
    if (role == "write-certs") {
        // Certificates numbered from `first` into the key's one container,
        // each number told once written, until it is killed.
        uint32_t handle = 0, count = 1;
        if (g_list.ContainerEnumerate(slot, &handle, &count) != 0 || count != 1) return 21;
        for (uint32_t n = uint32_t(std::strtoul(arg(3), nullptr, 10));; ++n) {
            const std::vector<uint8_t> cert = SyntheticCert(n);
            if (g_list.CertificateWrite(handle, 2, cert.data(), uint32_t(cert.size())) != 0)
                return 22;
            if (!Tell(&n, sizeof n)) return 23;
        }
    }
    return 99;
}

}  // namespace

int main(int argc, char** argv) {
    const int rc = Run(argc, argv);
    std::fflush(nullptr);
    // No unload at exit: ExitProcess stops the module where it stands.
    ExitProcess(UINT(rc));
}
