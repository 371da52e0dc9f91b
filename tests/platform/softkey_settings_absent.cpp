// The Windows build has no software key: the shared tables check the
// library's reader alone there.
#include "settings_fixture.h"

namespace corvane::platform {

std::optional<SoftKeySettingsRead> ReadSettingsAsSoftKey() { return std::nullopt; }

}  // namespace corvane::platform
