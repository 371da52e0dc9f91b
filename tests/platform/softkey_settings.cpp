// The software key's settings reader, for the tables both readers share.
#include "corvane/softkey_status.h"
#include "settings_fixture.h"
#include "softkey/settings.h"

namespace corvane::platform {

std::optional<SoftKeySettingsRead> ReadSettingsAsSoftKey() {
    SoftKeySettingsRead r;
    softkey::AuthSettings auth{};
    const uint32_t status = softkey::LoadAuthSettings(&auth, &r.why);
    r.taken = status == CVSK_OK;
    r.refused = status == CVSK_SETTINGS;
    if (r.taken) {
        r.key.assign(reinterpret_cast<const char*>(auth.rootKey), sizeof auth.rootKey);
        r.tag.assign(reinterpret_cast<const char*>(auth.tag), sizeof auth.tag);
    }
    return r;
}

}  // namespace corvane::platform
