/* CorvaneKeyInfUser: USB security key access, enrolment and certificate
 * inspection for online-banking clients. */
#ifndef CORVANE_KEYINF_H
#define CORVANE_KEYINF_H

#include <stdint.h>

#if defined(_WIN32)
/* BSTR and its functions are the system's (OLEAUT32). */
#include <windows.h>
#include <oleauto.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The exports keep the callee-cleans convention of the 32-bit original where
 * the target has one (every Windows compiler spells it __stdcall); on x86-64
 * it has no effect. */
#if defined(_WIN32)
#define TZ_API __stdcall
#elif defined(__i386__)
#define TZ_API __attribute__((stdcall))
#else
#define TZ_API
#endif

/* The DLL's exports are named by its module definition file. */
#if defined(CORVANE_BUILDING_LIBRARY) && !defined(_WIN32)
#define TZ_EXPORT __attribute__((visibility("default")))
#else
#define TZ_EXPORT
#endif

/* Result codes. Codes of the middleware and Windows-style error values
 * (126 module not found, 2 file not found) pass through unchanged. */
enum TzResultCode {
    TZ_OK = 0x00000000u,
    KEY_INDEX_OUT_OF_RANGE = 0x10000001u,
    KEY_NOT_PRESENT = 0x10000003u,
    KEY_NOT_READY = 0x10000004u,
    TZ_NO_MEMORY = 0xE0600002u,
    TZ_BAD_DATA = 0xE0600003u,
    TZ_BAD_LENGTH = 0xE0600004u,
    TZ_BUFFER_TOO_SMALL = 0xE0600005u,
    TZ_BAD_SIGNATURE = 0xE0600006u,
    TZ_INVALID_ARGUMENT = 0xE0600007u,
    TZ_NOT_FOUND = 0xE0600008u,
    TZ_REQUEST_INCOMPLETE = 0xE060000Fu,
    TZ_NOT_SUPPORTED = 0xE0600013u,
    TZ_READ_TOO_LONG = 0xE0602000u,
    TZ_BAD_PARAMETER = 0xE0603004u,
    TZ_NO_FUNCTION_LIST = 0xE0603107u,
    TZ_BAD_KEY_SIZE = 0xE0FFFFFFu,
    /* TzUninitialize without initialisation, DetectKeys enumeration failure. */
    TZ_FAILED = 0xFFFFFFFFu
};

/* UTF-16 text preceded by its 32-bit byte length, as on Windows. The pointer
 * addresses the first character; free it with SysFreeString. */
#if defined(_WIN32)
typedef OLECHAR TzWideChar;
#else
typedef uint16_t TzWideChar;
typedef TzWideChar* BSTR;

TZ_EXPORT void TZ_API SysFreeString(BSTR text);
/* Number of UTF-16 code units, 0 for null. */
TZ_EXPORT uint32_t TZ_API SysStringLen(BSTR text);
#endif

/* Counted start and stop of the library's runtime. TzUninitialize returns
 * 0, or TZ_FAILED when not initialised. */
TZ_EXPORT uint32_t TZ_API TzInitialize(void);
TZ_EXPORT uint32_t TZ_API TzUninitialize(void);

/* Number of attached key devices on the USB bus, or -1. */
TZ_EXPORT int32_t TZ_API DetectKeys(void);
/* Key indexes count from 1. A serial the texts built from it cannot carry
 * (a control character, one of | , = + ; " \ < > # /, a space at either
 * end) is refused: GetKeySN and GetKeyType give null, TzGetSN and
 * TzGenP10WithDevSign TZ_BAD_DATA. */
TZ_EXPORT BSTR TZ_API GetKeyCSP(uint32_t keyIndex);
TZ_EXPORT uint32_t TZ_API CheckKeyCSP(uint32_t keyIndex);
TZ_EXPORT BSTR TZ_API GetKeySN(uint32_t keyIndex);
TZ_EXPORT BSTR TZ_API GetKeyType(uint32_t keyIndex);

/* Serials of all keys joined by '|', zero-terminated. With buffer null,
 * *length gets the size of that text with its zero. A buffer with *length
 * 0: TZ_BAD_PARAMETER; one shorter than the text and zero: nothing written,
 * TZ_BUFFER_TOO_SMALL and the size stored. On success with a buffer
 * *length is left as it was. */
TZ_EXPORT uint32_t TZ_API TzGetSN(char* buffer, uint32_t* length);

/* Generates a key pair on the key named by serial and returns the Base64
 * PKCS#10 request and the Base64 PKCS#7 device-signature envelope.
 * keyType: 1 RSA-1024, 2 RSA-2048, 4 SM2; hashType: 1 MD5, 2 SHA-1,
 * 3 SHA-384, 4 SHA-512, 5 SM3. Lengths are in/out: in, the size of each
 * buffer; out on success, the Base64 characters written (a zero follows
 * them, not counted). A buffer too small for its text and the zero fails the
 * call with TZ_BUFFER_TOO_SMALL and its length gets a size, zero counted,
 * that a retry with the same key type and hash fits (each call makes a new
 * key pair; the other text is still written if it fits). A length of 0 is
 * TZ_BUFFER_TOO_SMALL before anything is done; other failures leave both
 * lengths as they were. */
TZ_EXPORT uint32_t TZ_API TzGenP10WithDevSign(const char* serial, uint32_t keyType,
                                              uint32_t hashType, char* request,
                                              uint32_t* requestLength, char* envelope,
                                              uint32_t* envelopeLength);

/* Writes a DER certificate into the container whose key pair matches it. */
TZ_EXPORT uint32_t TZ_API TzWriteCert(const char* serial, const uint8_t* certificate,
                                      uint32_t length);

/* 1 when the key holds a certificate with that subject text and its
 * matching key pair, 0 otherwise. */
TZ_EXPORT int32_t TZ_API TzCheckCert(const char* serial, const char* subject);

/* Decodes a Base64 DER certificate (no line breaks, no counted zero).
 * serial: upper-case hex, no zero; subject, issuer: text with zero (nothing
 * written for an empty name); notAfter, notBefore: 15 characters
 * "YYYYMMDD hhmmss" local time, no zero. The texts are written only on
 * success; *daysLeft may be written before a later failure. */
TZ_EXPORT uint32_t TZ_API GetCertAttribute(const char* certificate, int32_t length, char* serial,
                                           char* subject, char* issuer, char* notAfter,
                                           char* notBefore, int32_t* daysLeft);

#ifdef __cplusplus
}
#endif

#endif
