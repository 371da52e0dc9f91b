/* Status codes of the software key. Every code lies in 0x0A0000xx, apart
 * from the library's own codes; 0 is success. The codes that stand for an
 * ISO 7816 status word carry it, so Transmit can turn a status word into
 * its result. */
#ifndef CORVANE_SOFTKEY_STATUS_H
#define CORVANE_SOFTKEY_STATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* X(name, code, status word or 0, text) */
#define CVSK_STATUS_TABLE(X)                                                                       \
    X(CVSK_OK, 0x00000000u, 0x9000u, "success")                                                    \
    X(CVSK_BAD_ARGUMENT, 0x0A000001u, 0, "argument missing or out of range")                       \
    X(CVSK_BUFFER_TOO_SMALL, 0x0A000002u, 0, "buffer too small; needed length stored")             \
    X(CVSK_NOT_INITIALIZED, 0x0A000003u, 0, "SlotInitialize has not been called")                  \
    X(CVSK_BAD_FUNCTION_LIST, 0x0A000004u, 0, "function list too small or of another version")     \
    X(CVSK_NO_SUCH_SLOT, 0x0A000005u, 0, "no such slot: key unplugged, removed or damaged")        \
    X(CVSK_NO_SUCH_CONTAINER, 0x0A000006u, 0, "no such container")                                 \
    X(CVSK_NO_KEY_PAIR, 0x0A000007u, 0, "the container holds no key pair of that key spec")        \
    X(CVSK_NO_CERTIFICATE, 0x0A000008u, 0, "no certificate beside that key pair")                  \
    X(CVSK_UNSUPPORTED_KEY, 0x0A000009u, 0, "key type or size not supported")                      \
    X(CVSK_CONTAINER_EXISTS, 0x0A00000Au, 0, "a container of that name exists")                    \
    X(CVSK_KEY_FULL, 0x0A00000Bu, 0, "no room for another container")                              \
    X(CVSK_NO_CHALLENGE, 0x0A00000Cu, 0, "no outstanding challenge")                               \
    X(CVSK_AUTH_FAILED, 0x0A00000Du, 0, "device authentication failed")                            \
    X(CVSK_NOT_AUTHENTICATED, 0x0A00000Eu, 0, "device not authenticated for signing")              \
    X(CVSK_BAD_DATA, 0x0A00000Fu, 0, "malformed data")                                             \
    X(CVSK_CRYPTO_FAILED, 0x0A000010u, 0, "cryptographic operation failed")                        \
    X(CVSK_STORE_IO, 0x0A000011u, 0, "store could not be read or written")                         \
    X(CVSK_LOCK_FAILED, 0x0A000012u, 0,                                                            \
      "key lock could not be taken: lock file unusable, a symlink or not a regular file")          \
    X(CVSK_NOT_IN_EXCHANGE, 0x0A000013u, 0, "no exchange begun on that slot")                      \
    X(CVSK_NOT_SUPPORTED, 0x0A000014u, 0, "operation or mode not supported")                       \
    X(CVSK_SETTINGS, 0x0A000015u, 0, "settings file missing or malformed")                         \
    X(CVSK_BAD_SERIAL, 0x0A000016u, 0,                                                             \
      "serial must be 1 to 28 printable ASCII characters, none that separate names or serial "     \
      "lists")                                                                                     \
    X(CVSK_SERIAL_EXISTS, 0x0A000017u, 0, "a key with that serial exists")                         \
    X(CVSK_KEY_NOT_FOUND, 0x0A000018u, 0, "no key with that serial in the store")                  \
    X(CVSK_KEY_DAMAGED, 0x0A000019u, 0, "the key's file is damaged")                               \
    X(CVSK_NO_STORE, 0x0A00001Au, 0, "store directory missing or not usable")                      \
    X(CVSK_NO_CA, 0x0A00001Bu, 0, "the store has no manufacturer CA")                              \
    X(CVSK_INTERNAL, 0x0A00001Cu, 0, "internal failure")                                           \
    X(CVSK_KEY_BUSY, 0x0A00001Du, 0, "key busy: another session held its lock for the whole wait") \
    X(CVSK_STORE_UNSAFE, 0x0A00001Eu, 0,                                                           \
      "store directory writable by others or not the user's own")                                  \
    X(CVSK_TOO_MANY_PLUGGED, 0x0A00001Fu, 0, "32 keys are plugged already: unplug one first")      \
    X(CVSK_SW_END_OF_FILE, 0x0A000020u, 0x6282u, "end of file reached before the length read")     \
    X(CVSK_SW_WRONG_LENGTH, 0x0A000021u, 0x6700u, "APDU of wrong length")                          \
    X(CVSK_SW_SECURITY, 0x0A000022u, 0x6982u, "security status not satisfied")                     \
    X(CVSK_SW_NO_CURRENT_FILE, 0x0A000023u, 0x6986u, "no file selected")                           \
    X(CVSK_SW_WRONG_DATA, 0x0A000024u, 0x6A80u, "wrong data in the command")                       \
    X(CVSK_SW_FILE_NOT_FOUND, 0x0A000025u, 0x6A82u, "file not found")                              \
    X(CVSK_SW_WRONG_P1P2, 0x0A000026u, 0x6A86u, "incorrect P1 P2")                                 \
    X(CVSK_SW_OFFSET_OUTSIDE, 0x0A000027u, 0x6B00u, "offset outside the file")                     \
    X(CVSK_SW_INS_NOT_SUPPORTED, 0x0A000028u, 0x6D00u, "instruction not supported")                \
    X(CVSK_SW_CLA_NOT_SUPPORTED, 0x0A000029u, 0x6E00u, "class not supported")                      \
    X(CVSK_REGISTRY, 0x0A00002Au, 0,                                                               \
      "the provider's registry entries could not be written or removed")

enum CvskStatus {
#define CVSK_STATUS_ENUM(name, code, sw, text) name = code,
    CVSK_STATUS_TABLE(CVSK_STATUS_ENUM)
#undef CVSK_STATUS_ENUM
};

#ifdef __cplusplus
}
#endif

#endif
