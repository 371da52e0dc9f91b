// The DLL's entry point. OpenSSL runs without its own exit handler inside a
// client's process: each thread's OpenSSL state goes when the thread ends,
// and OpenSSL itself when the client unloads the DLL. At process exit
// nothing is released: the other threads have already been stopped anywhere.
#include <windows.h>

#include <openssl/crypto.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_THREAD_DETACH:
            OPENSSL_thread_stop();
            break;
        case DLL_PROCESS_DETACH:
            if (!reserved) {  // FreeLibrary
                OPENSSL_thread_stop();
                OPENSSL_cleanup();
            }
            break;
        default:
            break;
    }
    return TRUE;
}
