// The HID device interfaces of SetupAPI: every present interface of the HID
// class and the vendor and product ID in its device path.
#include "platform/hid.h"

#include <windows.h>
#include <setupapi.h>
extern "C" {  // the header declares no C linkage of its own
#include <hidsdi.h>
}

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "platform/win32/system.h"

namespace corvane::platform {
namespace {

// Up to four hexadecimal digits, as a conversion that stops at the first
// other character reads them.
uint32_t Hex4(std::string_view s) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && i < s.size(); ++i) {
        const char c = s[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            break;
        v = v * 16 + d;
    }
    return v;
}

struct DeviceListFree {
    void operator()(HDEVINFO set) const { SetupDiDestroyDeviceInfoList(set); }
};

struct DetailFree {
    void operator()(SP_DEVICE_INTERFACE_DETAIL_DATA_A* d) const { std::free(d); }
};

Status ListDevices(std::vector<uint32_t>* ids) {
    ids->clear();
    GUID hid;
    HidD_GetHidGuid(&hid);
    HDEVINFO raw =
        SetupDiGetClassDevsA(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (raw == INVALID_HANDLE_VALUE) return win32::LastError();
    std::unique_ptr<void, DeviceListFree> set(raw);
    SP_DEVICE_INTERFACE_DATA data;
    for (DWORD i = 0;; ++i) {
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(raw, nullptr, &hid, i, &data)) break;
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailA(raw, &data, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
        std::unique_ptr<SP_DEVICE_INTERFACE_DETAIL_DATA_A, DetailFree> detail(
            static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::calloc(1, size + 1)));
        if (!detail) continue;
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(raw, &data, detail.get(), size, nullptr, nullptr))
            continue;
        uint32_t v;
        if (HidEntryIds(detail->DevicePath, &v)) ids->push_back(v);
    }
    return Status::Ok;
}

}  // namespace

static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5, "the 32-bit detail record");

bool HidEntryIds(std::string_view path, uint32_t* ids) {
    std::string p(path.substr(0, 260));
    for (char& c : p)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const size_t vid = p.find("vid_");
    if (vid == std::string::npos) return false;
    const size_t pid = p.find("pid_", vid + 4);
    if (pid == std::string::npos) return false;
    *ids =
        Hex4(std::string_view(p).substr(vid + 4)) << 16 | Hex4(std::string_view(p).substr(pid + 4));
    return true;
}

Status ListHidDevices(std::vector<uint32_t>* ids) {
    try {
        return ListDevices(ids);
    } catch (const std::bad_alloc&) {
        return FromCode(ERROR_NOT_ENOUGH_MEMORY);
    }
}

}  // namespace corvane::platform
