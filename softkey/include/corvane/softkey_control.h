/* Control interface of the software key, for tests and tools. It lives in
 * the key module (libTzCorvaneCspV2.so, on Windows TzCorvaneCspV2.dll)
 * beside SlotGetFunctionList but is not part of the slot function list.
 * Its functions use the C calling convention.
 *
 * Every function returns 0 or a code of corvane/softkey_status.h. A store
 * argument of NULL means the store the module itself uses: the directory
 * in CORVANE_SOFTKEY_DIR, else $XDG_DATA_HOME/corvane-softkey, else
 * ~/.local/share/corvane-softkey; on Windows CORVANE_SOFTKEY_DIR, else
 * %LOCALAPPDATA%\Corvane\SoftKey (or the one set by CvskUseStore). Paths
 * are UTF-8. */
#ifndef CORVANE_SOFTKEY_CONTROL_H
#define CORVANE_SOFTKEY_CONTROL_H

#include <stdint.h>

#include "corvane/softkey_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The DLL's exports are named by its module definition file. */
#if defined(CORVANE_SOFTKEY_BUILDING) && !defined(_WIN32)
#define CVSK_EXPORT __attribute__((visibility("default")))
#else
#define CVSK_EXPORT
#endif

/* Device key types. */
#define CVSK_DEVICE_RSA1024 1u
#define CVSK_DEVICE_RSA2048 2u
#define CVSK_DEVICE_SM2 3u

/* Key files. */
#define CVSK_FILE_DEVICE_CERT 0x5000u
#define CVSK_FILE_DEVICE_PUBLIC 0x6000u
#define CVSK_FILE_DEVICE_PRIVATE 0x7000u
#define CVSK_FILE_CERT_WRITE 0x5555u

/* Operations, named by their byte offset in the 32-bit function list. */
#define CVSK_OP_SLOT_INITIALIZE 8u
#define CVSK_OP_SLOT_ENUMERATE 16u
#define CVSK_OP_SLOT_BEGIN_EXCHANGE 20u
#define CVSK_OP_SLOT_END_EXCHANGE 24u
#define CVSK_OP_SLOT_GET_INFO 36u
#define CVSK_OP_CONTAINER_CREATE 88u
#define CVSK_OP_CONTAINER_CONTROL 92u
#define CVSK_OP_CONTAINER_ENUMERATE 96u
#define CVSK_OP_KEY_PAIR_GENERATE 100u
#define CVSK_OP_CERTIFICATE_WRITE 104u
#define CVSK_OP_CERTIFICATE_READ 108u
#define CVSK_OP_DEVICE_AUTHENTICATE 148u
#define CVSK_OP_SLOT_CONTROL 216u
#define CVSK_OP_GET_CHALLENGE 244u
#define CVSK_OP_GET_DEVICE_INFO 268u
#define CVSK_OP_SLOT_GET_SERIAL_NUMBER 324u
#define CVSK_OP_SIGN_REQUEST 332u
#define CVSK_OP_KEY_PAIR_GET_STATE 352u
#define CVSK_OP_TRANSMIT 360u
#define CVSK_OP_SELECT_FILE 364u
#define CVSK_OP_PUBLIC_KEY_EXPORT 508u

/* Short text of a status code ("unknown status" for others); never null. */
CVSK_EXPORT const char* CvskStatusText(uint32_t status);

/* Makes the module's function list use this store in this process (NULL:
 * back to the environment's). The text is copied. */
CVSK_EXPORT uint32_t CvskUseStore(const char* store);

/* Creates the store directory (mode 0700; on Windows an access list of
 * this user alone) and its manufacturer CA if they do not exist yet. */
CVSK_EXPORT uint32_t CvskStoreCreate(const char* store);

/* Provisions a key: creates the store and CA when needed, generates the
 * device key pair, issues the device certificate, writes the key files and
 * derives the authentication key from the settings file (path in
 * CORVANE_KEYINF_CONF, else <module dir>/../etc/corvane/keyinf.conf when
 * that directory exists, else keyinf.conf in the system's settings directory,
 * /etc/corvane for a /usr install; on Windows keyinf.conf beside the module).
 * deviceKey: CVSK_DEVICE_*; the key starts plugged when plugged != 0.
 * A serial is 1 to 28 printable ASCII characters, none of
 * | , = + ; " \ < > # / and no space at either end (they would split the
 * serial list or the subject CN=<serial>): else CVSK_BAD_SERIAL. Plugged while 32 keys are
 * plugged: CVSK_TOO_MANY_PLUGGED. */
CVSK_EXPORT uint32_t CvskKeyProvision(const char* store, const char* serial, uint32_t deviceKey,
                                      uint32_t deviceNumber, uint32_t plugged);

/* Plugs (plugged != 0) or unplugs a key. Plugging makes new slot handles;
 * plugging a 33rd key: CVSK_TOO_MANY_PLUGGED. */
CVSK_EXPORT uint32_t CvskKeyPlug(const char* store, const char* serial, uint32_t plugged);

/* Removes a key (damaged ones too) from the store. */
CVSK_EXPORT uint32_t CvskKeyRemove(const char* store, const char* serial);

/* The store the module uses in this process (NULL store argument), as a
 * zero-terminated absolute path; copy-out as CvskKeyFileRead, the zero
 * counted. No store can be found: CVSK_NO_STORE. */
CVSK_EXPORT uint32_t CvskStorePath(char* buffer, uint32_t* length);

/* Why the store, or the key of that serial in it (serial NULL: the store
 * alone), cannot be used: the directory, the manufacturer CA, the key's
 * file, its plug state, its lock file (never waited for), its device key
 * files, its room for containers and pending faults are looked at, nothing
 * is changed. CVSK_OK and an empty text when nothing is wrong; else the
 * status of the first problem found and a zero-terminated description
 * naming the directory or file, cut to `capacity` bytes. */
CVSK_EXPORT uint32_t CvskStoreCheck(const char* store, const char* serial, char* why,
                                    uint32_t capacity);

/* Registers the keys' provider with the system as the key maker's installer
 * does: on Windows the registry entries a client's provider check opens,
 * HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography\Defaults\Provider\
 * Tallowen eBank CSP for Corvane in the 32-bit view (Image Path
 * "TzCorvaneCspV2.dll", Type 1, SigInFile 0), as TzCorvaneCspV2.reg holds
 * them; writing them takes an administrator. Elsewhere the installation
 * lays them out: CVSK_NOT_SUPPORTED. Failure: CVSK_REGISTRY and why, as
 * CvskStoreCheck gives it (empty on success). */
CVSK_EXPORT uint32_t CvskProviderRegister(char* why, uint32_t capacity);
/* Removes those entries; none there is success. */
CVSK_EXPORT uint32_t CvskProviderUnregister(char* why, uint32_t capacity);

/* A HID device list for the plugged keys of the store: with an absolute
 * sysfsRoot, the store keeps one entry sysfsRoot/bus/hid/devices/
 * 0003:VVVV:PPPP.NNNN (the key's USB vendor and product ID) for each plugged
 * key from now on, so that a library reading CORVANE_SYSFS_ROOT=sysfsRoot
 * counts them as key devices; entries it did not make are left alone.
 * NULL turns it off and removes the entries. Relative or /sys itself:
 * CVSK_BAD_ARGUMENT. On Windows, where the library asks the system for its
 * HID devices, a root is CVSK_NOT_SUPPORTED. */
CVSK_EXPORT uint32_t CvskHidTree(const char* store, const char* sysfsRoot);

/* The next `count` calls of operation `op` (CVSK_OP_*), on any key of the
 * store, in any process, fail with `status` (non-zero) and do nothing.
 * count 0 clears the operation's fault. Unknown op or status 0:
 * CVSK_BAD_ARGUMENT. */
CVSK_EXPORT uint32_t CvskFailNext(const char* store, uint32_t op, uint32_t count, uint32_t status);
/* Clears every pending fault. */
CVSK_EXPORT uint32_t CvskFailClear(const char* store);

/* Replaces the content of a key file (e.g. another key in 0x6000 to make
 * the key not ready; a 4500-byte 0x5000). File 0x6000 keeps its allocated
 * 264 bytes: shorter content is zero-padded, longer refused. */
CVSK_EXPORT uint32_t CvskKeyFileWrite(const char* store, const char* serial, uint32_t fileId,
                                      const uint8_t* data, uint32_t length);
/* Reads a key file's content (0x7000 gives the device private key as
 * PKCS#8 PEM). buffer NULL: *length gets the size. Too small: size stored,
 * CVSK_BUFFER_TOO_SMALL. */
CVSK_EXPORT uint32_t CvskKeyFileRead(const char* store, const char* serial, uint32_t fileId,
                                     uint8_t* buffer, uint32_t* length);

typedef struct CvskKeyInfo {
    char serial[29]; /* zero-terminated */
    uint32_t plugged;
    uint32_t deviceNumber;
    uint32_t deviceKey; /* CVSK_DEVICE_* */
    uint32_t containerCount;
    uint8_t authKey[16]; /* the diversified authentication key */
} CvskKeyInfo;
CVSK_EXPORT uint32_t CvskKeyInfoRead(const char* store, const char* serial, CvskKeyInfo* info);

/* One container as the key holds it. Key pairs and certificates are
 * indexed by key spec (1 exchange, 2 signature; index 0 unused). */
typedef struct CvskContainerInfo {
    char name[260];      /* zero-terminated */
    uint32_t controlSet; /* a ContainerControl value was recorded */
    uint32_t controlValue;
    uint32_t keyType[3]; /* 0 none, 1 RSA, 2 SM2 */
    uint32_t keyBits[3];
    uint32_t keyFlags[3];          /* flags given to KeyPairGenerate */
    uint32_t certificateLength[3]; /* 0: none */
} CvskContainerInfo;

/* The most containers a key holds; creating one more fails with CVSK_KEY_FULL. */
#define CVSK_MAX_CONTAINERS 32u

/* The key's containers in creation order. containers NULL: *count gets the
 * number; capacity below it: number stored, CVSK_BUFFER_TOO_SMALL. */
CVSK_EXPORT uint32_t CvskContainersRead(const char* store, const char* serial,
                                        CvskContainerInfo* containers, uint32_t* count);
/* Certificate DER beside key pair keySpec of container number index (0
 * based, creation order); copy-out as CvskKeyFileRead. */
CVSK_EXPORT uint32_t CvskContainerCertificate(const char* store, const char* serial, uint32_t index,
                                              uint32_t keySpec, uint8_t* buffer, uint32_t* length);
/* Removes the container of that name, with its key pairs and certificates;
 * the key then has room for another. Handles of it die. No container of that
 * name: CVSK_NO_SUCH_CONTAINER. */
CVSK_EXPORT uint32_t CvskContainerRemove(const char* store, const char* serial, const char* name);
/* Private key of a container's key pair as PKCS#8 PEM (copy-out as above). */
CVSK_EXPORT uint32_t CvskContainerPrivateKey(const char* store, const char* serial, uint32_t index,
                                             uint32_t keySpec, uint8_t* buffer, uint32_t* length);

/* The manufacturer CA certificate, DER (copy-out as above). */
CVSK_EXPORT uint32_t CvskCaCertificate(const char* store, uint8_t* buffer, uint32_t* length);

#ifdef __cplusplus
}
#endif

#endif
