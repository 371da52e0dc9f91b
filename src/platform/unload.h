// Work that must be done when the library is unloaded.
#pragma once

namespace corvane::platform {

// Registers fn to run when the library is unloaded, the last registered
// first; false when it cannot be registered. Linux: an exit handler of the
// library, run by the dlclose that unloads it or at exit, while the other
// threads still run. Windows: run by the DLL's entry point when FreeLibrary
// unloads it, before OpenSSL's own cleanup; never at process exit, where the
// system has already stopped the other threads wherever they were, perhaps
// holding a lock fn would wait for. Code linked into a program rather than
// the DLL is never unloaded there: fn does not run.
bool CallAtUnload(void (*fn)());

}  // namespace corvane::platform
