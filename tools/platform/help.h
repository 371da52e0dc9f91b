// What --help says of the environment each tool reads and of its defaults,
// which differ from one system to the other.
#pragma once

namespace corvane::tool::os {

// The end of corvane-key's help: its environment and the exit status.
extern const char kKeyFooter[];
// The end of corvane-softkey's help.
extern const char kSoftkeyFooter[];
// The default store, as the help of corvane-softkey's --store gives it.
extern const char kStoreDefault[];

}  // namespace corvane::tool::os
