// The library's registry here is a tree of files the installation lays out
// (config/registry), not the key's to write.
#include "platform/provider.h"

#include "corvane/softkey_status.h"

namespace corvane::softkey::os {

uint32_t RegisterProvider(std::string* why) {
    if (why != nullptr)
        *why = "the provider is registered by the installation's registry tree here";
    return CVSK_NOT_SUPPORTED;
}

uint32_t UnregisterProvider(std::string* why) { return RegisterProvider(why); }

}  // namespace corvane::softkey::os
