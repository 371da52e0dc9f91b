// The software key's test fixture: the module loaded as the library loads
// it, its control interface looked up beside the slot function list, and
// helpers that check its answers with OpenSSL alone.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane/middleware.h"
#include "corvane/softkey_control.h"
#include "temp_dir.h"

namespace softkey_test {

using Bytes = std::vector<uint8_t>;

// The control interface, looked up in the loaded module.
struct Control {
    // Each pointer type is taken from the declaration in softkey_control.h, so a changed signature
    // there changes the type here too. The pointers come from dlsym on the loaded module and die
    // with it: after a dlclose they must be looked up again, as Reload does through Load.
    decltype(&CvskKeyProvision) provision;
    decltype(&CvskKeyPlug) plug;
    decltype(&CvskKeyRemove) remove;
    decltype(&CvskFailNext) failNext;
    decltype(&CvskKeyFileWrite) fileWrite;
    decltype(&CvskKeyFileRead) fileRead;
    decltype(&CvskKeyInfoRead) info;
    decltype(&CvskContainersRead) containers;
    decltype(&CvskContainerCertificate) certificate;
    decltype(&CvskStatusText) text;
    decltype(&CvskContainerRemove) removeContainer;
    decltype(&CvskStoreCheck) check;
    decltype(&CvskStorePath) storePath;
    decltype(&CvskHidTree) hid;
};

// Lets a unique_ptr own the key, so a test that leaves early through an ASSERT still frees it.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Key types as KeyPairGenerate takes them and as an exported PublicKeyRecord reports them in
// keyType.
constexpr uint32_t kRsa = 1, kSm2 = 2;
// Must stay 16 characters long: Kd hands it to Des3 as a raw 16-byte key, and the module refuses a
// root key of another length.
constexpr char kRootKey[] = "TestRootKey-0123";
// Four characters, copied by Kd without the terminator. The module refuses a tag of five.
constexpr char kTag[] = "TST1";

// Gives each test a store and settings file of its own and a loaded module. Helpers that return a
// value use EXPECT, because gtest's ASSERT can only return from a void function. An ASSERT inside
// a void helper leaves that helper alone, and the test body goes on.
class SoftKey : public ::testing::Test {
protected:
    // The settings file and both variables are in place before Load runs SlotInitialize. The store
    // directory is only named here, not created, so a test starts with no store at all.
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        root_ = temp_.path().string();
        store_ = root_ + "/store";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the module can read it.
        std::ofstream(root_ + "/keyinf.conf") << "# test settings\nroot_key = " << kRootKey
                                              << "\ndiversification_tag = " << kTag << "\n";
        // The environment outlives the test, so both variables are overwritten each time. That
        // also brings back the settings variable after a test that unsets it.
        setenv("CORVANE_SOFTKEY_DIR", store_.c_str(), 1);
        setenv("CORVANE_KEYINF_CONF", (root_ + "/keyinf.conf").c_str(), 1);
        Load();
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed, and then the module may never have been opened.
        if (handle_ != nullptr) dlclose(handle_);
    }

    // Opens the module, has it fill the function list, initializes it, and then looks up the
    // control functions. It stops at the first step that fails, so the later members stay unset.
    void Load() {
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test.
        // RTLD_LOCAL keeps the module's names out of the global scope, which is why everything is
        // fetched through the handle.
        handle_ = dlopen(CORVANE_SOFTKEY_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        auto get = reinterpret_cast<TzSlotGetFunctionListFn>(
            dlsym(handle_, TZ_SLOT_GET_FUNCTION_LIST_NAME));
        ASSERT_NE(get, nullptr);
        // Size and version are input: the module checks them before it fills the record, so they
        // must be set after the clearing and before the call.
        std::memset(&f_, 0, sizeof f_);
        f_.size = sizeof f_;
        f_.version = TZ_FUNCTION_LIST_VERSION;
        ASSERT_EQ(get(&f_), 0u);
        ASSERT_EQ(f_.SlotInitialize(), 0u);
// Casts the symbol to the type of its own field, so the two cannot drift apart, and names the
// missing symbol when the lookup fails.
#define SYM(field, name)                                                    \
    c_.field = reinterpret_cast<decltype(c_.field)>(dlsym(handle_, #name)); \
    ASSERT_NE(c_.field, nullptr) << #name
        SYM(provision, CvskKeyProvision);
        SYM(plug, CvskKeyPlug);
        SYM(remove, CvskKeyRemove);
        SYM(failNext, CvskFailNext);
        SYM(fileWrite, CvskKeyFileWrite);
        SYM(fileRead, CvskKeyFileRead);
        SYM(info, CvskKeyInfoRead);
        SYM(containers, CvskContainersRead);
        SYM(certificate, CvskContainerCertificate);
        SYM(text, CvskStatusText);
        SYM(removeContainer, CvskContainerRemove);
        SYM(check, CvskStoreCheck);
        SYM(storePath, CvskStorePath);
        SYM(hid, CvskHidTree);
#undef SYM
    }
    // Slot and container handles from before the reload must be enumerated afresh. The store and
    // the environment stay as they were, so what a test finds afterwards came from disk.
    void Reload() {
        dlclose(handle_);
        handle_ = nullptr;
        Load();
    }

    // The null first argument puts the key into the directory that CORVANE_SOFTKEY_DIR names,
    // where the tests find its file.
    void Provision(const char* serial, uint32_t deviceKey = CVSK_DEVICE_RSA1024,
                   uint32_t deviceNumber = 0x01020304, uint32_t plugged = 1) {
        uint32_t rc = c_.provision(nullptr, serial, deviceKey, deviceNumber, plugged);
        ASSERT_EQ(rc, 0u) << c_.text(rc);
    }
    // The count goes in as the room in the array and comes back as the number of plugged keys.
    std::vector<uint32_t> Slots() {
        uint32_t slots[TZ_MAX_SLOTS], count = TZ_MAX_SLOTS;
        EXPECT_EQ(f_.SlotEnumerate(1, slots, &count), 0u);
        return {slots, slots + count};
    }
    // The slot of the key provisioned last.
    uint32_t OnlySlotOf() {
        // Enumeration follows the order of provisioning, so the last entry is the newest key,
        // provided that key is plugged. With no key plugged the result is 0, which is no valid
        // slot.
        auto s = Slots();
        return s.empty() ? 0 : s.back();
    }
    // For tests with exactly one plugged key. When there is none it returns 0, a handle the module
    // refuses, so later calls fail with a status.
    uint32_t OnlySlot() {
        auto s = Slots();
        EXPECT_EQ(s.size(), 1u);
        return s.empty() ? 0 : s[0];
    }
    // Creates the container and one key pair in it under the given key spec. The last argument of
    // KeyPairGenerate is kept with the pair and reads back as keyFlags, so an SM2 pair made here
    // shows 6.
    uint32_t NewContainer(uint32_t slot, const char* name, uint32_t keyType, uint32_t bits,
                          uint32_t spec = TZ_KEY_SPEC_SIGNATURE) {
        uint32_t c = 0;
        EXPECT_EQ(f_.ContainerCreate(slot, name, &c), 0u);
        uint32_t rc = f_.KeyPairGenerate(c, spec, keyType, bits, keyType == kRsa ? 7 : 6);
        EXPECT_EQ(rc, 0u) << c_.text(rc);
        return c;
    }
    // Defined below the class because it needs Des3 and Kd.
    uint32_t Authenticate(uint32_t slot);

    corvane::testing::TempDir temp_{"softkey-test"};
    std::string root_, store_;
    void* handle_ = nullptr;
    SlotFunctionList f_{};
    Control c_{};
};

// ---- OpenSSL-side helpers, independent of the key's own code ----

inline Bytes Tlv(uint8_t tag, const Bytes& content) {
    // DER lengths take one byte below 128, 0x81 and one byte up to 255, and 0x82 and two bytes
    // above that. 256 bytes of content get the header tag 82 01 00, 260 bytes in all. Content must
    // stay under 65536 bytes.
    Bytes out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, uint8_t(n)});
    } else {
        out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The 16 bytes of two-key triple DES, ECB.
inline Bytes Des3(const uint8_t* key, const Bytes& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // One spare block, since an update may write up to a block more than it was given. The resize
    // at the end cuts the buffer back to what was written.
    Bytes out(in.size() + 8);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr), 1);
    // Without this, 16 bytes of input would come out as 24. With padding off the input must be a
    // multiple of 8 bytes, or the final call fails.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n1, in.data(), int(in.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n1 + n2));
    return out;
}

// Doubles the input: n bytes, then the same bytes inverted, so 01 is matched by FE. Eight bytes
// become the two DES blocks that the key derivation and the challenge answer both encrypt.
inline Bytes WithComplement(const uint8_t* b, size_t n) {
    Bytes out(b, b + n);
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(~b[i]));
    return out;
}

// Derives a device's authentication key: the tag and the big-endian device number make 8 bytes,
// their complement makes 16, and the root key encrypts them. Device number 0x01020304 contributes
// 01 02 03 04. The 16-byte result serves as a two-key triple DES key itself.
inline Bytes Kd(uint32_t deviceNumber) {
    uint8_t d[8];
    std::memcpy(d, kTag, 4);
    for (int i = 0; i < 4; ++i) d[4 + i] = uint8_t(deviceNumber >> (24 - 8 * i));
    return Des3(reinterpret_cast<const uint8_t*>(kRootKey), WithComplement(d, 8));
}

// Answers a fresh challenge with its first 8 bytes and their complement, encrypted under the key
// derived from the device number. The status is returned, not checked, so that callers can run it
// on another thread. The authentication it gains belongs to the calling thread and covers one
// SignRequest.
inline uint32_t SoftKey::Authenticate(uint32_t slot) {
    DeviceInfoRecord info;
    EXPECT_EQ(f_.GetDeviceInfo(slot, &info), 0u);
    uint8_t challenge[32] = {};
    uint32_t len = sizeof challenge;
    EXPECT_EQ(f_.GetChallenge(slot, challenge, &len), 0u);
    Bytes a = Des3(Kd(info.deviceNumber).data(), WithComplement(challenge, 8));
    return f_.DeviceAuthenticate(slot, 3, a.data(), uint32_t(a.size()));
}

inline Pkey KeyFromRecord(const PublicKeyRecord& r) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM *n = nullptr, *e = nullptr;
    const char* type = nullptr;
    // Declared outside the branch because the parameter builder keeps only a pointer to it until
    // OSSL_PARAM_BLD_to_param copies the bytes. The same holds for n and e, which are freed only
    // at the end.
    uint8_t point[65];
    if (r.keyType == TZ_KEY_TYPE_RSA) {
        type = "RSA";
        n = BN_bin2bn(r.u.rsa.modulus, int(r.keyLength), nullptr);
        e = BN_bin2bn(r.u.rsa.exponent, int(r.u.rsa.exponentLength), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    } else {
        type = "SM2";
        // The uncompressed point form: a leading 4, then 32 bytes each of x and y, 65 in all.
        point[0] = 4;
        std::memcpy(point + 1, r.u.sm2.x, 32);
        std::memcpy(point + 33, r.u.sm2.y, 32);
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    // On failure the key stays null, which callers catch with ASSERT_TRUE on the result.
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return Pkey(key);
}

// RSA with SM3, which OpenSSL's RSA signature refuses: the PKCS#1 block is
// recovered and compared with the SM3 DigestInfo.
inline bool VerifyRsaSm3(EVP_PKEY* key, const Bytes& data, const uint8_t* sig, size_t len) {
    const Bytes prefix = {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c,
                          0xcf, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
    Bytes expected = prefix;
    // 18 bytes of prefix and 32 of digest make the 50 bytes that the recovered block must equal.
    expected.resize(prefix.size() + 32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), expected.data() + prefix.size(), &n, EVP_sm3(), nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(512);
    size_t outLen = out.size();
    // No digest is set on the context, so recovery strips the PKCS#1 padding and returns the whole
    // block inside it, which is what gets compared.
    bool ok = EVP_PKEY_verify_recover_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_verify_recover(ctx, out.data(), &outLen, sig, len) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? outLen : 0);
    return ok && out == expected;
}

// Takes signatures as the key returns them: the plain block for RSA, 64 raw bytes for SM2. For an
// SM2 key the md argument is ignored and SM3 is used, so callers may pass one digest for either
// kind of device key.
inline bool Verify(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, const uint8_t* sig,
                   size_t len) {
    if (EVP_PKEY_is_a(key, "RSA") && md == EVP_sm3()) return VerifyRsaSm3(key, data, sig, len);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool sm2 = EVP_PKEY_is_a(key, "SM2");
    Bytes der(sig, sig + len);
    if (sm2) {
        // Raw r || s to the DER form OpenSSL verifies.
        ECDSA_SIG* s = ECDSA_SIG_new();
        // ECDSA_SIG_set0 takes over both numbers, so freeing the signature frees them too.
        ECDSA_SIG_set0(s, BN_bin2bn(sig, int(len / 2), nullptr),
                       BN_bin2bn(sig + len / 2, int(len / 2), nullptr));
        unsigned char* p = nullptr;
        int n = i2d_ECDSA_SIG(s, &p);
        der.assign(p, p + n);
        OPENSSL_free(p);
        ECDSA_SIG_free(s);
        pctx = EVP_PKEY_CTX_new(key, nullptr);
        // The identifier is hashed ahead of the data in SM2, so it must be set before the
        // verification starts and must match the one used in signing.
        EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
        EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    }
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, sm2 ? EVP_sm3() : md, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, der.data(), der.size(), data.data(), data.size()) == 1;
    // The digest context does not own a key context handed to it, so pctx is freed separately and
    // after it. For RSA pctx is still null, which the free accepts.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// Asks for the length with a null buffer, then reads. It goes through the control interface, so it
// needs no slot and leaves the thread's selected file alone.
inline Bytes ReadFile(SoftKey*, Control& c, const char* serial, uint32_t file) {
    uint32_t len = 0;
    EXPECT_EQ(c.fileRead(nullptr, serial, file, nullptr, &len), 0u);
    Bytes out(len);
    EXPECT_EQ(c.fileRead(nullptr, serial, file, out.data(), &len), 0u);
    return out;
}

inline Pkey CertKey(const Bytes& der) {
    const uint8_t* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, long(der.size()));
    // Bytes that are no certificate give an empty pointer, not a crash. Otherwise X509_get_pubkey
    // returns a reference of its own, so the certificate can be freed at once.
    if (cert == nullptr) return nullptr;
    Pkey key(X509_get_pubkey(cert));
    X509_free(cert);
    return key;
}

// CertificationRequestInfo for a key, made by OpenSSL.
inline Bytes RequestInfo(EVP_PKEY* key, const char* cn) {
    X509_REQ* req = X509_REQ_new();
    X509_NAME* name = X509_REQ_get_subject_name(req);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_REQ_set_pubkey(req, key);
    unsigned char* p = nullptr;
    // Encodes only the part of a request that gets signed, so the public key is enough and no
    // signature is made.
    int n = i2d_re_X509_REQ_tbs(req, &p);
    Bytes out(p, p + n);
    OPENSSL_free(p);
    X509_REQ_free(req);
    return out;
}

inline Bytes AlgorithmId(const char* oidDer) {
    // Turns pairs of hex digits into bytes, so the string needs an even length. Nine OID bytes
    // become an 11-byte element, and with the two-byte NULL parameter and the outer header the
    // result has 15 bytes.
    Bytes oid;
    for (const char* p = oidDer; *p; p += 2)
        oid.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
    return Tlv(0x30, Cat({Tlv(0x06, oid), Bytes{0x05, 0x00}}));
}

inline Bytes SyntheticCert(uint32_t n) {
    // Only the outer DER frame is real: 30 82 01 00 and 256 bytes of content. The number sits in
    // the first four of these, at offsets 4 to 7 of the result, where CertNumber finds it.
    Bytes body(256, 0xA5);
    for (int i = 0; i < 4; ++i) body[i] = uint8_t(n >> (24 - 8 * i));
    return Tlv(0x30, body);
}

inline uint32_t CertNumber(const Bytes& der) {
    // Any length but the 260 bytes of SyntheticCert yields all ones, so that value should not be
    // used as a certificate number.
    return der.size() == 260 ? uint32_t(der[4]) << 24 | der[5] << 16 | der[6] << 8 | der[7] : ~0u;
}

// Runs fn on a thread of its own, to its end.
inline uint32_t OnAnotherThread(const std::function<uint32_t()>& fn) {
    // Each call starts a new thread and joins it, so whatever the module keeps for a thread begins
    // empty in fn. The join also makes it correct to read rc here without a lock.
    uint32_t rc = ~0u;
    std::thread([&] { rc = fn(); }).join();
    return rc;
}

// The lock wait of the software key for one scope.
struct LockWait {
    // The destructor unsets the variable and does not restore an earlier value, so two of these
    // should not be nested.
    explicit LockWait(const char* ms) { setenv("CORVANE_SOFTKEY_LOCK_WAIT_MS", ms, 1); }
    ~LockWait() { unsetenv("CORVANE_SOFTKEY_LOCK_WAIT_MS"); }
};
// Must agree with the "300" that tests pass to LockWait, since they check that a refused call took
// at least this long.
constexpr auto kShortWait = std::chrono::milliseconds(300);

// The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes. "BAD"
// gives 424144, the form in which the store names its key files.
inline std::string HexOf(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : s) out += digits[ch >> 4], out += digits[ch & 15];
    return out;
}

// Looks at names in this one directory only, not below it. A directory that does not exist makes
// the iterator throw.
inline size_t TempFiles(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find(".tmp.") != std::string::npos) ++n;
    return n;
}

}  // namespace softkey_test
