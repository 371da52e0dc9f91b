// The DLL's side of platform/unload.h.
#pragma once

namespace corvane::platform::win32 {

// Runs what CallAtUnload registered, the last first, each once. Called by
// the DLL's entry point when FreeLibrary unloads it.
void RunUnloadHandlers();

}  // namespace corvane::platform::win32
