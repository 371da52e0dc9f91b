// The slot function list: every operation of the key module.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "corvane/middleware.h"
#include "corvane/softkey_control.h"
#include "corvane/softkey_status.h"
#include "module.h"
#include "platform/process.h"
#include "store.h"

namespace corvane::softkey {
namespace {

constexpr uint32_t kFirstSlotHandle = 0x51000001u;
constexpr uint32_t kFirstContainerHandle = 0xC0000001u;
constexpr uint8_t kPrepareCommand[9] = {0x80, 0x37, 0x04, 0x00, 0x04, 0x60, 0x00, 0x70, 0x00};

// A slot handle names one plug of one key.
struct SlotEntry {
    std::string store;
    std::string serial;
    uint32_t generation = 0;
    uint64_t plug = 0;       // tells this entry from an earlier one of the same handle
    uint32_t exchanges = 0;  // open in any thread; the entry is kept while there are any
    uint32_t exchangePid = 0;
};

// A session on a slot, as a key's middleware keeps one per session: here one
// per calling thread, so threads of a process never answer or use up each
// other's challenge, authentication or selected file.
struct Session {
    uint64_t plug = 0;
    uint32_t pid = 0;  // a forked child starts afresh
    bool haveChallenge = false;
    uint8_t challenge[8] = {};
    bool authorised = false;  // one SignRequest after a device authentication
    bool haveSelected = false;
    uint16_t selected = 0;
    uint32_t exchanges = 0;  // begun and not yet ended by this thread
    std::string lockPath;    // of those exchanges

    void Reset(uint64_t newPlug) {
        *this = Session{};
        plug = newPlug;
        pid = os::CurrentProcessId();
    }
};
using ThreadSessions = std::map<uint32_t, Session>;  // by slot handle

struct ContainerEntry {
    uint32_t slot = 0;
    uint32_t id = 0;
};

std::mutex g_mu;
bool g_initialized = false;
std::optional<std::string> g_storeOverride;
std::map<uint32_t, SlotEntry> g_slots;
std::map<uint32_t, ContainerEntry> g_containers;
uint32_t g_nextSlot = kFirstSlotHandle;
uint32_t g_nextContainer = kFirstContainerHandle;
uint64_t g_nextPlug = 0;

void EndThreadSessions(void* p);

// Each thread's sessions, ended with the thread.
class SessionKey {
public:
    SessionKey() : slot_(EndThreadSessions) {}
    ~SessionKey() {
        delete static_cast<ThreadSessions*>(slot_.Get());
        (void)slot_.Set(nullptr);
    }
    SessionKey(const SessionKey&) = delete;
    SessionKey& operator=(const SessionKey&) = delete;

    // The calling thread's sessions; null when they cannot be kept.
    ThreadSessions* Mine() {
        if (!slot_.ok()) return nullptr;
        auto* mine = static_cast<ThreadSessions*>(slot_.Get());
        if (mine != nullptr) return mine;
        auto made = std::make_unique<ThreadSessions>();
        if (!slot_.Set(made.get())) return nullptr;
        return made.release();
    }

private:
    os::ThreadSlot slot_;
};
SessionKey g_sessions;

std::string StoreDirLocked() { return g_storeOverride ? *g_storeOverride : Store::DefaultDir(); }

// A store the key refuses is the user's to mend, and the caller of the slot
// functions sees only a status: the reason goes to stderr, once for each
// reason. g_mu held.
void ReportStoreProblem(const std::string& why) {
    static std::set<std::string> told;
    if (why.empty() || !told.insert(why).second) return;
    std::fprintf(stderr, "software key: %s\n", why.c_str());
}

// Runs an operation: pending faults first, then the body; nothing escapes.
template <class Body>
uint32_t Run(uint32_t op, Body&& body) {
    try {
        {
            std::lock_guard<std::mutex> guard(g_mu);
            if (op != CVSK_OP_SLOT_INITIALIZE && !g_initialized) return CVSK_NOT_INITIALIZED;
        }
        uint32_t status = 0;
        if (Store(CurrentStoreDir()).TakeFault(op, &status)) return status;
        return body();
    } catch (...) {
        return CVSK_INTERNAL;
    }
}

// The calling thread's session on a slot, fresh for another plug and in a
// forked child. Sessions of slots gone are dropped on the way. g_mu held.
Session* SessionOf(uint32_t slot, const SlotEntry& entry) {
    ThreadSessions* mine = g_sessions.Mine();
    if (mine == nullptr) return nullptr;
    auto [it, added] = mine->try_emplace(slot);
    if (added) {
        std::erase_if(*mine, [&](const auto& kv) {
            auto live = g_slots.find(kv.first);
            return kv.first != slot &&
                   (kv.second.pid != os::CurrentProcessId() || kv.second.exchanges == 0) &&
                   (live == g_slots.end() || live->second.plug != kv.second.plug);
        });
    }
    Session& s = it->second;
    if (s.plug != entry.plug || s.pid != os::CurrentProcessId()) s.Reset(entry.plug);
    return &s;
}

// Ends one exchange of the calling thread's session. g_mu held.
void EndExchangeLocked(uint32_t slot, Session* s) {
    auto it = g_slots.find(slot);
    if (it != g_slots.end() && it->second.plug == s->plug &&
        it->second.exchangePid == os::CurrentProcessId() && it->second.exchanges > 0)
        --it->second.exchanges;
    --s->exchanges;
    FileLock::Release(s->lockPath);
}

// An exchange a thread leaves open ends with the thread, as a process's
// ends with the process.
void EndThreadSessions(void* p) {
    std::unique_ptr<ThreadSessions> mine(static_cast<ThreadSessions*>(p));
    try {
        std::lock_guard<std::mutex> guard(g_mu);
        for (auto& [slot, s] : *mine)
            while (s.pid == os::CurrentProcessId() && s.exchanges > 0) EndExchangeLocked(slot, &s);
    } catch (...) {
    }
}

// Resolves a slot handle against the store: the key must exist, be sound,
// be plugged and still be in the plug that made the handle. g_mu held.
uint32_t ResolveSlot(uint32_t slot, SlotEntry** entry, KeyState* key) {
    auto it = g_slots.find(slot);
    if (it == g_slots.end()) return CVSK_NO_SUCH_SLOT;
    *entry = &it->second;
    if (Store((*entry)->store).Load((*entry)->serial, key) != CVSK_OK || !key->plugged ||
        key->generation != (*entry)->generation)
        return CVSK_NO_SUCH_SLOT;
    return CVSK_OK;
}

uint32_t ResolveContainer(uint32_t container, SlotEntry** entry, KeyState* key, Container** c,
                          uint32_t* slot = nullptr) {
    auto it = g_containers.find(container);
    if (it == g_containers.end()) return CVSK_NO_SUCH_CONTAINER;
    if (slot != nullptr) *slot = it->second.slot;
    if (uint32_t rc = ResolveSlot(it->second.slot, entry, key); rc != CVSK_OK)
        return rc == CVSK_NO_SUCH_SLOT ? uint32_t(CVSK_NO_SUCH_CONTAINER) : rc;
    *c = key->FindContainer(it->second.id);
    return *c != nullptr ? CVSK_OK : CVSK_NO_SUCH_CONTAINER;
}

uint32_t SlotHandleFor(const std::string& store, const KeyState& key) {
    for (auto& [h, e] : g_slots)
        if (e.store == store && e.serial == key.serial && e.generation == key.generation) return h;
    // Handles of an earlier plug of this key are dead; drop them unless an exchange is open.
    for (auto it = g_slots.begin(); it != g_slots.end();) {
        if (it->second.store == store && it->second.serial == key.serial &&
            it->second.exchanges == 0) {
            uint32_t dead = it->first;
            std::erase_if(g_containers, [dead](const auto& kv) { return kv.second.slot == dead; });
            it = g_slots.erase(it);
        } else {
            ++it;
        }
    }
    uint32_t h = g_nextSlot++;
    if (g_nextSlot == 0 || g_nextSlot >= kFirstContainerHandle) g_nextSlot = kFirstSlotHandle;
    SlotEntry& e = g_slots[h];
    e.store = store;
    e.serial = key.serial;
    e.generation = key.generation;
    e.plug = ++g_nextPlug;
    return h;
}

uint32_t ContainerHandleFor(uint32_t slot, uint32_t id) {
    for (auto& [h, e] : g_containers)
        if (e.slot == slot && e.id == id) return h;
    uint32_t h = g_nextContainer++;
    if (g_nextContainer == 0) g_nextContainer = kFirstContainerHandle;
    g_containers[h] = {slot, id};
    return h;
}

// Copy-out: no buffer reports the size; a short one reports it and fails.
uint32_t CopyOut(ByteSpan data, uint8_t* buffer, uint32_t* length) {
    if (length == nullptr) return CVSK_BAD_ARGUMENT;
    if (data.size() > UINT32_MAX) return CVSK_INTERNAL;
    uint32_t have = *length;
    *length = uint32_t(data.size());
    if (buffer == nullptr) return CVSK_OK;
    if (have < data.size()) return CVSK_BUFFER_TOO_SMALL;
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
    return CVSK_OK;
}

// Loads, changes and saves one key under its lock, with the handle checked
// again under the lock (another process may have changed the key meanwhile).
template <class Change>
uint32_t MutateContainerKey(uint32_t container, Change&& change) {
    std::string lockPath;
    {
        std::lock_guard<std::mutex> guard(g_mu);
        SlotEntry* entry = nullptr;
        KeyState key;
        Container* c = nullptr;
        if (uint32_t rc = ResolveContainer(container, &entry, &key, &c); rc != CVSK_OK) return rc;
        lockPath = Store(entry->store).KeyLockPath(entry->serial);
    }
    FileLock lock(lockPath);
    if (lock.status() != CVSK_OK) return lock.status();
    std::lock_guard<std::mutex> guard(g_mu);
    SlotEntry* entry = nullptr;
    KeyState key;
    Container* c = nullptr;
    if (uint32_t rc = ResolveContainer(container, &entry, &key, &c); rc != CVSK_OK) return rc;
    if (uint32_t rc = change(&key, c); rc != CVSK_OK) return rc;
    return Store(entry->store).Save(key);
}

bool ValidSpec(uint32_t spec) {
    return spec == TZ_KEY_SPEC_EXCHANGE || spec == TZ_KEY_SPEC_SIGNATURE;
}

uint32_t SwStatus(uint16_t sw) {
#define CVSK_SW_ROW(name, code, word, text) \
    if ((word) != 0 && (word) == sw) return code;
    CVSK_STATUS_TABLE(CVSK_SW_ROW)
#undef CVSK_SW_ROW
    return CVSK_INTERNAL;
}

// The bytes of a key file as READ BINARY sees them; false: not readable.
bool FileContent(const KeyState& key, uint16_t file, ByteSpan* content) {
    switch (file) {
        case CVSK_FILE_DEVICE_CERT:
            *content = key.deviceCertificate;
            return true;
        case CVSK_FILE_DEVICE_PUBLIC:
            *content = key.devicePublic;
            return true;
        case CVSK_FILE_CERT_WRITE:
            *content = {};
            return true;
        default:
            return false;
    }
}

// One APDU: the status word and, for READ BINARY, the data.
uint16_t Apdu(const KeyState& key, const Session& session, ByteSpan apdu, ByteSpan* data) {
    if (apdu.size() < 4) return 0x6700;
    if (apdu[0] != 0x80) return 0x6E00;
    if (apdu[1] == 0xB0) {
        if (apdu.size() != 7 || apdu[4] != 0x00) return 0x6700;
        if (!session.haveSelected) return 0x6986;
        if (session.selected == CVSK_FILE_DEVICE_PRIVATE) return 0x6982;
        ByteSpan content;
        if (!FileContent(key, session.selected, &content)) return 0x6A82;
        size_t offset = size_t(apdu[2]) << 8 | apdu[3];
        size_t length = size_t(apdu[5]) << 8 | apdu[6];
        if (length == 0) return 0x6700;
        if (offset >= content.size()) return 0x6B00;
        if (length > content.size() - offset) return 0x6282;
        *data = content.subspan(offset, length);
        return 0x9000;
    }
    if (apdu[1] == 0x37) {
        if (apdu.size() != sizeof kPrepareCommand) return 0x6700;
        if (apdu[2] != 0x04 || apdu[3] != 0x00) return 0x6A86;
        if (std::memcmp(apdu.data(), kPrepareCommand, sizeof kPrepareCommand) != 0) return 0x6A80;
        if (key.devicePublic.size() != kKeyFileSize || key.devicePrivate.empty()) return 0x6A82;
        return 0x9000;
    }
    return 0x6D00;
}

// ---- the operations ----

uint32_t TZ_CALL OpSlotInitialize() {
    return Run(CVSK_OP_SLOT_INITIALIZE, [] {
        std::lock_guard<std::mutex> guard(g_mu);
        g_initialized = true;
        return uint32_t(CVSK_OK);
    });
}

uint32_t TZ_CALL OpSlotEnumerate(uint32_t, uint32_t* slots, uint32_t* count) {
    return Run(CVSK_OP_SLOT_ENUMERATE, [&]() -> uint32_t {
        if (count == nullptr) return CVSK_BAD_ARGUMENT;
        std::lock_guard<std::mutex> guard(g_mu);
        std::string dir = StoreDirLocked(), why;
        std::vector<StoreEntry> entries;
        if (uint32_t rc = Store(dir).List(&entries, &why); rc != CVSK_OK) {
            ReportStoreProblem(why);
            return rc;
        }
        std::vector<uint32_t> handles;
        for (const StoreEntry& e : entries)
            if (!e.damaged && e.key.plugged) handles.push_back(SlotHandleFor(dir, e.key));
        uint32_t have = *count;
        *count = uint32_t(handles.size());
        if (slots == nullptr) return CVSK_OK;
        if (have < handles.size()) return CVSK_BUFFER_TOO_SMALL;
        std::copy(handles.begin(), handles.end(), slots);
        return CVSK_OK;
    });
}

uint32_t TZ_CALL OpSlotBeginExchange(uint32_t slot) {
    return Run(CVSK_OP_SLOT_BEGIN_EXCHANGE, [&]() -> uint32_t {
        std::string lockPath;
        {
            std::lock_guard<std::mutex> guard(g_mu);
            SlotEntry* entry = nullptr;
            KeyState key;
            if (uint32_t rc = ResolveSlot(slot, &entry, &key); rc != CVSK_OK) return rc;
            lockPath = Store(entry->store).KeyLockPath(entry->serial);
        }
        if (uint32_t rc = FileLock::Acquire(lockPath); rc != CVSK_OK) return rc;
        std::lock_guard<std::mutex> guard(g_mu);
        SlotEntry* entry = nullptr;
        KeyState key;
        uint32_t rc = ResolveSlot(slot, &entry, &key);  // unplugged while we waited?
        Session* session = rc == CVSK_OK ? SessionOf(slot, *entry) : nullptr;
        if (rc == CVSK_OK && session == nullptr) rc = CVSK_INTERNAL;
        if (rc != CVSK_OK) {
            FileLock::Release(lockPath);
            return rc;
        }
        if (entry->exchangePid != os::CurrentProcessId()) {
            entry->exchanges = 0;
            entry->exchangePid = os::CurrentProcessId();
        }
        ++entry->exchanges;
        ++session->exchanges;
        session->lockPath = lockPath;
        return CVSK_OK;
    });
}

uint32_t TZ_CALL OpSlotEndExchange(uint32_t slot) {
    return Run(CVSK_OP_SLOT_END_EXCHANGE, [&]() -> uint32_t {
        std::lock_guard<std::mutex> guard(g_mu);
        // No plug check: an exchange on a key unplugged meanwhile must still end.
        auto it = g_slots.find(slot);
        if (it == g_slots.end()) return CVSK_NO_SUCH_SLOT;
        Session* session = SessionOf(slot, it->second);
        if (session == nullptr || session->exchanges == 0) return CVSK_NOT_IN_EXCHANGE;
        EndExchangeLocked(slot, session);
        return CVSK_OK;
    });
}

uint32_t TZ_CALL OpSlotGetInfo(uint32_t slot, SlotInfoRecord* info) {
    return Run(CVSK_OP_SLOT_GET_INFO, [&]() -> uint32_t {
        if (info == nullptr) return CVSK_BAD_ARGUMENT;
        std::lock_guard<std::mutex> guard(g_mu);
        SlotEntry* entry = nullptr;
        KeyState key;
        if (uint32_t rc = ResolveSlot(slot, &entry, &key); rc != CVSK_OK) return rc;
        std::memset(info, 0, sizeof *info);
        std::memcpy(info->serial, key.serial.data(), key.serial.size());
        info->serialLength = uint32_t(key.serial.size());
        return CVSK_OK;
    });
}

uint32_t TZ_CALL OpSlotGetSerialNumber(uint32_t slot, char* buffer, uint32_t* length) {
    return Run(CVSK_OP_SLOT_GET_SERIAL_NUMBER, [&]() -> uint32_t {
        std::lock_guard<std::mutex> guard(g_mu);
        SlotEntry* entry = nullptr;
        KeyState key;
        if (uint32_t rc = ResolveSlot(slot, &entry, &key); rc != CVSK_OK) return rc;
        return CopyOut(AsBytes(key.serial), reinterpret_cast<uint8_t*>(buffer), length);
    });
}

uint32_t TZ_CALL OpContainerCreate(uint32_t slot, const char* name, uint32_t* container) {
    return Run(CVSK_OP_CONTAINER_CREATE, [&]() -> uint32_t {
        if (name == nullptr || container == nullptr) return CVSK_BAD_ARGUMENT;
        size_t n = strnlen(name, kMaxContainerName + 1);
        if (n == 0 || n > kMaxContainerName) return CVSK_BAD_ARGUMENT;
        std::string lockPath;
        {
            std::lock_guard<std::mutex> guard(g_mu);
            SlotEntry* entry = nullptr;
            KeyState key;
            if (uint32_t rc = ResolveSlot(slot, &entry, &key); rc != CVSK_OK) return rc;
            lockPath = Store(entry->store).KeyLockPath(entry->serial);
        }
        FileLock lock(lockPath);
        if (lock.status() != CVSK_OK) return lock.status();
        std::lock_guard<std::mutex> guard(g_mu);
        SlotEntry* entry = nullptr;
        KeyState key;
        if (uint32_t rc = ResolveSlot(slot, &entry, &key); rc != CVSK_OK) return rc;
        for (const Container& c : key.containers)
            if (c.name == std::string_view(name, n)) return CVSK_CONTAINER_EXISTS;
        if (key.containers.size() >= kMaxContainers) return CVSK_KEY_FULL;
        Container c;
        c.id = key.nextContainerId++;
        c.name.assign(name, n);
        key.containers.push_back(c);
        if (uint32_t rc = Store(entry->store).Save(key); rc != CVSK_OK) return rc;
        *container = ContainerHandleFor(slot, c.id);
        return CVSK_OK;
    });
}

uint32_t TZ_CALL OpContainerControl(uint32_t container, uint32_t value) {
    return Run(CVSK_OP_CONTAINER_CONTROL, [&]() -> uint32_t {
        return MutateContainerKey(container, [&](KeyState*, Container* c) -> uint32_t {
            c->controlSet = true;
            c->controlValue = value;
            return CVSK_OK;
        });
    });
}

uint32_t TZ_CALL OpContainerEnumerate(uint32_t slot, uint32_t* containers, uint32_t* count) {
    return Run(CVSK_OP_CONTAINER_ENUMERATE, [&]() -> uint32_t {
        if (count == nullptr) return CVSK_BAD_ARGUMENT;
        std::lock_guard<std::mutex> guard(g_mu);
        SlotEntry* entry = nullptr;
        KeyState key;
        if (uint32_t rc = ResolveSlot(slot, &entry, &key); rc != CVSK_OK) return rc;
        uint32_t have = *count;
        *count = uint32_t(key.containers.size());
        if (containers == nullptr) return CVSK_OK;
        if (have < key.containers.size()) return CVSK_BUFFER_TOO_SMALL;
        for (size_t i = 0; i < key.containers.size(); ++i)
            containers[i] = ContainerHandleFor(slot, key.containers[i].id);
        return CVSK_OK;
    });
}

uint32_t TZ_CALL OpKeyPairGenerate(uint32_t container, uint32_t keySpec, uint32_t keyType,
                                   uint32_t bits, uint32_t flags) {
    return Run(CVSK_OP_KEY_PAIR_GENERATE, [&]() -> uint32_t {
        if (!ValidSpec(keySpec)) return CVSK_BAD_ARGUMENT;
        KeyFamily family = keyType == TZ_KEY_TYPE_RSA   ? KeyFamily::rsa
                           : keyType == TZ_KEY_TYPE_SM2 ? KeyFamily::sm2
                                                        : KeyFamily::none;
        {
            std::lock_guard<std::mutex> guard(g_mu);
            SlotEntry* entry = nullptr;
            KeyState key;
            Container* c = nullptr;
            if (uint32_t rc = ResolveContainer(container, &entry, &key, &c); rc != CVSK_OK)
                return rc;
        }
        const bool supported = (family == KeyFamily::rsa && (bits == 1024 || bits == 2048)) ||
                               (family == KeyFamily::sm2 && bits == 256);
        if (!supported) return CVSK_UNSUPPORTED_KEY;
        // Generation is slow: done before the key is locked.
        Pkey pair = GenerateKeyPair(family, bits);
        if (!pair) return CVSK_CRYPTO_FAILED;
        std::string pem = PrivateKeyPem(pair.get());
        if (pem.empty()) return CVSK_CRYPTO_FAILED;
        uint32_t rc = MutateContainerKey(container, [&](KeyState*, Container* c) -> uint32_t {
            KeyPair& slotPair = c->pairs[keySpec];
            slotPair.family = family;
            slotPair.bits = bits;
            slotPair.flags = flags;
            slotPair.pem = pem;
            slotPair.certificate.clear();  // it certified the key pair this one replaces
            return CVSK_OK;
        });
        OPENSSL_cleanse(pem.data(), pem.size());
        return rc;
    });
}

uint32_t TZ_CALL OpCertificateWrite(uint32_t container, uint32_t keySpec, const uint8_t* der,
                                    uint32_t length) {
    return Run(CVSK_OP_CERTIFICATE_WRITE, [&]() -> uint32_t {
        if (!ValidSpec(keySpec) || der == nullptr || length == 0 || length > kMaxFileSize)
            return CVSK_BAD_ARGUMENT;
        ByteSpan cert(der, length);
        if (!der::IsSingle(cert, 0x30)) return CVSK_BAD_DATA;
        return MutateContainerKey(container, [&](KeyState*, Container* c) -> uint32_t {
            KeyPair& pair = c->pairs[keySpec];
            if (pair.family == KeyFamily::none) return CVSK_NO_KEY_PAIR;
            pair.certificate.assign(cert.begin(), cert.end());
            return CVSK_OK;
        });
    });
}

uint32_t TZ_CALL OpCertificateRead(uint32_t container, uint32_t keySpec, uint8_t* buffer,
                                   uint32_t* length) {
    return Run(CVSK_OP_CERTIFICATE_READ, [&]() -> uint32_t {
        if (!ValidSpec(keySpec) || length == nullptr) return CVSK_BAD_ARGUMENT;
        std::lock_guard<std::mutex> guard(g_mu);
        SlotEntry* entry = nullptr;
        KeyState key;
        Container* c = nullptr;
        if (uint32_t rc = ResolveContainer(container, &entry, &key, &c); rc != CVSK_OK) return rc;
        const KeyPair& pair = c->pairs[keySpec];
        if (pair.family == KeyFamily::none) return CVSK_NO_KEY_PAIR;
        if (pair.certificate.empty()) return CVSK_NO_CERTIFICATE;
        return CopyOut(pair.certificate, buffer, length);
    });
}

uint32_t TZ_CALL OpKeyPairGetState(uint32_t container, uint32_t keySpec, uint32_t* state) {
    return Run(CVSK_OP_KEY_PAIR_GET_STATE, [&]() -> uint32_t {
        if (!ValidSpec(keySpec) || state == nullptr) return CVSK_BAD_ARGUMENT;
        std::lock_guard<std::mutex> guard(g_mu);
        SlotEntry* entry = nullptr;
        KeyState key;
        Container* c = nullptr;
        if (uint32_t rc = ResolveContainer(container, &entry, &key, &c); rc != CVSK_OK) return rc;
        *state = c->pairs[keySpec].family != KeyFamily::none ? 1 : 0;
        return CVSK_OK;
    });
}

uint32_t TZ_CALL OpPublicKeyExport(uint32_t container, uint32_t keySpec, PublicKeyRecord* record) {
    return Run(CVSK_OP_PUBLIC_KEY_EXPORT, [&]() -> uint32_t {
        if (!ValidSpec(keySpec) || record == nullptr) return CVSK_BAD_ARGUMENT;
        std::lock_guard<std::mutex> guard(g_mu);
        SlotEntry* entry = nullptr;
        KeyState key;
        Container* c = nullptr;
        if (uint32_t rc = ResolveContainer(container, &entry, &key, &c); rc != CVSK_OK) return rc;
        const KeyPair& pair = c->pairs[keySpec];
        if (pair.family == KeyFamily::none) return CVSK_NO_KEY_PAIR;
        Pkey pkey = PrivateKeyFromPem(pair.pem);
        PublicKeyRecord out;
        if (!pkey || !ExportPublicKey(pkey.get(), &out)) return CVSK_CRYPTO_FAILED;
        std::memcpy(record, &out, sizeof out);
        return CVSK_OK;
    });
}

uint32_t TZ_CALL OpSlotControl(uint32_t slot, uint32_t code, const uint32_t* words) {
    return Run(CVSK_OP_SLOT_CONTROL, [&]() -> uint32_t {
        std::lock_guard<std::mutex> guard(g_mu);
        SlotEntry* entry = nullptr;
        KeyState key;
        if (uint32_t rc = ResolveSlot(slot, &entry, &key); rc != CVSK_OK) return rc;
        if (code != 1) return CVSK_NOT_SUPPORTED;
        if (words == nullptr) return CVSK_BAD_ARGUMENT;
        return CVSK_OK;
    });
}

uint32_t TZ_CALL OpGetDeviceInfo(uint32_t slot, DeviceInfoRecord* info) {
    return Run(CVSK_OP_GET_DEVICE_INFO, [&]() -> uint32_t {
        if (info == nullptr) return CVSK_BAD_ARGUMENT;
        std::lock_guard<std::mutex> guard(g_mu);
        SlotEntry* entry = nullptr;
        KeyState key;
        if (uint32_t rc = ResolveSlot(slot, &entry, &key); rc != CVSK_OK) return rc;
        std::memset(info, 0, sizeof *info);
        info->deviceNumber = key.deviceNumber;
        return CVSK_OK;
    });
}

uint32_t TZ_CALL OpGetChallenge(uint32_t slot, uint8_t* buffer, uint32_t* length) {
    return Run(CVSK_OP_GET_CHALLENGE, [&]() -> uint32_t {
        if (buffer == nullptr || length == nullptr) return CVSK_BAD_ARGUMENT;
        std::lock_guard<std::mutex> guard(g_mu);
        SlotEntry* entry = nullptr;
        KeyState key;
        if (uint32_t rc = ResolveSlot(slot, &entry, &key); rc != CVSK_OK) return rc;
        Session* session = SessionOf(slot, *entry);
        if (session == nullptr) return CVSK_INTERNAL;
        uint32_t have = *length;
        *length = sizeof session->challenge;
        if (have < sizeof session->challenge) return CVSK_BUFFER_TOO_SMALL;
        if (!RandomBytes(session->challenge, sizeof session->challenge)) return CVSK_CRYPTO_FAILED;
        session->haveChallenge = true;
        std::memcpy(buffer, session->challenge, sizeof session->challenge);
        return CVSK_OK;
    });
}

uint32_t TZ_CALL OpDeviceAuthenticate(uint32_t slot, uint32_t mode, const uint8_t* cryptogram,
                                      uint32_t length) {
    return Run(CVSK_OP_DEVICE_AUTHENTICATE, [&]() -> uint32_t {
        std::lock_guard<std::mutex> guard(g_mu);
        SlotEntry* entry = nullptr;
        KeyState key;
        if (uint32_t rc = ResolveSlot(slot, &entry, &key); rc != CVSK_OK) return rc;
        if (mode != 3) return CVSK_NOT_SUPPORTED;
        if (cryptogram == nullptr || length != 16) return CVSK_BAD_ARGUMENT;
        Session* session = SessionOf(slot, *entry);
        if (session == nullptr) return CVSK_INTERNAL;
        if (!session->haveChallenge) return CVSK_NO_CHALLENGE;
        session->haveChallenge = false;  // a challenge answers once, right or wrong
        uint8_t block[16], expected[16];
        std::memcpy(block, session->challenge, 8);
        for (int i = 0; i < 8; ++i) block[8 + i] = uint8_t(~session->challenge[i]);
        OPENSSL_cleanse(session->challenge, sizeof session->challenge);
        bool ok = TripleDesEncrypt(key.authKey.data(), block, expected) &&
                  CRYPTO_memcmp(expected, cryptogram, 16) == 0;
        OPENSSL_cleanse(block, sizeof block);
        OPENSSL_cleanse(expected, sizeof expected);
        OPENSSL_cleanse(key.authKey.data(), key.authKey.size());
        session->authorised = ok;
        return ok ? uint32_t(CVSK_OK) : uint32_t(CVSK_AUTH_FAILED);
    });
}

uint32_t TZ_CALL OpSignRequest(uint32_t container, uint32_t keySpec, SigningParameters* params) {
    return Run(CVSK_OP_SIGN_REQUEST, [&]() -> uint32_t {
        if (params == nullptr || !ValidSpec(keySpec)) return CVSK_BAD_ARGUMENT;
        std::lock_guard<std::mutex> guard(g_mu);
        SlotEntry* entry = nullptr;
        KeyState key;
        Container* c = nullptr;
        uint32_t slot = 0;
        if (uint32_t rc = ResolveContainer(container, &entry, &key, &c, &slot); rc != CVSK_OK)
            return rc;
        Session* session = SessionOf(slot, *entry);
        if (session == nullptr) return CVSK_INTERNAL;
        if (!session->authorised) return CVSK_NOT_AUTHENTICATED;
        session->authorised = false;  // one request per authentication

        const KeyPair& pair = c->pairs[keySpec];
        if (pair.family == KeyFamily::none) return CVSK_NO_KEY_PAIR;
        const bool deviceSm2 = key.deviceKey == CVSK_DEVICE_SM2;
        if (params->newKeyAlgorithm != (pair.family == KeyFamily::sm2 ? 1u : 0u) ||
            params->deviceKeyAlgorithm != (deviceSm2 ? 1u : 0u) ||
            params->deviceHash != (deviceSm2 ? 0x80000006u : 0x80000002u))
            return CVSK_BAD_ARGUMENT;
        if (params->deviceKeyFile != CVSK_FILE_DEVICE_PRIVATE) return CVSK_SW_FILE_NOT_FOUND;
        if (params->requestInfo == nullptr || params->requestInfoLength == 0 ||
            params->requestInfoLength > kMaxFileSize || params->signatureAlgorithm == nullptr ||
            params->signatureAlgorithmLength == 0 || params->signatureAlgorithmLength > 64)
            return CVSK_BAD_ARGUMENT;
        ByteSpan info(params->requestInfo, params->requestInfoLength);
        ByteSpan algorithm(params->signatureAlgorithm, params->signatureAlgorithmLength);
        if (!der::IsSingle(info, 0x30) || !der::IsSingle(algorithm, 0x30)) return CVSK_BAD_DATA;
        // SM2 key pairs sign with SM3 whatever hash is named; the request's
        // identifier then tells the verifier what went wrong.
        const EVP_MD* md =
            pair.family == KeyFamily::sm2 ? EVP_sm3() : DigestOfHashId(params->requestHash);
        if (md == nullptr) return CVSK_NOT_SUPPORTED;

        Pkey signer = PrivateKeyFromPem(pair.pem);
        Pkey device = PrivateKeyFromPem(key.devicePrivate);
        OPENSSL_cleanse(key.devicePrivate.data(), key.devicePrivate.size());
        if (!signer || !device ||
            FamilyOf(device.get()) != (deviceSm2 ? KeyFamily::sm2 : KeyFamily::rsa))
            return CVSK_CRYPTO_FAILED;
        uint32_t requestRoom = std::min<uint32_t>(params->requestSignatureLength, 256);
        uint32_t deviceRoom = std::min<uint32_t>(params->deviceSignatureLength, 256);
        if (uint32_t(EVP_PKEY_get_size(signer.get())) > requestRoom &&
            pair.family == KeyFamily::rsa)
            return CVSK_BUFFER_TOO_SMALL;

        Bytes requestSig = SignRaw(signer.get(), md, info);
        if (requestSig.empty()) return CVSK_CRYPTO_FAILED;
        if (requestSig.size() > requestRoom) return CVSK_BUFFER_TOO_SMALL;

        // CertificationRequest ::= SEQUENCE { info, signatureAlgorithm, BIT STRING signature }
        Bytes bits{0x00};
        PutBytes(&bits, pair.family == KeyFamily::sm2 ? EcSignatureDer(requestSig) : requestSig);
        Bytes body(info.begin(), info.end());
        PutBytes(&body, algorithm);
        PutBytes(&body, der::Tlv(0x03, bits));
        Bytes request = der::Tlv(0x30, body);

        Bytes deviceSig = SignRaw(device.get(), deviceSm2 ? EVP_sm3() : EVP_sha1(), request);
        if (deviceSig.empty()) return CVSK_CRYPTO_FAILED;
        if (deviceSig.size() > deviceRoom) return CVSK_BUFFER_TOO_SMALL;
        std::memcpy(params->requestSignature, requestSig.data(), requestSig.size());
        params->requestSignatureLength = uint32_t(requestSig.size());
        std::memcpy(params->deviceSignature, deviceSig.data(), deviceSig.size());
        params->deviceSignatureLength = uint32_t(deviceSig.size());
        return CVSK_OK;
    });
}

uint32_t TZ_CALL OpTransmit(uint32_t slot, const uint8_t* apdu, uint32_t apduLength,
                            uint8_t* response, uint32_t* responseLength, uint32_t) {
    return Run(CVSK_OP_TRANSMIT, [&]() -> uint32_t {
        if (apdu == nullptr || apduLength == 0 || apduLength > 261) return CVSK_BAD_ARGUMENT;
        std::lock_guard<std::mutex> guard(g_mu);
        SlotEntry* entry = nullptr;
        KeyState key;
        if (uint32_t rc = ResolveSlot(slot, &entry, &key); rc != CVSK_OK) return rc;
        Session* session = SessionOf(slot, *entry);
        if (session == nullptr) return CVSK_INTERNAL;
        ByteSpan data;
        uint16_t sw = Apdu(key, *session, ByteSpan(apdu, apduLength), &data);
        OPENSSL_cleanse(key.devicePrivate.data(), key.devicePrivate.size());
        if (sw != 0x9000) {
            if (responseLength != nullptr) *responseLength = 0;
            return SwStatus(sw);
        }
        if (data.empty()) {
            if (responseLength != nullptr) *responseLength = 0;
            return CVSK_OK;
        }
        if (response == nullptr || responseLength == nullptr) return CVSK_BAD_ARGUMENT;
        return CopyOut(data, response, responseLength);
    });
}

uint32_t TZ_CALL OpSelectFile(uint32_t slot, uint16_t fileId) {
    return Run(CVSK_OP_SELECT_FILE, [&]() -> uint32_t {
        std::lock_guard<std::mutex> guard(g_mu);
        SlotEntry* entry = nullptr;
        KeyState key;
        if (uint32_t rc = ResolveSlot(slot, &entry, &key); rc != CVSK_OK) return rc;
        Session* session = SessionOf(slot, *entry);
        if (session == nullptr) return CVSK_INTERNAL;
        ByteSpan content;
        if (fileId != CVSK_FILE_DEVICE_PRIVATE && !FileContent(key, fileId, &content)) {
            session->haveSelected = false;
            return CVSK_SW_FILE_NOT_FOUND;
        }
        session->haveSelected = true;
        session->selected = fileId;
        return CVSK_OK;
    });
}

}  // namespace

std::string CurrentStoreDir() {
    std::lock_guard<std::mutex> guard(g_mu);
    return StoreDirLocked();
}

void SetStoreOverride(const char* dir) {
    std::lock_guard<std::mutex> guard(g_mu);
    if (dir == nullptr)
        g_storeOverride.reset();
    else
        g_storeOverride = dir;
}

}  // namespace corvane::softkey

using namespace corvane::softkey;

extern "C" CVSK_EXPORT uint32_t TZ_CALL SlotGetFunctionList(SlotFunctionList* list) {
    if (list == nullptr) return CVSK_BAD_ARGUMENT;
    if (list->size < sizeof(SlotFunctionList) || list->version != TZ_FUNCTION_LIST_VERSION)
        return CVSK_BAD_FUNCTION_LIST;
    std::memset(list, 0, sizeof *list);
    list->size = sizeof(SlotFunctionList);
    list->version = TZ_FUNCTION_LIST_VERSION;
    list->SlotInitialize = OpSlotInitialize;
    list->SlotEnumerate = OpSlotEnumerate;
    list->SlotBeginExchange = OpSlotBeginExchange;
    list->SlotEndExchange = OpSlotEndExchange;
    list->SlotGetInfo = OpSlotGetInfo;
    list->ContainerCreate = OpContainerCreate;
    list->ContainerControl = OpContainerControl;
    list->ContainerEnumerate = OpContainerEnumerate;
    list->KeyPairGenerate = OpKeyPairGenerate;
    list->CertificateWrite = OpCertificateWrite;
    list->CertificateRead = OpCertificateRead;
    list->DeviceAuthenticate = OpDeviceAuthenticate;
    list->SlotControl = OpSlotControl;
    list->GetChallenge = OpGetChallenge;
    list->GetDeviceInfo = OpGetDeviceInfo;
    list->SlotGetSerialNumber = OpSlotGetSerialNumber;
    list->SignRequest = OpSignRequest;
    list->KeyPairGetState = OpKeyPairGetState;
    list->Transmit = OpTransmit;
    list->SelectFile = OpSelectFile;
    list->PublicKeyExport = OpPublicKeyExport;
    return CVSK_OK;
}
