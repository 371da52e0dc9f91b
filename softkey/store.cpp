#include "store.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "corvane/softkey_control.h"
#include "corvane/softkey_status.h"
#include "platform/file_read.h"
#include "platform/settings_file.h"
#include "platform/process.h"
#include "platform/store_files.h"
#include "platform/store_lock.h"
#include "settings.h"

namespace corvane::softkey {
namespace {

constexpr uint32_t kFormatVersion = 1;
constexpr char kKeyMagic[8] = {'C', 'V', 'S', 'K', 'K', 'E', 'Y', 0};
constexpr char kCaMagic[8] = {'C', 'V', 'S', 'K', 'C', 'A', 0, 0};
constexpr char kFaultMagic[8] = {'C', 'V', 'S', 'K', 'F', 'L', 'T', 0};
constexpr char kHidMagic[8] = {'C', 'V', 'S', 'K', 'H', 'I', 'D', 0};
constexpr size_t kFrameOverhead = 8 + 4 + 4 + 32;
constexpr size_t kMaxStoreFile = 4u << 20;

// A file of a store directory.
std::string In(const std::string& dir, std::string_view name) {
    return dir + platform::kPathSeparator + std::string(name);
}

// The status `code`, with `text` as the reason when there is a `why` to fill.
uint32_t Fail(std::string* why, std::string_view text, uint32_t code) {
    if (why != nullptr) *why = text;
    return code;
}

// Record tags of the key file.
enum : uint16_t {
    kTagSerial = 1,
    kTagPlugged,
    kTagGeneration,
    kTagCreated,
    kTagDeviceNumber,
    kTagDeviceKey,
    kTagAuthKey,
    kTagFile5000,
    kTagFile6000,
    kTagFile7000,
    kTagNextContainer,
    kTagContainer,
};
enum : uint16_t { kTagCId = 1, kTagCName, kTagCControl, kTagCPair };
enum : uint16_t { kTagPSpec = 1, kTagPFamily, kTagPBits, kTagPFlags, kTagPPem, kTagPCert };
enum : uint16_t { kTagCaCert = 1, kTagCaKey };
enum : uint16_t { kTagFault = 1 };
enum : uint16_t { kTagHidRoot = 1 };

bool Sha256(ByteSpan data, uint8_t out[32]) {
    unsigned int n = 0;
    return EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr) == 1 && n == 32;
}

// magic, version, body length, body, SHA-256 of all that precedes it.
Bytes Frame(const char magic[8], ByteSpan body) {
    Bytes out;
    PutBytes(&out, ByteSpan(reinterpret_cast<const uint8_t*>(magic), 8));
    PutU32(&out, kFormatVersion);
    PutU32(&out, uint32_t(body.size()));
    PutBytes(&out, body);
    uint8_t digest[32];
    if (!Sha256(out, digest)) return {};
    PutBytes(&out, ByteSpan(digest, 32));
    return out;
}

bool Unframe(ByteSpan file, const char magic[8], ByteSpan* body, std::string* why) {
    if (file.size() < kFrameOverhead) {
        *why = "file too short";
        return false;
    }
    Reader r(file);
    if (std::memcmp(r.take(8).data(), magic, 8) != 0) {
        *why = "not a store file (bad magic)";
        return false;
    }
    uint32_t version = r.u32();
    if (version != kFormatVersion) {
        *why = "unknown format version " + std::to_string(version);
        return false;
    }
    uint32_t length = r.u32();
    if (length != r.left() - 32) {
        *why = "length field does not match the file size";
        return false;
    }
    *body = r.take(length);
    uint8_t digest[32];
    if (!Sha256(file.first(file.size() - 32), digest) ||
        CRYPTO_memcmp(digest, r.take(32).data(), 32) != 0) {
        *why = "checksum mismatch";
        return false;
    }
    return true;
}

struct Record {
    uint16_t tag;
    ByteSpan value;
};

// Splits a record list; false when a length runs past the end.
bool Records(ByteSpan body, std::vector<Record>* out) {
    Reader r(body);
    while (!r.empty()) {
        uint16_t tag = r.u16();
        uint32_t len = r.u32();
        ByteSpan value = r.take(len);
        if (!r.ok()) return false;
        out->push_back({tag, value});
    }
    return r.ok();
}

bool U32Of(ByteSpan v, uint32_t* out) {
    if (v.size() != 4) return false;
    Reader r(v);
    *out = r.u32();
    return true;
}

std::string Hex(std::string_view s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool Unhex(std::string_view h, std::string* out) {
    if (h.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        int v = 0;
        for (size_t k = i; k < i + 2; ++k) {
            char c = h[k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        *out += char(v);
    }
    return true;
}

uint32_t DecodePair(ByteSpan body, uint32_t* spec, KeyPair* pair, std::string* why) {
    std::vector<Record> recs;
    if (!Records(body, &recs)) return Fail(why, "key pair record overruns", CVSK_KEY_DAMAGED);
    bool haveSpec = false, havePem = false;
    for (const Record& rec : recs) {
        uint32_t v = 0;
        switch (rec.tag) {
            case kTagPSpec:
                if (!U32Of(rec.value, spec) || (*spec != 1 && *spec != 2))
                    return Fail(why, "bad key spec", CVSK_KEY_DAMAGED);
                haveSpec = true;
                break;
            case kTagPFamily:
                if (!U32Of(rec.value, &v) || (v != 1 && v != 2))
                    return Fail(why, "bad key family", CVSK_KEY_DAMAGED);
                pair->family = KeyFamily(v);
                break;
            case kTagPBits:
                if (!U32Of(rec.value, &pair->bits))
                    return Fail(why, "bad key size", CVSK_KEY_DAMAGED);
                break;
            case kTagPFlags:
                if (!U32Of(rec.value, &pair->flags))
                    return Fail(why, "bad key flags", CVSK_KEY_DAMAGED);
                break;
            case kTagPPem:
                if (rec.value.empty()) return Fail(why, "empty private key", CVSK_KEY_DAMAGED);
                pair->pem = AsText(rec.value);
                havePem = true;
                break;
            case kTagPCert:
                if (rec.value.size() > kMaxFileSize)
                    return Fail(why, "certificate too long", CVSK_KEY_DAMAGED);
                pair->certificate.assign(rec.value.begin(), rec.value.end());
                break;
            default:
                return Fail(why, "unknown key pair field", CVSK_KEY_DAMAGED);
        }
    }
    if (!haveSpec || !havePem || pair->family == KeyFamily::none)
        return Fail(why, "incomplete key pair", CVSK_KEY_DAMAGED);
    return CVSK_OK;
}

uint32_t DecodeContainer(ByteSpan body, Container* c, std::string* why) {
    std::vector<Record> recs;
    if (!Records(body, &recs)) return Fail(why, "container record overruns", CVSK_KEY_DAMAGED);
    bool haveId = false, haveName = false;
    for (const Record& rec : recs) {
        switch (rec.tag) {
            case kTagCId:
                if (!U32Of(rec.value, &c->id) || c->id == 0)
                    return Fail(why, "bad container id", CVSK_KEY_DAMAGED);
                haveId = true;
                break;
            case kTagCName:
                if (rec.value.empty() || rec.value.size() > kMaxContainerName)
                    return Fail(why, "bad container name", CVSK_KEY_DAMAGED);
                c->name = AsText(rec.value);
                haveName = true;
                break;
            case kTagCControl: {
                if (rec.value.size() != 4) return Fail(why, "bad control value", CVSK_KEY_DAMAGED);
                Reader r(rec.value);
                c->controlSet = true;
                c->controlValue = r.u32();
                break;
            }
            case kTagCPair: {
                uint32_t spec = 0;
                KeyPair pair;
                if (uint32_t rc = DecodePair(rec.value, &spec, &pair, why); rc != CVSK_OK)
                    return rc;
                if (c->pairs[spec].family != KeyFamily::none)
                    return Fail(why, "two key pairs of one key spec", CVSK_KEY_DAMAGED);
                c->pairs[spec] = std::move(pair);
                break;
            }
            default:
                return Fail(why, "unknown container field", CVSK_KEY_DAMAGED);
        }
    }
    if (!haveId || !haveName) return Fail(why, "incomplete container", CVSK_KEY_DAMAGED);
    return CVSK_OK;
}

constexpr std::chrono::milliseconds kDefaultLockWait{10000};
constexpr unsigned long kMaxLockWaitMs = 600000;

// The process's lock holders: lock path -> the open lock file, the thread
// holding its lock and how often, and the threads of this process queued
// for it.
struct LockEntry {
    LockEntry() = default;
    LockEntry(const LockEntry&) = delete;
    LockEntry& operator=(const LockEntry&) = delete;
    // The module's lock files close with it: an unload leaves no lock held.
    ~LockEntry() {
        if (handle != os::kNoLockHandle) os::CloseLockFile(handle);
    }

    os::LockHandle handle = os::kNoLockHandle;
    std::thread::id owner;
    uint32_t count = 0;
    std::deque<uint64_t> queue;  // tickets, first come first served
};
std::mutex g_lockMutex;
std::condition_variable g_lockChanged;
std::map<std::string, LockEntry> g_locks;
uint32_t g_lockPid = 0;
uint64_t g_nextTicket = 0;

// A forked child inherits its parent's descriptors, and with them the
// parent's flock: it must take the lock anew on a descriptor of its own.
void ForgetInheritedLocks() {
    const uint32_t pid = os::CurrentProcessId();
    if (pid == g_lockPid) return;
    g_locks.clear();  // closes (not unlocks) them: the parent's locks stay
    g_lockPid = pid;
}

// Closes the lock file of a lock no thread of this process holds or waits
// for: nothing of the store stays open between operations, so its files can
// be removed where an open file cannot. g_lockMutex held.
void ForgetIfIdle(std::map<std::string, LockEntry>::iterator it) {
    if (it->second.count == 0 && it->second.queue.empty()) g_locks.erase(it);
}

// How long a lock is waited for: CORVANE_SOFTKEY_LOCK_WAIT_MS when it is a
// whole number of milliseconds up to ten minutes, else ten seconds.
std::chrono::milliseconds LockWait() {
    const std::optional<std::string> setting = os::Setting("CORVANE_SOFTKEY_LOCK_WAIT_MS");
    if (!setting) return kDefaultLockWait;
    const char* v = setting->c_str();
    if (*v < '0' || *v > '9') return kDefaultLockWait;
    unsigned long ms = 0;
    for (; *v >= '0' && *v <= '9'; ++v) {
        ms = ms * 10 + unsigned(*v - '0');
        if (ms > kMaxLockWaitMs) return kDefaultLockWait;
    }
    return *v == '\0' ? std::chrono::milliseconds(ms) : kDefaultLockWait;
}

// The lock of another process is polled for: a blocking lock cannot be
// given a deadline.
uint32_t LockUntil(os::LockHandle handle, std::chrono::steady_clock::time_point deadline) {
    std::chrono::milliseconds pause{1};
    for (;;) {
        switch (os::TryLock(handle)) {
            case os::LockTry::Taken:
                return CVSK_OK;
            case os::LockTry::Failed:
                return CVSK_LOCK_FAILED;
            case os::LockTry::Busy:
                break;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return CVSK_KEY_BUSY;
        os::Pause(std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
}

std::string RandomHex(size_t bytes) {
    uint8_t buf[16] = {};
    if (!RandomBytes(buf, std::min(bytes, sizeof buf))) {
        auto t = std::chrono::steady_clock::now().time_since_epoch().count();
        std::memcpy(buf, &t, sizeof t);
    }
    return Hex(std::string_view(reinterpret_cast<char*>(buf), std::min(bytes, sizeof buf)));
}

uint64_t NowNs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

Bytes CertDer(X509* cert) {
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) return {};
    Bytes out(static_cast<size_t>(n));
    uint8_t* p = out.data();
    if (i2d_X509(cert, &p) != n) return {};
    return out;
}

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

bool SetName(X509_NAME* name, const char* cn) {
    return X509_NAME_add_entry_by_txt(
               name, "O", MBSTRING_UTF8,
               reinterpret_cast<const unsigned char*>("Corvane Software Keys"), -1, -1, 0) == 1 &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) == 1;
}

// A certificate for `subjectKey`, signed by `issuerKey` (self-signed when
// issuer is null).
Cert IssueCertificate(EVP_PKEY* subjectKey, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
                      long days, bool ca) {
    Cert cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
    uint8_t serial[16];
    if (!RandomBytes(serial, sizeof serial)) return nullptr;
    serial[0] &= 0x7F;
    serial[0] |= 0x01;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    if (!ok || X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400L) == nullptr ||
        !SetName(X509_get_subject_name(cert.get()), cn) ||
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer)
                                                : X509_get_subject_name(cert.get())) != 1 ||
        X509_set_pubkey(cert.get(), subjectKey) != 1)
        return nullptr;
    X509* signer = issuer ? issuer : cert.get();
    if (ca) {
        if (!AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") ||
            !AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign"))
            return nullptr;
    } else if (!AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") ||
               !AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature")) {
        return nullptr;
    }
    if (!AddExt(cert.get(), signer, NID_subject_key_identifier, "hash") ||
        !AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always"))
        return nullptr;
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

}  // namespace

KeyState::~KeyState() {
    OPENSSL_cleanse(authKey.data(), authKey.size());
    OPENSSL_cleanse(devicePrivate.data(), devicePrivate.size());
    for (Container& c : containers)
        for (KeyPair& p : c.pairs) OPENSSL_cleanse(p.pem.data(), p.pem.size());
}

Container* KeyState::FindContainer(uint32_t id) {
    for (Container& c : containers)
        if (c.id == id) return &c;
    return nullptr;
}

bool ValidSerial(std::string_view serial) {
    if (serial.empty() || serial.size() > kMaxSerial) return false;
    for (unsigned char c : serial)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

std::string SerialRefusal(std::string_view serial) {
    if (!ValidSerial(serial)) return "a serial is 1 to 28 printable ASCII characters";
    if (serial.front() == ' ' || serial.back() == ' ')
        return "a serial may not start or end with a space";
    for (char c : serial)
        if (std::strchr("|,=+;\"\\<>#/", c) != nullptr)
            return std::string("a serial may not hold '") + c +
                   "': the serial list or the subject CN=<serial> cannot carry it";
    return {};
}

Bytes EncodeKey(const KeyState& key) {
    Bytes body;
    PutRecord(&body, kTagSerial, AsBytes(key.serial));
    PutRecordU32(&body, kTagPlugged, key.plugged ? 1 : 0);
    PutRecordU32(&body, kTagGeneration, key.generation);
    PutRecordU64(&body, kTagCreated, key.created);
    PutRecordU32(&body, kTagDeviceNumber, key.deviceNumber);
    PutRecordU32(&body, kTagDeviceKey, key.deviceKey);
    PutRecord(&body, kTagAuthKey, key.authKey);
    PutRecord(&body, kTagFile5000, key.deviceCertificate);
    PutRecord(&body, kTagFile6000, key.devicePublic);
    PutRecord(&body, kTagFile7000, AsBytes(key.devicePrivate));
    PutRecordU32(&body, kTagNextContainer, key.nextContainerId);
    for (const Container& c : key.containers) {
        Bytes cb;
        PutRecordU32(&cb, kTagCId, c.id);
        PutRecord(&cb, kTagCName, AsBytes(c.name));
        if (c.controlSet) PutRecordU32(&cb, kTagCControl, c.controlValue);
        for (uint32_t spec = 1; spec <= 2; ++spec) {
            const KeyPair& p = c.pairs[spec];
            if (p.family == KeyFamily::none) continue;
            Bytes pb;
            PutRecordU32(&pb, kTagPSpec, spec);
            PutRecordU32(&pb, kTagPFamily, uint32_t(p.family));
            PutRecordU32(&pb, kTagPBits, p.bits);
            PutRecordU32(&pb, kTagPFlags, p.flags);
            PutRecord(&pb, kTagPPem, AsBytes(p.pem));
            if (!p.certificate.empty()) PutRecord(&pb, kTagPCert, p.certificate);
            PutRecord(&cb, kTagCPair, pb);
            OPENSSL_cleanse(pb.data(), pb.size());
        }
        PutRecord(&body, kTagContainer, cb);
        OPENSSL_cleanse(cb.data(), cb.size());
    }
    Bytes file = Frame(kKeyMagic, body);
    OPENSSL_cleanse(body.data(), body.size());
    return file;
}

uint32_t DecodeKey(ByteSpan file, KeyState* key, std::string* why) {
    *key = KeyState{};
    ByteSpan body;
    if (!Unframe(file, kKeyMagic, &body, why)) return CVSK_KEY_DAMAGED;
    std::vector<Record> recs;
    if (!Records(body, &recs)) return Fail(why, "record overruns the file", CVSK_KEY_DAMAGED);
    uint32_t seen = 0;
    for (const Record& rec : recs) {
        uint32_t v = 0;
        if (rec.tag >= kTagSerial && rec.tag < kTagContainer) {
            if (seen & (1u << rec.tag)) return Fail(why, "field repeated", CVSK_KEY_DAMAGED);
            seen |= 1u << rec.tag;
        }
        switch (rec.tag) {
            case kTagSerial:
                key->serial = AsText(rec.value);
                if (!ValidSerial(key->serial)) return Fail(why, "bad serial", CVSK_KEY_DAMAGED);
                break;
            case kTagPlugged:
                if (!U32Of(rec.value, &v) || v > 1)
                    return Fail(why, "bad plugged flag", CVSK_KEY_DAMAGED);
                key->plugged = v == 1;
                break;
            case kTagGeneration:
                if (!U32Of(rec.value, &key->generation))
                    return Fail(why, "bad generation", CVSK_KEY_DAMAGED);
                break;
            case kTagCreated: {
                if (rec.value.size() != 8) return Fail(why, "bad creation time", CVSK_KEY_DAMAGED);
                Reader r(rec.value);
                key->created = r.u64();
                break;
            }
            case kTagDeviceNumber:
                if (!U32Of(rec.value, &key->deviceNumber))
                    return Fail(why, "bad device number", CVSK_KEY_DAMAGED);
                break;
            case kTagDeviceKey:
                if (!U32Of(rec.value, &key->deviceKey) || key->deviceKey < CVSK_DEVICE_RSA1024 ||
                    key->deviceKey > CVSK_DEVICE_SM2)
                    return Fail(why, "bad device key type", CVSK_KEY_DAMAGED);
                break;
            case kTagAuthKey:
                if (rec.value.size() != 16)
                    return Fail(why, "bad authentication key", CVSK_KEY_DAMAGED);
                std::copy(rec.value.begin(), rec.value.end(), key->authKey.begin());
                break;
            case kTagFile5000:
                if (rec.value.size() > kMaxFileSize)
                    return Fail(why, "file 5000 too long", CVSK_KEY_DAMAGED);
                key->deviceCertificate.assign(rec.value.begin(), rec.value.end());
                break;
            case kTagFile6000:
                if (rec.value.size() != kKeyFileSize)
                    return Fail(why, "file 6000 not 264 bytes", CVSK_KEY_DAMAGED);
                key->devicePublic.assign(rec.value.begin(), rec.value.end());
                break;
            case kTagFile7000:
                if (rec.value.empty()) return Fail(why, "file 7000 empty", CVSK_KEY_DAMAGED);
                key->devicePrivate = AsText(rec.value);
                break;
            case kTagNextContainer:
                if (!U32Of(rec.value, &key->nextContainerId) || key->nextContainerId == 0)
                    return Fail(why, "bad container counter", CVSK_KEY_DAMAGED);
                break;
            case kTagContainer: {
                Container c;
                if (uint32_t rc = DecodeContainer(rec.value, &c, why); rc != CVSK_OK) return rc;
                if (key->containers.size() >= kMaxContainers ||
                    key->FindContainer(c.id) != nullptr || c.id >= key->nextContainerId)
                    return Fail(why, "bad container list", CVSK_KEY_DAMAGED);
                key->containers.push_back(std::move(c));
                break;
            }
            default:
                return Fail(why, "unknown field " + std::to_string(rec.tag), CVSK_KEY_DAMAGED);
        }
    }
    constexpr uint32_t required = (1u << kTagContainer) - 2;
    if ((seen & required) != required) return Fail(why, "missing fields", CVSK_KEY_DAMAGED);
    return CVSK_OK;
}

FileLock::FileLock(std::string path) : path_(std::move(path)), status_(Acquire(path_)) {}
FileLock::~FileLock() {
    if (status_ == CVSK_OK) Release(path_);
}

uint32_t FileLock::Acquire(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + LockWait();
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(g_lockMutex);
    ForgetInheritedLocks();
    const auto it = g_locks.try_emplace(path).first;
    LockEntry& e = it->second;
    if (e.count > 0 && e.owner == self) {
        ++e.count;
        return CVSK_OK;
    }
    // Other threads of this process hold it or came first: wait for them as
    // for another process. The first in line then waits for the flock,
    // without the table lock, so other keys stay usable.
    const uint64_t ticket = g_nextTicket++;
    e.queue.push_back(ticket);
    uint32_t rc = os::WaitUntil(g_lockChanged, guard, deadline,
                                [&] { return e.count == 0 && e.queue.front() == ticket; })
                      ? uint32_t(CVSK_OK)
                      : uint32_t(CVSK_KEY_BUSY);
    if (rc == CVSK_OK && e.handle == os::kNoLockHandle) rc = os::OpenLockFile(path, &e.handle);
    if (rc == CVSK_OK) {
        const os::LockHandle handle = e.handle;
        guard.unlock();
        rc = LockUntil(handle, deadline);
        guard.lock();
    }
    e.queue.erase(std::find(e.queue.begin(), e.queue.end(), ticket));
    if (rc == CVSK_OK) {
        e.owner = self;
        e.count = 1;
    } else {
        g_lockChanged.notify_all();  // the next in line may try
        ForgetIfIdle(it);
    }
    return rc;
}

void FileLock::Release(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    ForgetInheritedLocks();
    auto it = g_locks.find(path);
    if (it == g_locks.end() || it->second.count == 0 ||
        it->second.owner != std::this_thread::get_id())
        return;
    if (--it->second.count == 0) {
        os::Unlock(it->second.handle);
        it->second.owner = {};
        g_lockChanged.notify_all();
        ForgetIfIdle(it);
    }
}

uint32_t WriteFileAtomic(const std::string& dir, const std::string& name, ByteSpan data) {
    const std::string tmpPrefix = "." + name + ".tmp.";
    std::vector<std::string> names;
    if (os::ListDirectory(dir, &names, nullptr) == os::Listing::Ok) {
        // Only a writer that died mid-write leaves these; the lock we hold keeps live ones out.
        for (const std::string& n : names)
            if (n.compare(0, tmpPrefix.size(), tmpPrefix) == 0) (void)os::RemoveFile(In(dir, n));
    }
    const std::string tmp =
        In(dir, tmpPrefix) + std::to_string(os::CurrentProcessId()) + "." + RandomHex(6);
    return os::ReplaceWithNewFile(dir, tmp, In(dir, name), data) ? CVSK_OK : CVSK_STORE_IO;
}

uint32_t ReadWholeFile(const std::string& path, Bytes* out, size_t limit, std::string* why) {
    // Store files are never followed through a link: another user's link
    // could point a key at their own file.
    const platform::FileCheck check =
        platform::ReadRegularFile(path.c_str(), limit, platform::Links::Refuse, out);
    if (check.problem == platform::FileProblem::None) return CVSK_OK;
    if (os::IsAbsent(check)) return CVSK_KEY_NOT_FOUND;
    if (why != nullptr) *why = DescribeFileProblem(check, limit);
    return CVSK_STORE_IO;
}

std::string Store::DefaultDir() {
    if (std::optional<std::string> d = os::Setting("CORVANE_SOFTKEY_DIR"); d && !d->empty())
        return *d;
    return os::DefaultStoreDirectory();
}

std::string Store::StoreLockPath() const { return In(dir_, ".lock"); }
std::string Store::PlugLockPath() const { return In(dir_, ".plug.lock"); }

std::string Store::KeyPath(std::string_view serial) const { return In(dir_, Hex(serial) + ".key"); }
std::string Store::KeyLockPath(std::string_view serial) const {
    return In(dir_, Hex(serial) + ".lock");
}

uint32_t Store::Check(std::string* why) const {
    auto refuse = [&](uint32_t rc, const std::string& problem) {
        if (why != nullptr) *why = "store directory " + dir_ + " " + problem;
        return rc;
    };
    if (dir_.empty()) {
        if (why != nullptr) *why = "no store directory: set CORVANE_SOFTKEY_DIR";
        return CVSK_NO_STORE;
    }
    if (!os::IsAbsolutePath(dir_))
        return refuse(CVSK_NO_STORE, "is not an absolute path; a relative one is refused");
    std::string problem;
    const uint32_t rc = os::CheckPrivateDirectory(dir_, &problem);
    return rc == CVSK_OK || rc == CVSK_KEY_NOT_FOUND ? rc : refuse(rc, problem);
}

uint32_t Store::CreateDirectory(std::string* why) const {
    if (uint32_t rc = Check(why); rc != CVSK_KEY_NOT_FOUND) {
        // An existing sound store is kept to its owner alone.
        if (rc == CVSK_OK && (!os::RestrictToOwner(dir_) || (rc = Check(why)) != CVSK_OK))
            return rc == CVSK_OK ? uint32_t(CVSK_NO_STORE) : rc;
        return rc;
    }
    if (std::string problem; !os::MakePrivateDirectories(dir_, &problem)) {
        if (why != nullptr) *why = "cannot create the store directory " + dir_ + ": " + problem;
        return CVSK_NO_STORE;
    }
    return Check(why);
}

uint32_t Store::List(std::vector<StoreEntry>* out, std::string* why) const {
    out->clear();
    if (uint32_t rc = Check(why); rc != CVSK_OK)
        return rc == CVSK_KEY_NOT_FOUND ? uint32_t(CVSK_OK) : rc;
    std::vector<std::string> names;
    std::string problem;
    if (os::ListDirectory(dir_, &names, &problem) != os::Listing::Ok) {
        if (why != nullptr)
            *why = "store directory " + dir_ +
                   " cannot be read: " + (problem.empty() ? "it is gone" : problem);
        return CVSK_NO_STORE;
    }
    for (const std::string& name : names) {
        if (name.size() <= 4 || name[0] == '.' || name.compare(name.size() - 4, 4, ".key") != 0)
            continue;
        StoreEntry e;
        if (!Unhex(std::string_view(name).substr(0, name.size() - 4), &e.serial) ||
            !ValidSerial(e.serial))
            continue;
        uint32_t rc = Load(e.serial, &e.key, &e.reason);
        if (rc == CVSK_KEY_NOT_FOUND) continue;  // removed meanwhile
        if (rc != CVSK_OK && rc != CVSK_KEY_DAMAGED) {
            if (why != nullptr) *why = e.reason;
            return rc;  // the directory itself became unusable
        }
        e.damaged = rc != CVSK_OK;
        out->push_back(std::move(e));
    }
    std::sort(out->begin(), out->end(), [](const StoreEntry& a, const StoreEntry& b) {
        if (a.damaged != b.damaged) return !a.damaged;
        if (a.key.created != b.key.created) return a.key.created < b.key.created;
        return a.serial < b.serial;
    });
    return CVSK_OK;
}

uint32_t Store::Load(std::string_view serial, KeyState* key, std::string* why) const {
    std::string reason;
    if (uint32_t rc = Check(&reason); rc != CVSK_OK) {
        if (why != nullptr) *why = reason;
        return rc;
    }
    Bytes file;
    uint32_t rc = ReadWholeFile(KeyPath(serial), &file, kMaxStoreFile, &reason);
    if (rc == CVSK_KEY_NOT_FOUND) return rc;
    if (rc != CVSK_OK) {
        reason = "the key's file " + reason;
        rc = CVSK_KEY_DAMAGED;
    } else {
        rc = DecodeKey(file, key, &reason);
        if (rc == CVSK_OK && key->serial != serial) {
            reason = "serial does not match the file name";
            rc = CVSK_KEY_DAMAGED;
        }
        OPENSSL_cleanse(file.data(), file.size());
    }
    if (why != nullptr) *why = reason;
    return rc;
}

uint32_t Store::Save(const KeyState& key) const {
    if (uint32_t rc = Check(); rc != CVSK_OK)
        return rc == CVSK_KEY_NOT_FOUND ? uint32_t(CVSK_NO_STORE) : rc;
    Bytes file = EncodeKey(key);
    if (file.empty()) return CVSK_INTERNAL;
    uint32_t rc = WriteFileAtomic(dir_, Hex(key.serial) + ".key", file);
    OPENSSL_cleanse(file.data(), file.size());
    return rc;
}

uint32_t Store::RemoveKey(std::string_view serial) const {
    if (uint32_t rc = Check(); rc != CVSK_OK) return rc;
    FileLock lock(KeyLockPath(serial));
    if (lock.status() != CVSK_OK) return lock.status();
    switch (os::RemoveFile(KeyPath(serial))) {
        case os::Removal::Missing:
            return CVSK_KEY_NOT_FOUND;
        case os::Removal::Failed:
            return CVSK_STORE_IO;
        case os::Removal::Removed:
            break;
    }
    os::SyncDirectory(dir_);
    return CVSK_OK;
}

uint32_t Store::LoadCa(Cert* cert, Pkey* key, std::string* why) const {
    if (uint32_t rc = Check(why); rc != CVSK_OK)
        return rc == CVSK_KEY_NOT_FOUND ? uint32_t(CVSK_NO_CA) : rc;
    Bytes file;
    std::string problem;
    uint32_t rc = ReadWholeFile(In(dir_, "ca"), &file, kMaxStoreFile, &problem);
    if (rc == CVSK_KEY_NOT_FOUND) return CVSK_NO_CA;
    if (rc != CVSK_OK) {
        if (why != nullptr) *why = "the store's CA file " + In(dir_, "ca") + " " + problem;
        return rc;
    }
    ByteSpan body;
    std::vector<Record> recs;
    if (!Unframe(file, kCaMagic, &body, &problem) || !Records(body, &recs)) {
        if (why != nullptr)
            *why = "the store's CA file " + In(dir_, "ca") + " is damaged: " + problem;
        OPENSSL_cleanse(file.data(), file.size());
        return CVSK_BAD_DATA;
    }
    for (const Record& rec : recs) {
        if (rec.tag == kTagCaCert) {
            const uint8_t* p = rec.value.data();
            cert->reset(d2i_X509(nullptr, &p, long(rec.value.size())));
        } else if (rec.tag == kTagCaKey) {
            *key = PrivateKeyFromPem(std::string_view(
                reinterpret_cast<const char*>(rec.value.data()), rec.value.size()));
        }
    }
    OPENSSL_cleanse(file.data(), file.size());
    if (!*cert || !*key) {
        if (why != nullptr)
            *why = "the store's CA file " + In(dir_, "ca") + " is damaged: no certificate or key";
        return CVSK_BAD_DATA;
    }
    return CVSK_OK;
}

uint32_t Store::EnsureCa(std::string* why) const {
    if (uint32_t rc = CreateDirectory(why); rc != CVSK_OK) return rc;
    FileLock lock(StoreLockPath());
    if (lock.status() != CVSK_OK) return lock.status();
    Cert cert;
    Pkey key;
    uint32_t rc = LoadCa(&cert, &key, why);
    if (rc != CVSK_NO_CA) return rc;
    key = GenerateKeyPair(KeyFamily::rsa, 2048);
    if (!key) return CVSK_CRYPTO_FAILED;
    cert = IssueCertificate(key.get(), "Corvane Software Key Manufacturer CA", nullptr, key.get(),
                            20 * 365, true);
    std::string pem = PrivateKeyPem(key.get());
    Bytes der = cert ? CertDer(cert.get()) : Bytes{};
    if (der.empty() || pem.empty()) return CVSK_CRYPTO_FAILED;
    Bytes body;
    PutRecord(&body, kTagCaCert, der);
    PutRecord(&body, kTagCaKey, AsBytes(pem));
    OPENSSL_cleanse(pem.data(), pem.size());
    Bytes file = Frame(kCaMagic, body);
    OPENSSL_cleanse(body.data(), body.size());
    rc = file.empty() ? uint32_t(CVSK_INTERNAL) : WriteFileAtomic(dir_, "ca", file);
    OPENSSL_cleanse(file.data(), file.size());
    return rc;
}

namespace {

// Refuses one more plugged key when kMaxPlugged sound keys are plugged; the
// caller holds the plug lock.
uint32_t RoomToPlug(const Store& store, std::string* why) {
    std::vector<StoreEntry> keys;
    if (uint32_t rc = store.List(&keys, why); rc != CVSK_OK) return rc;
    size_t n = 0;
    for (const StoreEntry& e : keys) n += !e.damaged && e.key.plugged;
    if (n < kMaxPlugged) return CVSK_OK;
    *why = std::to_string(kMaxPlugged) + " keys are plugged already: unplug one first";
    return CVSK_TOO_MANY_PLUGGED;
}

}  // namespace

uint32_t Store::ProvisionKey(std::string_view serial, uint32_t deviceKey, uint32_t deviceNumber,
                             bool plugged, std::string* why) const {
    if (std::string refusal = SerialRefusal(serial); !refusal.empty()) {
        *why = "serial \"" + std::string(serial) + "\" refused: " + refusal;
        return CVSK_BAD_SERIAL;
    }
    KeyFamily family = deviceKey == CVSK_DEVICE_SM2 ? KeyFamily::sm2 : KeyFamily::rsa;
    uint32_t bits = deviceKey == CVSK_DEVICE_RSA1024   ? 1024
                    : deviceKey == CVSK_DEVICE_RSA2048 ? 2048
                                                       : 256;
    if (deviceKey < CVSK_DEVICE_RSA1024 || deviceKey > CVSK_DEVICE_SM2) {
        *why = "unknown device key type";
        return CVSK_UNSUPPORTED_KEY;
    }
    AuthSettings settings;
    if (uint32_t rc = LoadAuthSettings(&settings, why); rc != CVSK_OK) return rc;
    why->clear();
    if (uint32_t rc = CreateDirectory(why); rc != CVSK_OK) {
        if (why->empty()) *why = "cannot create the store " + dir_;
        return rc;
    }
    // The plug lock comes before the store lock: a plug waits for a key's
    // lock, and an exchange holding a key's lock may wait for the store's.
    std::optional<FileLock> plugLock;
    if (plugged && plugLock.emplace(PlugLockPath()).status() != CVSK_OK) {
        *why = std::string("cannot lock the store: ") + CvskStatusText(plugLock->status());
        return plugLock->status();
    }
    if (uint32_t rc = EnsureCa(why); rc != CVSK_OK) {
        if (why->empty()) *why = "cannot create the store's manufacturer CA in " + dir_;
        return rc;
    }
    // The store lock makes the serial check and the creation one step.
    FileLock storeLock(StoreLockPath());
    FileLock keyLock(KeyLockPath(serial));
    if (uint32_t rc = storeLock.status() != CVSK_OK ? storeLock.status() : keyLock.status();
        rc != CVSK_OK) {
        *why = std::string("cannot lock the store: ") + CvskStatusText(rc);
        return rc;
    }
    if (os::Exists(KeyPath(serial))) {
        *why = "a key with serial \"" + std::string(serial) + "\" exists";
        return CVSK_SERIAL_EXISTS;
    }
    if (plugged) {
        if (uint32_t rc = RoomToPlug(*this, why); rc != CVSK_OK) return rc;
    }
    Cert caCert;
    Pkey caKey;
    if (uint32_t rc = LoadCa(&caCert, &caKey, why); rc != CVSK_OK) {
        if (why->empty()) *why = "cannot read the store's manufacturer CA";
        return rc;
    }
    Pkey device = GenerateKeyPair(family, bits);
    if (!device) {
        *why = "device key generation failed";
        return CVSK_CRYPTO_FAILED;
    }
    std::string cn(serial);
    Cert cert =
        IssueCertificate(device.get(), cn.c_str(), caCert.get(), caKey.get(), 10 * 365, false);
    KeyState key;
    key.serial = std::string(serial);
    key.plugged = plugged;
    key.generation = 1;
    key.created = NowNs();
    key.deviceNumber = deviceNumber;
    key.deviceKey = deviceKey;
    key.deviceCertificate = cert ? CertDer(cert.get()) : Bytes{};
    key.devicePublic = KeyFileForm(device.get());
    key.devicePrivate = PrivateKeyPem(device.get());
    bool ok = DiversifyKey(settings.rootKey, settings.tag, deviceNumber, key.authKey.data());
    OPENSSL_cleanse(&settings, sizeof settings);
    if (!ok || key.deviceCertificate.empty() || key.devicePublic.size() != kKeyFileSize ||
        key.devicePrivate.empty()) {
        *why = "device certificate or key files could not be made";
        return CVSK_CRYPTO_FAILED;
    }
    uint32_t rc = Save(key);
    OPENSSL_cleanse(key.devicePrivate.data(), key.devicePrivate.size());
    OPENSSL_cleanse(key.authKey.data(), key.authKey.size());
    if (rc != CVSK_OK) *why = "cannot write the key into " + dir_;
    return rc;
}

uint32_t Store::PlugKey(std::string_view serial, bool plugged, std::string* why) const {
    if (!ValidSerial(serial)) {
        *why = "a serial is 1 to 28 printable ASCII characters";
        return CVSK_BAD_SERIAL;
    }
    FileLock plugLock(PlugLockPath());
    FileLock keyLock(KeyLockPath(serial));
    if (uint32_t rc = plugLock.status() != CVSK_OK ? plugLock.status() : keyLock.status();
        rc != CVSK_OK) {
        *why = std::string("cannot lock the key: ") + CvskStatusText(rc);
        return rc;
    }
    KeyState key;
    if (uint32_t rc = Load(serial, &key, why); rc != CVSK_OK) {
        if (rc == CVSK_KEY_NOT_FOUND)
            *why = "no key \"" + std::string(serial) + "\" in " + dir_;
        else
            *why = "key \"" + std::string(serial) + "\" is damaged: " + *why;
        return rc;
    }
    if (plugged && !key.plugged) {
        if (uint32_t rc = RoomToPlug(*this, why); rc != CVSK_OK) return rc;
        ++key.generation;
    }
    key.plugged = plugged;
    uint32_t rc = Save(key);
    if (rc != CVSK_OK) *why = "cannot write the key into " + dir_;
    return rc;
}

namespace {

struct Fault {
    uint32_t op, count, status;
};

uint32_t LoadFaults(const std::string& dir, std::vector<Fault>* faults) {
    faults->clear();
    Bytes file;
    uint32_t rc = ReadWholeFile(In(dir, "faults"), &file, kMaxStoreFile);
    if (rc == CVSK_KEY_NOT_FOUND) return CVSK_OK;
    if (rc != CVSK_OK) return rc;
    ByteSpan body;
    std::string why;
    std::vector<Record> recs;
    if (!Unframe(file, kFaultMagic, &body, &why) || !Records(body, &recs)) return CVSK_BAD_DATA;
    for (const Record& rec : recs) {
        if (rec.tag != kTagFault || rec.value.size() != 12) return CVSK_BAD_DATA;
        Reader r(rec.value);
        Fault f{r.u32(), r.u32(), r.u32()};
        faults->push_back(f);
    }
    return CVSK_OK;
}

uint32_t SaveFaults(const std::string& dir, const std::vector<Fault>& faults) {
    Bytes body;
    for (const Fault& f : faults) {
        if (f.count == 0) continue;
        Bytes v;
        PutU32(&v, f.op);
        PutU32(&v, f.count);
        PutU32(&v, f.status);
        PutRecord(&body, kTagFault, v);
    }
    if (body.empty()) {
        return os::RemoveFile(In(dir, "faults")) == os::Removal::Failed ? uint32_t(CVSK_STORE_IO)
                                                                        : uint32_t(CVSK_OK);
    }
    return WriteFileAtomic(dir, "faults", Frame(kFaultMagic, body));
}

}  // namespace

uint32_t Store::SetFault(uint32_t op, uint32_t count, uint32_t status) const {
    if (uint32_t rc = CreateDirectory(); rc != CVSK_OK) return rc;
    FileLock lock(StoreLockPath());
    if (lock.status() != CVSK_OK) return lock.status();
    std::vector<Fault> faults;
    if (uint32_t rc = LoadFaults(dir_, &faults); rc != CVSK_OK) return rc;
    std::erase_if(faults, [op](const Fault& f) { return f.op == op; });
    faults.push_back({op, count, status});
    return SaveFaults(dir_, faults);
}

uint32_t Store::ClearFaults() const {
    if (uint32_t rc = Check(); rc != CVSK_OK)
        return rc == CVSK_KEY_NOT_FOUND ? uint32_t(CVSK_OK) : rc;
    FileLock lock(StoreLockPath());
    if (lock.status() != CVSK_OK) return lock.status();
    return SaveFaults(dir_, {});
}

bool Store::TakeFault(uint32_t op, uint32_t* status) const {
    if (!os::Exists(In(dir_, "faults")) || Check() != CVSK_OK) return false;
    FileLock lock(StoreLockPath());
    if (lock.status() != CVSK_OK) return false;
    std::vector<Fault> faults;
    if (LoadFaults(dir_, &faults) != CVSK_OK) return false;
    for (Fault& f : faults) {
        if (f.op == op && f.count > 0) {
            --f.count;
            *status = f.status;
            (void)SaveFaults(dir_, faults);
            return true;
        }
    }
    return false;
}

uint32_t Store::Provision(std::string_view serial, uint32_t deviceKey, uint32_t deviceNumber,
                          bool plugged, std::string* why) const {
    uint32_t rc = ProvisionKey(serial, deviceKey, deviceNumber, plugged, why);
    if (rc == CVSK_OK && plugged) (void)SyncHid();
    return rc;
}

uint32_t Store::Plug(std::string_view serial, bool plugged, std::string* why) const {
    uint32_t rc = PlugKey(serial, plugged, why);
    if (rc == CVSK_OK) (void)SyncHid();
    return rc;
}

uint32_t Store::Remove(std::string_view serial) const {
    uint32_t rc = RemoveKey(serial);
    if (rc == CVSK_OK) (void)SyncHid();
    return rc;
}

uint32_t Store::RemoveContainer(std::string_view serial, std::string_view name,
                                std::string* why) const {
    if (!ValidSerial(serial)) {
        *why = "a serial is 1 to 28 printable ASCII characters";
        return CVSK_BAD_SERIAL;
    }
    FileLock lock(KeyLockPath(serial));
    if (lock.status() != CVSK_OK) {
        *why = "cannot lock key \"" + std::string(serial) + "\": " + CvskStatusText(lock.status());
        return lock.status();
    }
    KeyState key;
    if (uint32_t rc = Load(serial, &key, why); rc != CVSK_OK) {
        if (rc == CVSK_KEY_NOT_FOUND)
            *why = "no key \"" + std::string(serial) + "\" in " + dir_;
        else if (rc == CVSK_KEY_DAMAGED)
            *why = "key \"" + std::string(serial) + "\" is damaged: " + *why;
        return rc;
    }
    auto it = std::find_if(key.containers.begin(), key.containers.end(),
                           [&](const Container& c) { return c.name == name; });
    if (it == key.containers.end()) {
        *why =
            "key \"" + std::string(serial) + "\" holds no container \"" + std::string(name) + "\"";
        return CVSK_NO_SUCH_CONTAINER;
    }
    for (KeyPair& p : it->pairs) OPENSSL_cleanse(p.pem.data(), p.pem.size());
    key.containers.erase(it);
    uint32_t rc = Save(key);
    if (rc != CVSK_OK) *why = "cannot write the key into " + dir_;
    return rc;
}

uint32_t Store::Diagnose(std::string_view serial, std::string* why) const {
    why->clear();
    if (uint32_t rc = Check(why); rc != CVSK_OK) {
        if (rc == CVSK_KEY_NOT_FOUND) {
            *why = "store directory " + dir_ +
                   " does not exist: it holds no keys (corvane-softkey init makes one)";
            return CVSK_NO_STORE;
        }
        return rc;
    }
    {
        Cert cert;
        Pkey key;
        if (uint32_t rc = LoadCa(&cert, &key, why); rc != CVSK_OK && rc != CVSK_NO_CA) return rc;
        why->clear();
    }
    if (!serial.empty()) {
        const std::string named = "key \"" + std::string(serial) + "\"";
        KeyState key;
        if (!ValidSerial(serial)) {
            *why = "no key can have the serial \"" + std::string(serial) +
                   "\": a serial is 1 to 28 printable ASCII characters";
            return CVSK_BAD_SERIAL;
        }
        uint32_t rc = Load(serial, &key, why);
        if (rc == CVSK_KEY_NOT_FOUND) {
            *why = "no " + named + " in store " + dir_;
            return rc;
        }
        if (rc != CVSK_OK) {
            *why = named + " is damaged: " + *why + " (" + KeyPath(serial) + ")";
            return rc;
        }
        if (!key.plugged) {
            *why =
                named + " is unplugged (corvane-softkey plug --serial " + std::string(serial) + ")";
            return CVSK_NO_SUCH_SLOT;
        }
        // The lock file as an exchange would open it, without creating it or waiting for it.
        const std::string lockPath = KeyLockPath(serial);
        std::string problem;
        switch (os::ProbeLock(lockPath, &problem)) {
            case os::LockProbe::Unusable:
                *why = "the lock file " + lockPath + " of " + named + " " + problem;
                return CVSK_LOCK_FAILED;
            case os::LockProbe::Busy:
                *why = named + " is in use: another process holds its lock (" + lockPath + ")";
                return CVSK_KEY_BUSY;
            case os::LockProbe::Free:
            case os::LockProbe::Absent:
                break;
        }
        const uint8_t* p = key.deviceCertificate.data();
        Cert cert(d2i_X509(nullptr, &p, long(key.deviceCertificate.size())));
        EVP_PKEY* certKey = cert ? X509_get0_pubkey(cert.get()) : nullptr;
        if (certKey == nullptr || KeyFileForm(certKey) != key.devicePublic) {
            *why = named +
                   " cannot sign: its device key file (0x6000) does not hold the key of its "
                   "device certificate (0x5000)";
            return CVSK_BAD_DATA;
        }
        if (key.containers.size() >= kMaxContainers) {
            *why =
                named + " holds " + std::to_string(key.containers.size()) + " of " +
                std::to_string(kMaxContainers) +
                " containers, all it can: remove some (corvane-softkey remove-container --serial " +
                std::string(serial) + " --uncertified)";
            return CVSK_KEY_FULL;
        }
    }
    std::vector<Fault> faults;
    if (uint32_t rc = LoadFaults(dir_, &faults); rc != CVSK_OK) {
        *why = "the store's faults file " + In(dir_, "faults") + " is damaged";
        return rc;
    }
    for (const Fault& f : faults) {
        if (f.count == 0) continue;
        char text[160];
        std::snprintf(text, sizeof text,
                      "a fault is pending in store %s: the next %u calls of operation %u fail with "
                      "0x%08X (%s)",
                      dir_.c_str(), unsigned(f.count), unsigned(f.op), unsigned(f.status),
                      CvskStatusText(f.status));
        *why = text;
        return f.status;
    }
    return CVSK_OK;
}

namespace {

constexpr uint16_t kHidVendorId = CORVANE_KEY_VENDOR_ID;
constexpr uint16_t kHidProductId = CORVANE_KEY_PRODUCT_ID;
// Each entry a store lays out holds this file: the store's directory and the key's serial.
constexpr char kHidMarker[] = "corvane-softkey";

struct HidEntry {
    std::string name;
    unsigned instance = 0;
    bool ours = false;  // made by this store
    std::string serial;
};

// "BBBB:VVVV:PPPP.N...": the instance, or false for another name.
bool HidInstance(const std::string& name, unsigned* instance) {
    unsigned bus = 0, vendor = 0, product = 0;
    int used = 0;
    if (std::sscanf(name.c_str(), "%4x:%4x:%4x.%x%n", &bus, &vendor, &product, instance, &used) !=
        4)
        return false;
    return size_t(used) == name.size() && name.size() > 15;
}

std::string MarkerText(const std::string& store, std::string_view serial) {
    return "store=" + store + "\nserial=" + std::string(serial) + "\n";
}

uint32_t ReadHidEntries(const std::string& devices, const std::string& store,
                        std::vector<HidEntry>* out, std::string* why) {
    out->clear();
    std::vector<std::string> names;
    std::string problem;
    switch (os::ListDirectory(devices, &names, &problem)) {
        case os::Listing::Missing:
            return CVSK_OK;
        case os::Listing::Failed:
            *why = "the HID device list " + devices + " cannot be read: " + problem;
            return CVSK_STORE_IO;
        case os::Listing::Ok:
            break;
    }
    for (std::string& name : names) {
        HidEntry e;
        e.name = std::move(name);
        if (!HidInstance(e.name, &e.instance)) continue;
        Bytes marker;
        if (ReadWholeFile(devices + "/" + e.name + "/" + kHidMarker, &marker, 4096) == CVSK_OK) {
            const std::string text = AsText(marker);
            const std::string prefix = "store=" + store + "\nserial=";
            if (text.rfind(prefix, 0) == 0 && text.back() == '\n') {
                e.ours = true;
                e.serial = text.substr(prefix.size(), text.size() - prefix.size() - 1);
            }
        }
        out->push_back(std::move(e));
    }
    return CVSK_OK;
}

// Lays out one entry per serial of `plugged` under root, and removes the
// store's entries of other serials.
uint32_t LayOutHid(const std::string& root, const std::string& store,
                   const std::set<std::string>& plugged, std::string* why) {
    const std::string devices = root + "/bus/hid/devices";
    std::vector<HidEntry> entries;
    if (uint32_t rc = ReadHidEntries(devices, store, &entries, why); rc != CVSK_OK) return rc;
    std::set<std::string> present;
    std::set<unsigned> used;
    for (const HidEntry& e : entries) {
        used.insert(e.instance);
        if (!e.ours) continue;
        if (plugged.count(e.serial) != 0 && present.insert(e.serial).second) continue;
        const std::string dir = devices + "/" + e.name;
        (void)os::RemoveFile(dir + "/" + kHidMarker);
        if (std::string problem; os::RemoveEmptyDirectory(dir, &problem) == os::Removal::Failed) {
            *why = "cannot remove the HID entry " + dir + ": " + problem;
            return CVSK_STORE_IO;
        }
    }
    for (const std::string& serial : plugged) {
        if (present.count(serial) != 0) continue;
        if (std::string problem; !os::MakePrivateDirectories(devices, &problem)) {
            *why = "cannot create the HID device list " + devices + ": " + problem;
            return CVSK_STORE_IO;
        }
        unsigned instance = 1;
        while (used.count(instance) != 0) ++instance;
        used.insert(instance);
        char name[32];
        std::snprintf(name, sizeof name, "0003:%04X:%04X.%04X", unsigned(kHidVendorId),
                      unsigned(kHidProductId), instance);
        const std::string dir = devices + "/" + name;
        std::string problem;
        if (!os::MakeDirectory(dir, &problem) ||
            WriteFileAtomic(dir, kHidMarker, AsBytes(MarkerText(store, serial))) != CVSK_OK) {
            *why = "cannot create the HID entry " + dir +
                   (problem.empty() ? std::string() : ": " + problem);
            return CVSK_STORE_IO;
        }
    }
    return CVSK_OK;
}

}  // namespace

uint32_t Store::HidRoot(std::string* root, std::string* why) const {
    root->clear();
    if (uint32_t rc = Check(why); rc != CVSK_OK)
        return rc == CVSK_KEY_NOT_FOUND ? uint32_t(CVSK_OK) : rc;
    Bytes file;
    std::string problem;
    uint32_t rc = ReadWholeFile(In(dir_, "hid"), &file, kMaxStoreFile, &problem);
    if (rc == CVSK_KEY_NOT_FOUND) return CVSK_OK;
    ByteSpan body;
    std::vector<Record> recs;
    if (rc == CVSK_OK && (!Unframe(file, kHidMagic, &body, &problem) || !Records(body, &recs) ||
                          recs.size() != 1 || recs[0].tag != kTagHidRoot || recs[0].value.empty() ||
                          !os::IsAbsolutePath(AsText(recs[0].value)))) {
        if (problem.empty()) problem = "no root directory in it";
        rc = CVSK_BAD_DATA;
    }
    if (rc != CVSK_OK) {
        if (why != nullptr)
            *why = "the store's HID setting " + In(dir_, "hid") + " " +
                   (rc == CVSK_BAD_DATA ? "is damaged: " : "") + problem;
        return rc;
    }
    *root = AsText(recs[0].value);
    return CVSK_OK;
}

uint32_t Store::SetHidRoot(const std::string& root, std::string* why) const {
    if (!root.empty()) {
        if (!os::HidFileTreeRead()) {
            *why =
                "the library counts the system's own HID devices here: no device list of files is "
                "read";
            return CVSK_NOT_SUPPORTED;
        }
        if (!os::IsAbsolutePath(root)) {
            *why = "the HID root " + root + " is not an absolute path";
            return CVSK_BAD_ARGUMENT;
        }
        if (os::IsSystemDeviceTree(root)) {
            *why = "the HID root may not be /sys: the kernel's own device list is never written";
            return CVSK_BAD_ARGUMENT;
        }
        if (uint32_t rc = CreateDirectory(why); rc != CVSK_OK) return rc;
    }
    FileLock plugLock(PlugLockPath());
    if (plugLock.status() != CVSK_OK) {
        *why = std::string("cannot lock the store: ") + CvskStatusText(plugLock.status());
        return plugLock.status();
    }
    std::string old;
    if (uint32_t rc = HidRoot(&old, why); rc != CVSK_OK && rc != CVSK_BAD_DATA) return rc;
    if (!old.empty() && old != root) {
        if (uint32_t rc = LayOutHid(old, dir_, {}, why); rc != CVSK_OK) return rc;
    }
    if (root.empty()) {
        if (std::string problem; os::RemoveFile(In(dir_, "hid"), &problem) == os::Removal::Failed) {
            *why = "cannot remove " + In(dir_, "hid") + ": " + problem;
            return CVSK_STORE_IO;
        }
        return CVSK_OK;
    }
    Bytes body;
    PutRecord(&body, kTagHidRoot, AsBytes(root));
    if (uint32_t rc = WriteFileAtomic(dir_, "hid", Frame(kHidMagic, body)); rc != CVSK_OK) {
        *why = "cannot write " + In(dir_, "hid");
        return rc;
    }
    return SyncHid(why);
}

uint32_t Store::SyncHid(std::string* why) const {
    std::string root, problem;
    if (uint32_t rc = HidRoot(&root, &problem); rc != CVSK_OK || root.empty()) {
        if (why != nullptr) *why = problem;
        return rc;
    }
    FileLock plugLock(PlugLockPath());
    if (plugLock.status() != CVSK_OK) {
        if (why != nullptr)
            *why = std::string("cannot lock the store: ") + CvskStatusText(plugLock.status());
        return plugLock.status();
    }
    std::vector<StoreEntry> keys;
    if (uint32_t rc = List(&keys, &problem); rc != CVSK_OK) {
        if (why != nullptr) *why = problem;
        return rc;
    }
    std::set<std::string> plugged;
    for (const StoreEntry& e : keys)
        if (!e.damaged && e.key.plugged) plugged.insert(e.serial);
    uint32_t rc = LayOutHid(root, dir_, plugged, &problem);
    if (why != nullptr) *why = problem;
    return rc;
}

}  // namespace corvane::softkey
