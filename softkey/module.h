// Process state of the key module shared by the slot operations and the
// control interface.
#pragma once

#include <string>

namespace corvane::softkey {

// The store the slot operations use in this process.
std::string CurrentStoreDir();
void SetStoreOverride(const char* dir);

}  // namespace corvane::softkey
