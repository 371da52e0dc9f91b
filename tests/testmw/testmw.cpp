// The scriptable test middleware (see testmw.h).
#include "testmw.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <mutex>

#define TESTMW_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

TestMwState g_state;
// Calls from several threads are served one at a time.
std::mutex g_callLock;

template <typename Member>
TestMwOp* Op(Member SlotFunctionList::*member) {
    static SlotFunctionList probe;
    const auto offset = reinterpret_cast<const uint8_t*>(&(probe.*member)) -
                        reinterpret_cast<const uint8_t*>(&probe);
    return &g_state.ops[(static_cast<size_t>(offset) - 8) / sizeof(void*)];
}

// Counts the call, keeps its scalar arguments; returns the scripted result.
template <typename Member>
uint32_t Enter(TestMwOp** out, Member SlotFunctionList::*member,
               std::initializer_list<uint32_t> args) {
    TestMwOp* op = Op(member);
    __atomic_fetch_add(&op->calls, 1u, __ATOMIC_RELAXED);
    std::fill(std::begin(op->lastArgs), std::end(op->lastArgs), 0u);
    std::copy_n(args.begin(), std::min<size_t>(args.size(), 6), op->lastArgs);
    *out = op;
    return op->result;
}

void Keep(TestMwOp* op, const void* bytes, uint32_t length) {
    op->inputLength = length;
    if (bytes) std::memcpy(op->input, bytes, std::min<uint32_t>(length, TESTMW_MAX_DATA));
}

uint32_t Reported(const TestMwOp* op, uint32_t actual) {
    return op->reported >= 0 ? static_cast<uint32_t>(op->reported) : actual;
}

// Copies data within the stated room; reports the scripted or true length.
uint32_t CopyOut(TestMwOp* op, uint8_t* buffer, uint32_t* length) {
    if (!length) return TESTMW_BAD_ARGUMENT;
    op->lastInLength = *length;
    const uint32_t have = std::min<uint32_t>(op->dataLength, TESTMW_MAX_DATA);
    if (buffer) {
        if (have > *length && op->reported < 0) {
            *length = have;
            return TESTMW_SHORT_BUFFER;
        }
        std::memcpy(buffer, op->data, std::min(have, *length));
    }
    *length = Reported(op, have);
    return 0;
}

uint32_t Handles(TestMwOp* op, const uint32_t* from, uint32_t available, uint32_t* to,
                 uint32_t* count) {
    if (!count) return TESTMW_BAD_ARGUMENT;
    op->lastInLength = *count;
    uint32_t n = std::min<uint32_t>(available, TESTMW_MAX_ITEMS);
    if (to) {
        n = std::min(n, *count);
        std::memcpy(to, from, n * sizeof(uint32_t));
    }
    *count = Reported(op, n);
    return 0;
}

const char* SerialOf(uint32_t slot) {
    for (uint32_t i = 0; i < std::min<uint32_t>(g_state.slotCount, TESTMW_MAX_ITEMS); ++i)
        if (g_state.slots[i] == slot) return g_state.serials[i];
    return nullptr;
}

size_t SerialLength(const char* serial) { return strnlen(serial, TESTMW_SERIAL_ROOM); }

uint32_t TZ_CALL SlotInitialize() {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    return Enter(&op, &SlotFunctionList::SlotInitialize, {});
}

uint32_t TZ_CALL SlotEnumerate(uint32_t flags, uint32_t* slots, uint32_t* count) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    if (uint32_t r = Enter(&op, &SlotFunctionList::SlotEnumerate, {flags})) return r;
    return Handles(op, g_state.slots, g_state.slotCount, slots, count);
}

uint32_t TZ_CALL SlotBeginExchange(uint32_t slot) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    if (uint32_t r = Enter(&op, &SlotFunctionList::SlotBeginExchange, {slot})) return r;
    ++g_state.exchangeDepth;
    return 0;
}

uint32_t TZ_CALL SlotEndExchange(uint32_t slot) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    if (uint32_t r = Enter(&op, &SlotFunctionList::SlotEndExchange, {slot})) return r;
    --g_state.exchangeDepth;
    return 0;
}

uint32_t TZ_CALL SlotGetInfo(uint32_t slot, SlotInfoRecord* info) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    if (uint32_t r = Enter(&op, &SlotFunctionList::SlotGetInfo, {slot})) return r;
    const char* serial = SerialOf(slot);
    if (!serial) return TESTMW_UNKNOWN_HANDLE;
    if (!info) return TESTMW_BAD_ARGUMENT;
    const size_t n = SerialLength(serial);
    std::memcpy(info->serial, serial, std::min(n, sizeof info->serial));
    info->serialLength = Reported(op, static_cast<uint32_t>(n));
    return 0;
}

uint32_t TZ_CALL ContainerCreate(uint32_t slot, const char* name, uint32_t* container) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    if (uint32_t r = Enter(&op, &SlotFunctionList::ContainerCreate, {slot})) return r;
    if (!name || !container) return TESTMW_BAD_ARGUMENT;
    Keep(op, name, static_cast<uint32_t>(strnlen(name, TESTMW_MAX_DATA)));
    if (g_state.containerCount >= TESTMW_MAX_ITEMS) return TESTMW_SHORT_BUFFER;
    *container = 0x100 + g_state.containerCount;
    g_state.containers[g_state.containerCount++] = *container;
    return 0;
}

uint32_t TZ_CALL ContainerControl(uint32_t container, uint32_t value) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    return Enter(&op, &SlotFunctionList::ContainerControl, {container, value});
}

uint32_t TZ_CALL ContainerEnumerate(uint32_t slot, uint32_t* containers, uint32_t* count) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    if (uint32_t r = Enter(&op, &SlotFunctionList::ContainerEnumerate, {slot})) return r;
    return Handles(op, g_state.containers, g_state.containerCount, containers, count);
}

uint32_t TZ_CALL KeyPairGenerate(uint32_t container, uint32_t keySpec, uint32_t keyType,
                                 uint32_t bits, uint32_t flags) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    return Enter(&op, &SlotFunctionList::KeyPairGenerate,
                 {container, keySpec, keyType, bits, flags});
}

uint32_t TZ_CALL CertificateWrite(uint32_t container, uint32_t keySpec, const uint8_t* der,
                                  uint32_t length) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    if (uint32_t r = Enter(&op, &SlotFunctionList::CertificateWrite, {container, keySpec, length}))
        return r;
    Keep(op, der, length);
    return 0;
}

uint32_t TZ_CALL CertificateRead(uint32_t container, uint32_t keySpec, uint8_t* buffer,
                                 uint32_t* length) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    if (uint32_t r = Enter(&op, &SlotFunctionList::CertificateRead, {container, keySpec})) return r;
    return CopyOut(op, buffer, length);
}

uint32_t TZ_CALL DeviceAuthenticate(uint32_t slot, uint32_t mode, const uint8_t* cryptogram,
                                    uint32_t length) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    if (uint32_t r = Enter(&op, &SlotFunctionList::DeviceAuthenticate, {slot, mode, length}))
        return r;
    Keep(op, cryptogram, length);
    return 0;
}

uint32_t TZ_CALL SlotControl(uint32_t slot, uint32_t code, const uint32_t* words) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    return Enter(&op, &SlotFunctionList::SlotControl,
                 {slot, code, words ? words[0] : 0u, words ? words[1] : 0u});
}

uint32_t TZ_CALL GetChallenge(uint32_t slot, uint8_t* buffer, uint32_t* length) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    if (uint32_t r = Enter(&op, &SlotFunctionList::GetChallenge, {slot})) return r;
    return CopyOut(op, buffer, length);
}

uint32_t TZ_CALL GetDeviceInfo(uint32_t slot, DeviceInfoRecord* info) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    if (uint32_t r = Enter(&op, &SlotFunctionList::GetDeviceInfo, {slot})) return r;
    if (!info) return TESTMW_BAD_ARGUMENT;
    std::memcpy(info, op->data, std::min<size_t>(op->dataLength, sizeof *info));
    return 0;
}

uint32_t TZ_CALL SlotGetSerialNumber(uint32_t slot, char* buffer, uint32_t* length) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    if (uint32_t r = Enter(&op, &SlotFunctionList::SlotGetSerialNumber, {slot})) return r;
    const char* serial = SerialOf(slot);
    if (!serial) return TESTMW_UNKNOWN_HANDLE;
    if (!buffer || !length) return TESTMW_BAD_ARGUMENT;
    op->lastInLength = *length;
    const uint32_t n = static_cast<uint32_t>(SerialLength(serial));
    std::memcpy(buffer, serial, std::min(n, *length));
    *length = Reported(op, n);
    return 0;
}

uint32_t TZ_CALL SignRequest(uint32_t container, uint32_t keySpec, SigningParameters* params) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    if (uint32_t r = Enter(&op, &SlotFunctionList::SignRequest, {container, keySpec})) return r;
    if (!params) return TESTMW_BAD_ARGUMENT;
    Keep(op, params->requestInfo, params->requestInfoLength);
    const uint32_t n = std::min<uint32_t>(op->dataLength, 256);
    std::memcpy(params->requestSignature, op->data, n);
    std::memcpy(params->deviceSignature, op->data, n);
    params->requestSignatureLength = params->deviceSignatureLength = Reported(op, n);
    return 0;
}

uint32_t TZ_CALL KeyPairGetState(uint32_t container, uint32_t keySpec, uint32_t* state) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    if (uint32_t r = Enter(&op, &SlotFunctionList::KeyPairGetState, {container, keySpec})) return r;
    if (!state) return TESTMW_BAD_ARGUMENT;
    *state = Reported(op, 1);
    return 0;
}

uint32_t TZ_CALL Transmit(uint32_t slot, const uint8_t* apdu, uint32_t apduLength,
                          uint8_t* response, uint32_t* responseLength, uint32_t flags) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    if (uint32_t r = Enter(&op, &SlotFunctionList::Transmit, {slot, apduLength, flags})) return r;
    Keep(op, apdu, apduLength);
    if (!responseLength) return 0;
    return CopyOut(op, response, responseLength);
}

uint32_t TZ_CALL SelectFile(uint32_t slot, uint16_t fileId) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    return Enter(&op, &SlotFunctionList::SelectFile, {slot, fileId});
}

uint32_t TZ_CALL PublicKeyExport(uint32_t container, uint32_t keySpec, PublicKeyRecord* key) {
    std::lock_guard<std::mutex> hold(g_callLock);
    TestMwOp* op;
    if (uint32_t r = Enter(&op, &SlotFunctionList::PublicKeyExport, {container, keySpec})) return r;
    if (!key) return TESTMW_BAD_ARGUMENT;
    std::memcpy(key, op->data, std::min<size_t>(op->dataLength, sizeof *key));
    return 0;
}

// Fills a slot unless the test made it absent.
template <typename Fn>
void Put(SlotFunctionList* list, Fn SlotFunctionList::*member, Fn fn) {
    list->*member = Op(member)->absent ? nullptr : fn;
}

const int g_init = (testmw_reset(), 0);

}  // namespace

TESTMW_EXPORT TestMwState* testmw_state(void) { return &g_state; }

TESTMW_EXPORT void testmw_reset(void) {
    std::memset(&g_state, 0, sizeof g_state);
    g_state.listSize = -1;
    g_state.listVersion = -1;
    for (TestMwOp& op : g_state.ops) op.reported = -1;
}

TESTMW_EXPORT uint32_t TZ_CALL SlotGetFunctionList(SlotFunctionList* list) {
    std::lock_guard<std::mutex> hold(g_callLock);
    __atomic_fetch_add(&g_state.getListCalls, 1u, __ATOMIC_RELAXED);
    if (!list) return TESTMW_BAD_ARGUMENT;
    g_state.seenList = list;
    g_state.seenSize = list->size;
    g_state.seenVersion = list->version;
    if (g_state.getListResult) return g_state.getListResult;
    list->size = g_state.listSize >= 0 ? static_cast<uint32_t>(g_state.listSize)
                                       : static_cast<uint32_t>(sizeof *list);
    list->version = g_state.listVersion >= 0 ? static_cast<uint32_t>(g_state.listVersion)
                                             : TZ_FUNCTION_LIST_VERSION;
    Put(list, &SlotFunctionList::SlotInitialize, &SlotInitialize);
    Put(list, &SlotFunctionList::SlotEnumerate, &SlotEnumerate);
    Put(list, &SlotFunctionList::SlotBeginExchange, &SlotBeginExchange);
    Put(list, &SlotFunctionList::SlotEndExchange, &SlotEndExchange);
    Put(list, &SlotFunctionList::SlotGetInfo, &SlotGetInfo);
    Put(list, &SlotFunctionList::ContainerCreate, &ContainerCreate);
    Put(list, &SlotFunctionList::ContainerControl, &ContainerControl);
    Put(list, &SlotFunctionList::ContainerEnumerate, &ContainerEnumerate);
    Put(list, &SlotFunctionList::KeyPairGenerate, &KeyPairGenerate);
    Put(list, &SlotFunctionList::CertificateWrite, &CertificateWrite);
    Put(list, &SlotFunctionList::CertificateRead, &CertificateRead);
    Put(list, &SlotFunctionList::DeviceAuthenticate, &DeviceAuthenticate);
    Put(list, &SlotFunctionList::SlotControl, &SlotControl);
    Put(list, &SlotFunctionList::GetChallenge, &GetChallenge);
    Put(list, &SlotFunctionList::GetDeviceInfo, &GetDeviceInfo);
    Put(list, &SlotFunctionList::SlotGetSerialNumber, &SlotGetSerialNumber);
    Put(list, &SlotFunctionList::SignRequest, &SignRequest);
    Put(list, &SlotFunctionList::KeyPairGetState, &KeyPairGetState);
    Put(list, &SlotFunctionList::Transmit, &Transmit);
    Put(list, &SlotFunctionList::SelectFile, &SelectFile);
    Put(list, &SlotFunctionList::PublicKeyExport, &PublicKeyExport);
    return 0;
}
