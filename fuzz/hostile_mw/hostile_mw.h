/* A middleware module whose every answer comes from a script: status,
 * counts, lengths and output bytes. libcorvane_hostile_mw.so exports
 * SlotGetFunctionList and the functions below; load it by the same absolute
 * path the library is pointed at (CORVANE_MIDDLEWARE) to reach the same
 * instance.
 *
 * Script: one answer per call, in call order. Every answer starts with the
 * status (u32, little-endian); the operations then take, in this order:
 *   SlotEnumerate, ContainerEnumerate: u32 count reported, then u32 handles
 *     (as many as fit both the count reported and the caller's room)
 *   SlotGetInfo, GetDeviceInfo, PublicKeyExport: blob copied into the record
 *   SlotGetSerialNumber, CertificateRead, GetChallenge, Transmit: u32 length
 *     reported, blob copied within the caller's room
 *   ContainerCreate: u32 container handle
 *   KeyPairGetState: u32 state
 *   SignRequest: u32 request and u32 device signature lengths reported, two
 *     blobs copied into the signature areas
 *   every other operation: the status alone
 * A blob is a u16 length and that many bytes. Where the script ends, calls
 * fail with HOSTILE_MW_EXHAUSTED and touch nothing. Outputs go nowhere but
 * the room the caller stated; everything else about them is the script's.
 *
 * Record mode forwards every call to a real module and writes its answers
 * in script form, so a real session can be replayed. */
#ifndef CORVANE_HOSTILE_MW_H
#define CORVANE_HOSTILE_MW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOSTILE_MW_EXHAUSTED 0xA1000001u

/* Replay: the script is copied; calls take their answers from it. */
void HostileMwScript(const uint8_t* script, size_t size);
/* Record: load the module at path and forward to it; 0 on success. */
int HostileMwRecord(const char* path);
/* Answers recorded since the last take: out null gives their size; else
 * they are copied out (up to room) and cleared. Returns the full size. */
size_t HostileMwTake(uint8_t* out, size_t room);
/* Calls answered from the script or forwarded so far. */
uint32_t HostileMwCalls(void);
/* Exchanges begun with success minus exchanges ended: 0 between calls of a
 * sound library. */
int32_t HostileMwExchangeDepth(void);
/* Whether some call answered this (non-zero) status since the script was
 * set: the library hands middleware codes on unchanged. */
int HostileMwAnswered(uint32_t status);

typedef void (*HostileMwScriptFn)(const uint8_t*, size_t);
typedef int (*HostileMwRecordFn)(const char*);
typedef size_t (*HostileMwTakeFn)(uint8_t*, size_t);
typedef int32_t (*HostileMwExchangeDepthFn)(void);
typedef int (*HostileMwAnsweredFn)(uint32_t);

#ifdef __cplusplus
}
#endif

#endif
