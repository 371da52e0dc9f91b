#include "help.h"

namespace corvane::tool::os {

const char kKeyFooter[] =
    "Environment (paths must be absolute; a relative one is refused):\n"
    "  CORVANE_KEYINF_CONF    settings file (default: <directory of "
    "libCorvaneKeyInfUser.so>/../etc/corvane/keyinf.conf when that exists, else "
    "<sysconfdir>/corvane/keyinf.conf)\n"
    "  CORVANE_MIDDLEWARE     middleware module (default: libTzCorvaneCspV2.so beside the library, "
    "else the loader's search)\n"
    "  CORVANE_REGISTRY_ROOT  provider registry tree (default: registry/ in the settings file's "
    "directory)\n"
    "  CORVANE_SYSFS_ROOT     root of the HID device list <root>/bus/hid/devices (default: /sys)\n"
    "  CORVANE_SOFTKEY_DIR    the software key's store (default: $XDG_DATA_HOME/corvane-softkey, "
    "else ~/.local/share/corvane-softkey)\n"
    "Exit status: 0 success; 1 a negative answer; 2 bad usage; 3 a failure.";

const char kSoftkeyFooter[] =
    "Environment:\n"
    "  CORVANE_SOFTKEY_DIR           the store, an absolute path (default: "
    "$XDG_DATA_HOME/corvane-softkey, else ~/.local/share/corvane-softkey); --store overrides it\n"
    "  CORVANE_KEYINF_CONF           settings file init derives the authentication key from "
    "(default: <directory of corvane-softkey>/../etc/corvane/keyinf.conf when that exists, else "
    "<sysconfdir>/corvane/keyinf.conf)\n"
    "  CORVANE_SOFTKEY_LOCK_WAIT_MS  how long a key's lock is waited for, in milliseconds "
    "(default: 10000)\n"
    "Exit status: 0 success; 1 a negative answer; 2 bad usage; 3 a failure.";

const char kStoreDefault[] =
    "CORVANE_SOFTKEY_DIR, else $XDG_DATA_HOME/corvane-softkey, else ~/.local/share/corvane-softkey";

}  // namespace corvane::tool::os
