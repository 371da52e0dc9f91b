// The DLL's entry point. OpenSSL runs without its own exit handler inside a
// client's process: each thread's OpenSSL state goes when the thread ends,
// and when the client unloads the DLL, the library's own unload work
// (platform/unload.h) is done first and OpenSSL released after it. At
// process exit nothing is released: the other threads have already been
// stopped anywhere.
#include <windows.h>

#include <openssl/crypto.h>

#include "platform/win32/unload.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_THREAD_DETACH:
            OPENSSL_thread_stop();
            break;
        case DLL_PROCESS_DETACH:
            if (!reserved) {  // FreeLibrary
                corvane::platform::win32::RunUnloadHandlers();
                OPENSSL_thread_stop();
                OPENSSL_cleanup();
            }
            break;
        default:
            break;
    }
    return TRUE;
}
