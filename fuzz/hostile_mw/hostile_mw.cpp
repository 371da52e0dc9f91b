// The scripted hostile middleware (see hostile_mw.h).
#include "hostile_mw.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "corvane/middleware.h"

#define HOSTILE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::vector<uint8_t> g_script;
size_t g_at = 0;
uint32_t g_calls = 0;
// Exchanges begun with success and not yet ended.
int32_t g_depth = 0;
// Failure statuses answered since the script was set.
std::vector<uint32_t> g_failures;

bool g_recording = false;
SlotFunctionList g_real{};
std::vector<uint8_t> g_record;

// --- replay: reading the script ---------------------------------------------

bool Has(size_t n) { return g_script.size() - g_at >= n; }

uint32_t U32() {
    if (!Has(4)) {
        g_at = g_script.size();
        return 0;
    }
    const uint8_t* p = g_script.data() + g_at;
    g_at += 4;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Copies the next blob into out, at most room bytes of it (out null: skipped).
void Blob(void* out, size_t room) {
    if (!Has(2)) {
        g_at = g_script.size();
        return;
    }
    size_t n = size_t{g_script[g_at]} | size_t{g_script[g_at + 1]} << 8;
    g_at += 2;
    n = std::min(n, g_script.size() - g_at);
    if (out) std::memcpy(out, g_script.data() + g_at, std::min(n, room));
    g_at += n;
}

// The status of the next answer; false when the script has ended.
bool Begin(uint32_t* status) {
    ++g_calls;
    if (!Has(4)) return false;
    *status = U32();
    if (*status) g_failures.push_back(*status);
    return true;
}

// --- record: writing answers --------------------------------------------------

void Put32(uint32_t v) {
    for (int i = 0; i < 4; ++i) g_record.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A blob without its trailing zero bytes: the caller's room starts zeroed.
void PutBlob(const void* bytes, size_t n, bool trim) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    if (!p) n = 0;
    if (trim)
        while (n && p[n - 1] == 0) --n;
    n = std::min<size_t>(n, 0xFFFF);
    g_record.push_back(static_cast<uint8_t>(n));
    g_record.push_back(static_cast<uint8_t>(n >> 8));
    g_record.insert(g_record.end(), p, p + n);
}

// --- the operations ---------------------------------------------------------

uint32_t TZ_CALL SlotInitialize() {
    if (g_recording) return g_real.SlotInitialize();
    return 0;
}

// Handles within both the count reported and the caller's room.
uint32_t Handles(uint32_t status, uint32_t* ids, uint32_t* count) {
    const uint32_t room = count ? *count : 0;
    const uint32_t reported = U32();
    const uint32_t n = ids ? std::min(reported, room) : 0;
    for (uint32_t i = 0; i < n; ++i) ids[i] = U32();
    if (count) *count = reported;
    return status;
}

void PutHandles(uint32_t status, const uint32_t* ids, const uint32_t* count, uint32_t room) {
    Put32(status);
    const uint32_t reported = count ? *count : 0;
    Put32(reported);
    const uint32_t n = ids ? std::min(reported, room) : 0;
    for (uint32_t i = 0; i < n; ++i) Put32(ids[i]);
}

uint32_t TZ_CALL SlotEnumerate(uint32_t flags, uint32_t* slots, uint32_t* count) {
    if (g_recording) {
        const uint32_t room = count ? *count : 0;
        uint32_t s = g_real.SlotEnumerate(flags, slots, count);
        PutHandles(s, slots, count, room);
        return s;
    }
    uint32_t status = 0;
    if (!Begin(&status)) return HOSTILE_MW_EXHAUSTED;
    return Handles(status, slots, count);
}

uint32_t TZ_CALL ContainerEnumerate(uint32_t slot, uint32_t* containers, uint32_t* count) {
    if (g_recording) {
        const uint32_t room = count ? *count : 0;
        uint32_t s = g_real.ContainerEnumerate(slot, containers, count);
        PutHandles(s, containers, count, room);
        return s;
    }
    uint32_t status = 0;
    if (!Begin(&status)) return HOSTILE_MW_EXHAUSTED;
    return Handles(status, containers, count);
}

// Operations that answer with their status alone.
uint32_t StatusOnly(uint32_t recorded) {
    if (g_recording) {
        Put32(recorded);
        return recorded;
    }
    uint32_t status = 0;
    if (!Begin(&status)) return HOSTILE_MW_EXHAUSTED;
    return status;
}

uint32_t TZ_CALL SlotBeginExchange(uint32_t slot) {
    const uint32_t s = StatusOnly(g_recording ? g_real.SlotBeginExchange(slot) : 0);
    if (s == 0) ++g_depth;
    return s;
}
uint32_t TZ_CALL SlotEndExchange(uint32_t slot) {
    --g_depth;
    return StatusOnly(g_recording ? g_real.SlotEndExchange(slot) : 0);
}
uint32_t TZ_CALL ContainerControl(uint32_t container, uint32_t value) {
    return StatusOnly(g_recording ? g_real.ContainerControl(container, value) : 0);
}
uint32_t TZ_CALL KeyPairGenerate(uint32_t container, uint32_t spec, uint32_t type, uint32_t bits,
                                 uint32_t flags) {
    return StatusOnly(g_recording ? g_real.KeyPairGenerate(container, spec, type, bits, flags) : 0);
}
uint32_t TZ_CALL CertificateWrite(uint32_t container, uint32_t spec, const uint8_t* der,
                                  uint32_t length) {
    return StatusOnly(g_recording ? g_real.CertificateWrite(container, spec, der, length) : 0);
}
uint32_t TZ_CALL DeviceAuthenticate(uint32_t slot, uint32_t mode, const uint8_t* cryptogram,
                                    uint32_t length) {
    return StatusOnly(g_recording ? g_real.DeviceAuthenticate(slot, mode, cryptogram, length) : 0);
}
uint32_t TZ_CALL SlotControl(uint32_t slot, uint32_t code, const uint32_t* words) {
    return StatusOnly(g_recording ? g_real.SlotControl(slot, code, words) : 0);
}
uint32_t TZ_CALL SelectFile(uint32_t slot, uint16_t file) {
    return StatusOnly(g_recording ? g_real.SelectFile(slot, file) : 0);
}

// Records filled whole: the script's bytes, up to the record's size.
template <typename Record>
uint32_t FillRecord(uint32_t recorded, Record* record) {
    if (g_recording) {
        Put32(recorded);
        PutBlob(record, record ? sizeof(Record) : 0, true);
        return recorded;
    }
    uint32_t status = 0;
    if (!Begin(&status)) return HOSTILE_MW_EXHAUSTED;
    Blob(record, record ? sizeof(Record) : 0);
    return status;
}

uint32_t TZ_CALL SlotGetInfo(uint32_t slot, SlotInfoRecord* info) {
    return FillRecord(g_recording ? g_real.SlotGetInfo(slot, info) : 0, info);
}
uint32_t TZ_CALL GetDeviceInfo(uint32_t slot, DeviceInfoRecord* info) {
    return FillRecord(g_recording ? g_real.GetDeviceInfo(slot, info) : 0, info);
}
uint32_t TZ_CALL PublicKeyExport(uint32_t container, uint32_t spec, PublicKeyRecord* key) {
    return FillRecord(g_recording ? g_real.PublicKeyExport(container, spec, key) : 0, key);
}

// Bytes within the caller's room and any length reported.
uint32_t CopyOut(uint8_t* buffer, uint32_t* length) {
    uint32_t status = 0;
    if (!Begin(&status)) return HOSTILE_MW_EXHAUSTED;
    const uint32_t room = length ? *length : 0;
    const uint32_t reported = U32();
    Blob(buffer, buffer ? room : 0);
    if (length) *length = reported;
    return status;
}

void PutCopyOut(uint32_t status, const uint8_t* buffer, const uint32_t* length, uint32_t room) {
    Put32(status);
    const uint32_t reported = length ? *length : 0;
    Put32(reported);
    PutBlob(buffer, buffer ? std::min(reported, room) : 0, false);
}

uint32_t TZ_CALL SlotGetSerialNumber(uint32_t slot, char* buffer, uint32_t* length) {
    auto* bytes = reinterpret_cast<uint8_t*>(buffer);
    if (!g_recording) return CopyOut(bytes, length);
    const uint32_t room = length ? *length : 0;
    uint32_t s = g_real.SlotGetSerialNumber(slot, buffer, length);
    PutCopyOut(s, bytes, length, room);
    return s;
}

uint32_t TZ_CALL CertificateRead(uint32_t container, uint32_t spec, uint8_t* buffer,
                                 uint32_t* length) {
    if (!g_recording) return CopyOut(buffer, length);
    const uint32_t room = length ? *length : 0;
    uint32_t s = g_real.CertificateRead(container, spec, buffer, length);
    PutCopyOut(s, buffer, length, room);
    return s;
}

uint32_t TZ_CALL GetChallenge(uint32_t slot, uint8_t* buffer, uint32_t* length) {
    if (!g_recording) return CopyOut(buffer, length);
    const uint32_t room = length ? *length : 0;
    uint32_t s = g_real.GetChallenge(slot, buffer, length);
    PutCopyOut(s, buffer, length, room);
    return s;
}

uint32_t TZ_CALL Transmit(uint32_t slot, const uint8_t* apdu, uint32_t apduLength,
                          uint8_t* response, uint32_t* responseLength, uint32_t flags) {
    if (!g_recording) return CopyOut(response, responseLength);
    const uint32_t room = responseLength ? *responseLength : 0;
    uint32_t s = g_real.Transmit(slot, apdu, apduLength, response, responseLength, flags);
    PutCopyOut(s, response, responseLength, room);
    return s;
}

uint32_t TZ_CALL ContainerCreate(uint32_t slot, const char* name, uint32_t* container) {
    if (g_recording) {
        uint32_t s = g_real.ContainerCreate(slot, name, container);
        Put32(s);
        Put32(container ? *container : 0);
        return s;
    }
    uint32_t status = 0;
    if (!Begin(&status)) return HOSTILE_MW_EXHAUSTED;
    const uint32_t handle = U32();
    if (container) *container = handle;
    return status;
}

uint32_t TZ_CALL KeyPairGetState(uint32_t container, uint32_t spec, uint32_t* state) {
    if (g_recording) {
        uint32_t s = g_real.KeyPairGetState(container, spec, state);
        Put32(s);
        Put32(state ? *state : 0);
        return s;
    }
    uint32_t status = 0;
    if (!Begin(&status)) return HOSTILE_MW_EXHAUSTED;
    const uint32_t value = U32();
    if (state) *state = value;
    return status;
}

uint32_t TZ_CALL SignRequest(uint32_t container, uint32_t spec, SigningParameters* params) {
    if (g_recording) {
        uint32_t s = g_real.SignRequest(container, spec, params);
        Put32(s);
        Put32(params ? params->requestSignatureLength : 0);
        Put32(params ? params->deviceSignatureLength : 0);
        const size_t room = sizeof params->requestSignature;
        PutBlob(params ? params->requestSignature : nullptr,
                params ? std::min<size_t>(params->requestSignatureLength, room) : 0, false);
        PutBlob(params ? params->deviceSignature : nullptr,
                params ? std::min<size_t>(params->deviceSignatureLength, room) : 0, false);
        return s;
    }
    uint32_t status = 0;
    if (!Begin(&status)) return HOSTILE_MW_EXHAUSTED;
    const uint32_t requestLength = U32();
    const uint32_t deviceLength = U32();
    if (!params) {
        Blob(nullptr, 0);
        Blob(nullptr, 0);
        return status;
    }
    params->requestSignatureLength = requestLength;
    params->deviceSignatureLength = deviceLength;
    Blob(params->requestSignature, sizeof params->requestSignature);
    Blob(params->deviceSignature, sizeof params->deviceSignature);
    return status;
}

void Fill(SlotFunctionList* l) {
    l->SlotInitialize = SlotInitialize;
    l->SlotEnumerate = SlotEnumerate;
    l->SlotBeginExchange = SlotBeginExchange;
    l->SlotEndExchange = SlotEndExchange;
    l->SlotGetInfo = SlotGetInfo;
    l->ContainerCreate = ContainerCreate;
    l->ContainerControl = ContainerControl;
    l->ContainerEnumerate = ContainerEnumerate;
    l->KeyPairGenerate = KeyPairGenerate;
    l->CertificateWrite = CertificateWrite;
    l->CertificateRead = CertificateRead;
    l->DeviceAuthenticate = DeviceAuthenticate;
    l->SlotControl = SlotControl;
    l->GetChallenge = GetChallenge;
    l->GetDeviceInfo = GetDeviceInfo;
    l->SlotGetSerialNumber = SlotGetSerialNumber;
    l->SignRequest = SignRequest;
    l->KeyPairGetState = KeyPairGetState;
    l->Transmit = Transmit;
    l->SelectFile = SelectFile;
    l->PublicKeyExport = PublicKeyExport;
}

}  // namespace

HOSTILE_EXPORT uint32_t TZ_CALL SlotGetFunctionList(SlotFunctionList* list) {
    if (!list) return HOSTILE_MW_EXHAUSTED;
    const uint32_t size = list->size;
    const uint32_t version = list->version;
    std::memset(list, 0, sizeof *list);
    list->size = size;
    list->version = version;
    Fill(list);
    return 0;
}

HOSTILE_EXPORT void HostileMwScript(const uint8_t* script, size_t size) {
    g_recording = false;
    g_script.assign(script, script + size);
    g_at = 0;
    g_failures.clear();
}

HOSTILE_EXPORT int HostileMwRecord(const char* path) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) return -1;
    auto getList =
        reinterpret_cast<TzSlotGetFunctionListFn>(dlsym(module, TZ_SLOT_GET_FUNCTION_LIST_NAME));
    if (!getList) return -1;
    g_real = SlotFunctionList{};
    g_real.size = static_cast<uint32_t>(sizeof g_real);
    g_real.version = TZ_FUNCTION_LIST_VERSION;
    if (getList(&g_real) != 0) return -1;
    g_record.clear();
    g_recording = true;
    return 0;
}

HOSTILE_EXPORT size_t HostileMwTake(uint8_t* out, size_t room) {
    const size_t n = g_record.size();
    if (!out) return n;
    std::memcpy(out, g_record.data(), std::min(n, room));
    g_record.clear();
    return n;
}

HOSTILE_EXPORT uint32_t HostileMwCalls(void) { return g_calls; }

HOSTILE_EXPORT int32_t HostileMwExchangeDepth(void) { return g_depth; }

HOSTILE_EXPORT int HostileMwAnswered(uint32_t status) {
    return std::find(g_failures.begin(), g_failures.end(), status) != g_failures.end();
}
