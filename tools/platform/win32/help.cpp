/*
 * Holds the Windows wording of the help texts: environment settings with their defaults, and the
 * exit statuses. It is text alone, so %LOCALAPPDATA% appears literally and nothing is looked up
 * here.
 */
#include "help.h"

namespace corvane::tool::os {

// The file names repeat kLibraryName and kMiddlewareName in installation.cpp and must change with
// them. The last line has no newline.
const char kKeyFooter[] =
    "Environment (paths must be absolute, C:\\... or \\\\server\\...; a relative one is refused):\n"
    "  CORVANE_KEYINF_CONF    settings file (default: keyinf.conf beside CorvaneKeyInfUser.dll)\n"
    "  CORVANE_MIDDLEWARE     middleware module (default: TzCorvaneCspV2.dll beside the library, "
    "else the application's and the system's directories)\n"
    "  CORVANE_SOFTKEY_DIR    the software key's store (default: "
    "%LOCALAPPDATA%\\Corvane\\SoftKey)\n"
    "The provider registration is the system's registry; the HID devices are the system's.\n"
    "Exit status: 0 success; 1 a negative answer; 2 bad usage; 3 a failure.";

// The percent signs make this unsuitable as a printf format; it has to be printed as data.
const char kSoftkeyFooter[] =
    "Environment:\n"
    "  CORVANE_SOFTKEY_DIR           the store, an absolute path (default: "
    "%LOCALAPPDATA%\\Corvane\\SoftKey); --store overrides it\n"
    "  CORVANE_KEYINF_CONF           settings file init derives the authentication key from "
    "(default: keyinf.conf beside corvane-softkey.exe)\n"
    "  CORVANE_SOFTKEY_LOCK_WAIT_MS  how long a key's lock is waited for, in milliseconds "
    "(default: 10000)\n"
    "Exit status: 0 success; 1 a negative answer; 2 bad usage; 3 a failure.";

const char kStoreDefault[] = "CORVANE_SOFTKEY_DIR, else %LOCALAPPDATA%\\Corvane\\SoftKey";

}  // namespace corvane::tool::os
