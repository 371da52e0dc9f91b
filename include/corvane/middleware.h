/* The key maker's middleware interface: the slot function list and the
 * records exchanged through it. Shared by the library and the software key.
 *
 * On i386 every record has the byte layout of the 32-bit interface; on
 * x86-64 the function slots and record pointers are pointer wide. */
#ifndef CORVANE_MIDDLEWARE_H
#define CORVANE_MIDDLEWARE_H

#include <stddef.h>
#include <stdint.h>

#include "corvane/keyinf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TZ_FUNCTION_LIST_VERSION 0x60300u
#define TZ_FUNCTION_LIST_SLOTS 145
#define TZ_FUNCTION_LIST_SIZE_I386 588u

#define TZ_MAX_SLOTS 32u
#define TZ_MAX_CONTAINERS 32u

#define TZ_KEY_SPEC_EXCHANGE 1u
#define TZ_KEY_SPEC_SIGNATURE 2u

/* Key-type codes of PublicKeyRecord and of key-pair generation; a curve's
 * code has TZ_KEY_TYPE_EC_FLAG set. 3 and 4 come only out of algorithm
 * identifiers: a curve key whose curve is not named, and the algorithm
 * 1.3.6.1.4.1.4929.1.7. */
#define TZ_KEY_TYPE_RSA 1u
#define TZ_KEY_TYPE_SM2 2u
#define TZ_KEY_TYPE_EC_UNNAMED 3u
#define TZ_KEY_TYPE_OID4929 4u
#define TZ_KEY_TYPE_EC_FLAG 0x100u

/* The one form of a public key. RSA exponent and modulus are big-endian
 * with no leading 00; curve coordinates are keyLength bytes each. */
typedef struct PublicKeyRecord {
    uint32_t keyType;
    uint32_t keyLength;
    union {
        struct {
            uint32_t exponentLength;
            uint8_t exponent[512];
            uint8_t modulus[512];
        } rsa;
        struct {
            uint8_t x[32];
            uint8_t y[32];
        } sm2;
        struct {
            uint8_t x[256];
            uint8_t y[256];
        } ec;
        uint8_t raw[2820];
    } u;
} PublicKeyRecord;

/* Slot information: the library offers 576 bytes and reads the serial
 * (at most 28 characters, not terminated) and its length. */
typedef struct SlotInfoRecord {
    uint8_t reserved0[48];
    char serial[28];
    uint32_t serialLength;
    uint8_t reserved80[496];
} SlotInfoRecord;

/* Device information: 516 bytes; the device number sits at 196. */
typedef struct DeviceInfoRecord {
    uint8_t reserved0[196];
    uint32_t deviceNumber;
    uint8_t reserved200[316];
} DeviceInfoRecord;

/* The request-signing record (see SignRequest). Numbers little-endian. */
typedef struct SigningParameters {
    uint32_t newKeyAlgorithm; /* 0 RSA, 1 SM2 */
    uint32_t requestHash;     /* hash identifier of the request signature */
    uint32_t deviceHash;      /* 0x80000002 SHA-1 or 0x80000006 SM3 */
    uint32_t deviceKeyFile;   /* 0x7000 */
    uint32_t reserved16;
    uint32_t deviceKeyAlgorithm; /* 0 RSA, 1 SM2 */
    uint32_t reserved24;
    uint32_t reserved28;
    const uint8_t* requestInfo; /* CertificationRequestInfo DER */
    uint32_t requestInfoLength;
    const uint8_t* signatureAlgorithm; /* AlgorithmIdentifier DER */
    uint32_t signatureAlgorithmLength;
    uint32_t requestSignatureLength; /* in: 256; out: bytes written */
    uint32_t deviceSignatureLength;  /* in: 256; out: bytes written */
    uint8_t requestSignature[256];   /* RSA: modulus length; SM2: r || s */
    uint8_t deviceSignature[256];    /* over the whole CertificationRequest */
    uint8_t reservedArea[2048];
    uint32_t reservedAreaSize; /* 2048 */
} SigningParameters;

#define TZ_CALL TZ_API
typedef uint32_t(TZ_CALL* TzSlotInitializeFn)(void);
typedef uint32_t(TZ_CALL* TzSlotEnumerateFn)(uint32_t flags, uint32_t* slots, uint32_t* count);
typedef uint32_t(TZ_CALL* TzSlotExchangeFn)(uint32_t slot);
typedef uint32_t(TZ_CALL* TzSlotGetInfoFn)(uint32_t slot, SlotInfoRecord* info);
typedef uint32_t(TZ_CALL* TzContainerCreateFn)(uint32_t slot, const char* name,
                                               uint32_t* container);
typedef uint32_t(TZ_CALL* TzContainerControlFn)(uint32_t container, uint32_t value);
typedef uint32_t(TZ_CALL* TzContainerEnumerateFn)(uint32_t slot, uint32_t* containers,
                                                  uint32_t* count);
typedef uint32_t(TZ_CALL* TzKeyPairGenerateFn)(uint32_t container, uint32_t keySpec,
                                               uint32_t keyType, uint32_t bits, uint32_t flags);
typedef uint32_t(TZ_CALL* TzCertificateWriteFn)(uint32_t container, uint32_t keySpec,
                                                const uint8_t* der, uint32_t length);
typedef uint32_t(TZ_CALL* TzCertificateReadFn)(uint32_t container, uint32_t keySpec,
                                               uint8_t* buffer, uint32_t* length);
typedef uint32_t(TZ_CALL* TzDeviceAuthenticateFn)(uint32_t slot, uint32_t mode,
                                                  const uint8_t* cryptogram, uint32_t length);
typedef uint32_t(TZ_CALL* TzSlotControlFn)(uint32_t slot, uint32_t code, const uint32_t* words);
typedef uint32_t(TZ_CALL* TzGetChallengeFn)(uint32_t slot, uint8_t* buffer, uint32_t* length);
typedef uint32_t(TZ_CALL* TzGetDeviceInfoFn)(uint32_t slot, DeviceInfoRecord* info);
typedef uint32_t(TZ_CALL* TzSlotGetSerialNumberFn)(uint32_t slot, char* buffer, uint32_t* length);
typedef uint32_t(TZ_CALL* TzSignRequestFn)(uint32_t container, uint32_t keySpec,
                                           SigningParameters* params);
typedef uint32_t(TZ_CALL* TzKeyPairGetStateFn)(uint32_t container, uint32_t keySpec,
                                               uint32_t* state);
typedef uint32_t(TZ_CALL* TzTransmitFn)(uint32_t slot, const uint8_t* apdu, uint32_t apduLength,
                                        uint8_t* response, uint32_t* responseLength,
                                        uint32_t flags);
typedef uint32_t(TZ_CALL* TzSelectFileFn)(uint32_t slot, uint16_t fileId);
typedef uint32_t(TZ_CALL* TzPublicKeyExportFn)(uint32_t container, uint32_t keySpec,
                                               PublicKeyRecord* key);
typedef uint32_t(TZ_CALL* TzReservedFn)(void);

/* Operation at byte offset o of the 32-bit layout is slot (o - 8) / 4. */
typedef struct SlotFunctionList {
    uint32_t size;
    uint32_t version;
    TzSlotInitializeFn SlotInitialize; /* 8 */
    TzReservedFn reserved12[1];
    TzSlotEnumerateFn SlotEnumerate;    /* 16 */
    TzSlotExchangeFn SlotBeginExchange; /* 20 */
    TzSlotExchangeFn SlotEndExchange;   /* 24 */
    TzReservedFn reserved28[2];
    TzSlotGetInfoFn SlotGetInfo; /* 36 */
    TzReservedFn reserved40[12];
    TzContainerCreateFn ContainerCreate;       /* 88 */
    TzContainerControlFn ContainerControl;     /* 92 */
    TzContainerEnumerateFn ContainerEnumerate; /* 96 */
    TzKeyPairGenerateFn KeyPairGenerate;       /* 100 */
    TzCertificateWriteFn CertificateWrite;     /* 104 */
    TzCertificateReadFn CertificateRead;       /* 108 */
    TzReservedFn reserved112[9];
    TzDeviceAuthenticateFn DeviceAuthenticate; /* 148 */
    TzReservedFn reserved152[16];
    TzSlotControlFn SlotControl; /* 216 */
    TzReservedFn reserved220[6];
    TzGetChallengeFn GetChallenge; /* 244 */
    TzReservedFn reserved248[5];
    TzGetDeviceInfoFn GetDeviceInfo; /* 268 */
    TzReservedFn reserved272[13];
    TzSlotGetSerialNumberFn SlotGetSerialNumber; /* 324 */
    TzReservedFn reserved328[1];
    TzSignRequestFn SignRequest; /* 332 */
    TzReservedFn reserved336[4];
    TzKeyPairGetStateFn KeyPairGetState; /* 352 */
    TzReservedFn reserved356[1];
    TzTransmitFn Transmit;     /* 360 */
    TzSelectFileFn SelectFile; /* 364 */
    TzReservedFn reserved368[35];
    TzPublicKeyExportFn PublicKeyExport; /* 508 */
    TzReservedFn reserved512[19];
} SlotFunctionList;

/* The middleware's one exported entry point. */
typedef uint32_t(TZ_CALL* TzSlotGetFunctionListFn)(SlotFunctionList* list);
#define TZ_SLOT_GET_FUNCTION_LIST_NAME "SlotGetFunctionList"

#ifdef __cplusplus
}

#define TZ_SLOT_OFFSET(member, o)                                                        \
    static_assert(offsetof(SlotFunctionList, member) == 8 + ((o)-8) / 4 * sizeof(void*), \
                  #member " is not at its slot")
TZ_SLOT_OFFSET(SlotInitialize, 8);
TZ_SLOT_OFFSET(SlotEnumerate, 16);
TZ_SLOT_OFFSET(SlotBeginExchange, 20);
TZ_SLOT_OFFSET(SlotEndExchange, 24);
TZ_SLOT_OFFSET(SlotGetInfo, 36);
TZ_SLOT_OFFSET(ContainerCreate, 88);
TZ_SLOT_OFFSET(ContainerControl, 92);
TZ_SLOT_OFFSET(ContainerEnumerate, 96);
TZ_SLOT_OFFSET(KeyPairGenerate, 100);
TZ_SLOT_OFFSET(CertificateWrite, 104);
TZ_SLOT_OFFSET(CertificateRead, 108);
TZ_SLOT_OFFSET(DeviceAuthenticate, 148);
TZ_SLOT_OFFSET(SlotControl, 216);
TZ_SLOT_OFFSET(GetChallenge, 244);
TZ_SLOT_OFFSET(GetDeviceInfo, 268);
TZ_SLOT_OFFSET(SlotGetSerialNumber, 324);
TZ_SLOT_OFFSET(SignRequest, 332);
TZ_SLOT_OFFSET(KeyPairGetState, 352);
TZ_SLOT_OFFSET(Transmit, 360);
TZ_SLOT_OFFSET(SelectFile, 364);
TZ_SLOT_OFFSET(PublicKeyExport, 508);
#undef TZ_SLOT_OFFSET
static_assert(sizeof(SlotFunctionList) == 8 + TZ_FUNCTION_LIST_SLOTS * sizeof(void*));
static_assert(sizeof(PublicKeyRecord) == 2828);
static_assert(offsetof(PublicKeyRecord, u.rsa.modulus) == 524);
static_assert(sizeof(SlotInfoRecord) == 576 && offsetof(SlotInfoRecord, serial) == 48 &&
              offsetof(SlotInfoRecord, serialLength) == 76);
static_assert(sizeof(DeviceInfoRecord) == 516 && offsetof(DeviceInfoRecord, deviceNumber) == 196);
static_assert(offsetof(SigningParameters, requestSignature) % 4 == 0);
#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(SlotFunctionList) == TZ_FUNCTION_LIST_SIZE_I386);
static_assert(offsetof(SigningParameters, requestInfo) == 32);
static_assert(offsetof(SigningParameters, requestInfoLength) == 36);
static_assert(offsetof(SigningParameters, signatureAlgorithm) == 40);
static_assert(offsetof(SigningParameters, signatureAlgorithmLength) == 44);
static_assert(offsetof(SigningParameters, requestSignatureLength) == 48);
static_assert(offsetof(SigningParameters, deviceSignatureLength) == 52);
static_assert(offsetof(SigningParameters, requestSignature) == 56);
static_assert(offsetof(SigningParameters, deviceSignature) == 312);
static_assert(offsetof(SigningParameters, reservedArea) == 568);
static_assert(offsetof(SigningParameters, reservedAreaSize) == 2616);
static_assert(sizeof(SigningParameters) == 2620);
#endif
#endif

#endif
