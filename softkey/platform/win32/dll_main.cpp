// The key module's entry point. OpenSSL runs without its own exit handler
// inside a client's process: each thread's OpenSSL state goes when the
// thread ends, and when the client unloads the module, OpenSSL is released
// after the module's own objects. At process exit nothing is released: the
// other threads have already been stopped anywhere.
#include <windows.h>

#include <openssl/crypto.h>

#include <cstddef>

#include "corvane/middleware.h"

// The record layout of the 32-bit interface, on this target too.
static_assert(sizeof(SlotFunctionList) == TZ_FUNCTION_LIST_SIZE_I386);
static_assert(offsetof(SigningParameters, requestInfo) == 32 &&
              offsetof(SigningParameters, requestSignature) == 56 &&
              offsetof(SigningParameters, deviceSignature) == 312 &&
              sizeof(SigningParameters) == 2620);

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_THREAD_DETACH:
            OPENSSL_thread_stop();
            break;
        case DLL_PROCESS_DETACH:
            if (reserved == nullptr) {  // FreeLibrary
                OPENSSL_thread_stop();
                OPENSSL_cleanup();
            }
            break;
        default:
            break;
    }
    return TRUE;
}
