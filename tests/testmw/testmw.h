/* A scriptable middleware for tests: libcorvane_testmw.so exports
 * SlotGetFunctionList and answers every operation from the state below,
 * which a test sets before the library binds.
 *
 * Reach the state with TestMwOpen(CORVANE_TESTMW) (dlopen of the same
 * absolute path the library is pointed at through CORVANE_MIDDLEWARE, so it
 * is the same loaded instance) and point the library at it with
 * setenv("CORVANE_MIDDLEWARE", CORVANE_TESTMW, 1). Link the CMake target
 * corvane_testmw_api for this header and the CORVANE_TESTMW and
 * CORVANE_TESTMW_NOSYM (a module without SlotGetFunctionList) paths.
 *
 * Calls are served one at a time, so several threads may call at once.
 * Every operation returns ops[i].result when it is non-zero, before doing
 * anything else. Outputs are copied only within the room the caller states;
 * `reported` lets an operation claim more (a count or length beyond the
 * caller's buffer) so tests can show the library never believes it. */
#ifndef CORVANE_TESTMW_H
#define CORVANE_TESTMW_H

#include <stddef.h>
#include <stdint.h>

#include "corvane/middleware.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TESTMW_MAX_DATA 16384
#define TESTMW_MAX_ITEMS 64
#define TESTMW_SERIAL_ROOM 64

/* Results of its own, for calls it cannot serve. */
#define TESTMW_UNKNOWN_HANDLE 0xA0000001u
#define TESTMW_SHORT_BUFFER 0xA0000002u
#define TESTMW_BAD_ARGUMENT 0xA0000003u

typedef struct TestMwOp {
    uint32_t absent;       /* non-zero: left null in the function list */
    uint32_t result;       /* non-zero: returned by every call */
    uint32_t calls;        /* calls so far */
    int64_t reported;      /* >= 0: count/length/state reported instead of the true one */
    uint32_t lastArgs[6];  /* scalar arguments of the last call, in order */
    uint32_t lastInLength; /* in/out length or count as the caller handed it in */
    uint32_t dataLength;   /* bytes the operation hands out (see each operation) */
    uint8_t data[TESTMW_MAX_DATA];
    uint32_t inputLength; /* bytes handed in by the last call (kept up to MAX_DATA) */
    uint8_t input[TESTMW_MAX_DATA];
} TestMwOp;

/* What each operation does besides result/calls/lastArgs:
 *   SlotEnumerate, ContainerEnumerate: copy up to *count handles of slots[] /
 *     containers[]; *count = reported, else the number copied (with a null
 *     array: the number there is).
 *   SlotGetInfo: serial of the slot at info->serial (at most 28 bytes),
 *     serialLength = reported, else its length. Unknown slot: UNKNOWN_HANDLE.
 *   SlotGetSerialNumber: serial of the slot, within *length; *length =
 *     reported, else its length.
 *   CertificateRead, GetChallenge, Transmit: data within *length; *length =
 *     reported, else dataLength (data longer than the room and no reported:
 *     SHORT_BUFFER). Transmit keeps the APDU as input.
 *   GetDeviceInfo, PublicKeyExport: data copied into the record (up to its size).
 *   CertificateWrite, DeviceAuthenticate: keep the bytes as input.
 *   ContainerCreate: keeps the name as input, appends a new handle
 *     (0x100 + index) to containers[] and returns it.
 *   SignRequest: keeps the request info as input; both signatures get data
 *     (up to 256 bytes) and length reported, else that count.
 *   KeyPairGetState: state = reported, else 1.
 *   SlotBeginExchange / SlotEndExchange: count up and down exchangeDepth. */
typedef struct TestMwState {
    uint32_t getListResult; /* result of SlotGetFunctionList */
    uint32_t getListCalls;
    uint32_t seenSize; /* record size and version on entry */
    uint32_t seenVersion;
    SlotFunctionList* seenList; /* the caller's record */
    int64_t listSize;           /* >= 0: written into the size instead of the right one */
    int64_t listVersion;        /* >= 0: likewise the version */
    uint32_t slotCount;
    uint32_t slots[TESTMW_MAX_ITEMS];
    char serials[TESTMW_MAX_ITEMS][TESTMW_SERIAL_ROOM]; /* by position in slots[] */
    uint32_t containerCount;
    uint32_t containers[TESTMW_MAX_ITEMS];
    int32_t exchangeDepth;
    TestMwOp ops[TZ_FUNCTION_LIST_SLOTS];
} TestMwState;

typedef TestMwState* (*TestMwStateFn)(void);

/* The module's state; reset by testmw_reset() to: no slots, no containers,
 * every result 0, every reported -1, nothing absent. */
TestMwState* testmw_state(void);
void testmw_reset(void);

/* The entry of ops[] for a member of SlotFunctionList. */
#define TESTMW_OP(state, member) \
    (&(state)->ops[(offsetof(SlotFunctionList, member) - 8) / sizeof(void*)])

#ifdef __cplusplus
}

#include <dlfcn.h>

/* Loads (or finds the loaded) test middleware at path and returns its state,
 * reset; null when it cannot be loaded. The handle is kept, so the state
 * outlives the library unloading the module. */
inline TestMwState* TestMwOpen(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    auto stateFn = reinterpret_cast<TestMwStateFn>(dlsym(handle, "testmw_state"));
    auto resetFn = reinterpret_cast<void (*)(void)>(dlsym(handle, "testmw_reset"));
    if (!stateFn || !resetFn) return nullptr;
    resetFn();
    return stateFn();
}
#endif

#endif
