// The settings file's form, as the library and the software key both read
// it: any text is taken or refused without a fault; what is taken holds a
// root key of 16 and a tag of 4 printable ASCII characters, each found in the
// text; and a final line break changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/settings_file.h"

namespace {

bool Printable(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane::platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string key, tag, why;
    const bool ok = ParseDeviceAuthSettings(text, &key, &tag, &why);
    if (ok != why.empty()) abort();
    if (ok && (key.size() != kRootKeyLength || tag.size() != kDiversificationTagLength ||
               !Printable(key) || !Printable(tag) || text.find(key) == std::string_view::npos ||
               text.find(tag) == std::string_view::npos))
        abort();
    if (size < kSettingsFileMaxSize) {
        std::string key2, tag2, why2;
        const bool ok2 = ParseDeviceAuthSettings(std::string(text) + "\n", &key2, &tag2, &why2);
        if (ok2 != ok || key2 != key || tag2 != tag) abort();
    }
    return 0;
}
