// A middleware that reports counts and lengths beyond the room it was given
// (the scriptable test middleware): the library believes none of them, and
// never reads or writes outside its buffers (run under ASan).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asn1/x509.h"
#include "corvane/keyinf.h"
#include "keyaccess/binding.h"
#include "keyaccess/detect.h"
#include "keyaccess/key_files.h"
#include "keyaccess/key_match.h"
#include "keyaccess/slots.h"
#include "platform/bstr.h"
#include "platform/registry.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "testmw.h"

namespace corvane {
namespace {

using namespace corvane::testing;

constexpr const char* kSerial = "CVK1A0000001";

class Liar : public ::testing::Test {
protected:
    void SetUp() override {
        mw_ = TestMwOpen(CORVANE_TESTMW);
        ASSERT_NE(mw_, nullptr);
        ASSERT_EQ(setenv("CORVANE_MIDDLEWARE", CORVANE_TESTMW, 1), 0);
        ASSERT_EQ(unsetenv("CORVANE_REGISTRY_ROOT"), 0);
        SetSlots({kSerial});
        mw_->containerCount = 2;
        mw_->containers[0] = 0x201;
        mw_->containers[1] = 0x202;
    }
    void SetSlots(const std::vector<std::string>& serials) {
        mw_->slotCount = static_cast<uint32_t>(serials.size());
        for (size_t i = 0; i < serials.size(); ++i) {
            mw_->slots[i] = 0x11 + static_cast<uint32_t>(i);
            std::memset(mw_->serials[i], 0, TESTMW_SERIAL_ROOM);
            std::memcpy(mw_->serials[i], serials[i].data(), serials[i].size());
        }
    }
#define CORVANE_OP(member) TESTMW_OP(mw_, member)
    void SetData(TestMwOp* op, const void* bytes, size_t n) {
        ASSERT_LE(n, sizeof op->data);
        std::memcpy(op->data, bytes, n);
        op->dataLength = static_cast<uint32_t>(n);
    }
    // Every exchange begun was ended.
    void ExpectExchangesBalanced() {
        EXPECT_EQ(mw_->exchangeDepth, 0);
        EXPECT_EQ(CORVANE_OP(SlotBeginExchange)->calls, CORVANE_OP(SlotEndExchange)->calls);
    }
    TestMwState* mw_ = nullptr;
};

std::string Serial(int i) {
    char s[8];
    std::snprintf(s, sizeof s, "S%02d", i);
    return s;
}

TEST_F(Liar, SlotCountsAboveCapacityAreClamped) {
    std::vector<std::string> serials;
    for (int i = 0; i < 40; ++i) serials.push_back(Serial(i));
    SetSlots(serials);
    for (int64_t reported : {int64_t{-1}, int64_t{33}, int64_t{1000}, int64_t{0xFFFFFFFF}}) {
        SCOPED_TRACE(reported);
        CORVANE_OP(SlotEnumerate)->reported = reported;
        uint32_t length = 0;
        ASSERT_EQ(TzGetSN(nullptr, &length), 0u);
        EXPECT_EQ(length, 32u * 4u);
        EXPECT_EQ(CORVANE_OP(SlotEnumerate)->lastInLength, TZ_MAX_SLOTS);
        std::vector<char> text(length + 4, '#');
        ASSERT_EQ(TzGetSN(text.data(), &length), 0u);
        EXPECT_EQ(text[length], '#');
        EXPECT_EQ(std::string(text.data()).substr(0, 8), "S00|S01|");
        BSTR last = GetKeySN(32);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(platform::Utf16ToUtf8(platform::BstrView(last)), "S31");
        SysFreeString(last);
        EXPECT_EQ(GetKeySN(33), nullptr);
        EXPECT_EQ(CheckKeyCSP(33), KEY_INDEX_OUT_OF_RANGE);
    }
}

TEST_F(Liar, SlotInfoSerialLongerThanItsRoomFails) {
    const std::string longest(28, 'Q');
    SetSlots({longest});
    struct Case {
        int64_t reported;
        uint32_t status;
    };
    for (const Case c : {Case{28, 0}, Case{29, TZ_BAD_DATA}, Case{32, TZ_BAD_DATA},
                         Case{576, TZ_BAD_DATA}, Case{0xFFFFFFFF, TZ_BAD_DATA}}) {
        SCOPED_TRACE(c.reported);
        CORVANE_OP(SlotGetInfo)->reported = c.reported;
        uint32_t length = 0;
        EXPECT_EQ(TzGetSN(nullptr, &length), c.status);
        BSTR sn = GetKeySN(1);
        EXPECT_EQ(sn != nullptr, c.status == 0);
        if (sn) {
            EXPECT_EQ(platform::Utf16ToUtf8(platform::BstrView(sn)), longest);
        }
        SysFreeString(sn);
    }
}

TEST_F(Liar, SerialNumberLongerThanItsBufferIsSkipped) {
    const std::string full(32, 'Z');
    SetSlots({full});
    const keyaccess::Middleware* mw = nullptr;
    ASSERT_EQ(keyaccess::EnsureBound(&mw), Status::Ok);
    struct Case {
        int64_t reported;
        Status status;
    };
    for (const Case c : {Case{32, Status::Ok}, Case{33, Status::NotFound},
                         Case{1000, Status::NotFound}, Case{0xFFFFFFFF, Status::NotFound}}) {
        SCOPED_TRACE(c.reported);
        CORVANE_OP(SlotGetSerialNumber)->reported = c.reported;
        uint32_t slot = 0;
        EXPECT_EQ(keyaccess::FindSlotBySerial(*mw, full.c_str(), &slot), c.status);
        EXPECT_EQ(CORVANE_OP(SlotGetSerialNumber)->lastInLength, 33u);
    }
}

// A serial the texts cannot carry is refused: never two keys in the list,
// never a subject of other attributes than CN=<serial>.
TEST_F(Liar, SerialsTheTextFormsCannotCarryAreRefused) {
    const std::string refused[] = {"ONE|TWO", "Q2,O=Org", "A=B",  "A+B",   "A;B",
                                   "A\"B",    "A\\B",     "<AB>", "#AB",   "A/B",
                                   " AB",     "AB ",      "A\tB", "A\x7F", "A\x01"};
    for (const std::string& bad : refused) {
        SCOPED_TRACE(bad);
        SetSlots({kSerial, bad});
        uint32_t length = 0;
        EXPECT_EQ(TzGetSN(nullptr, &length), TZ_BAD_DATA);
        char text[128];
        length = sizeof text;
        EXPECT_EQ(TzGetSN(text, &length), TZ_BAD_DATA);
        for (uint32_t index : {1u, 2u}) {
            EXPECT_EQ(GetKeySN(index), nullptr);
            EXPECT_EQ(GetKeyType(index), nullptr);
        }
        // Refused before the key is touched: no exchange, no container.
        CORVANE_OP(SlotBeginExchange)->calls = 0;
        CORVANE_OP(ContainerCreate)->calls = 0;
        char request[16], envelope[16];
        uint32_t requestLength = sizeof request, envelopeLength = sizeof envelope;
        EXPECT_EQ(TzGenP10WithDevSign(bad.c_str(), 4, 5, request, &requestLength, envelope,
                                      &envelopeLength),
                  TZ_BAD_DATA);
        EXPECT_EQ(CORVANE_OP(SlotBeginExchange)->calls, 0u);
        EXPECT_EQ(CORVANE_OP(ContainerCreate)->calls, 0u);
    }
    // Other punctuation and inner spaces are carried.
    const std::string odd = "A b-c_d.e:f@g*(h)~!";
    SetSlots({kSerial, odd});
    char text[128];
    uint32_t length = sizeof text;
    ASSERT_EQ(TzGetSN(text, &length), 0u);
    EXPECT_EQ(std::string(text), std::string(kSerial) + "|" + odd);
    BSTR sn = GetKeySN(2);
    ASSERT_NE(sn, nullptr);
    EXPECT_EQ(platform::Utf16ToUtf8(platform::BstrView(sn)), odd);
    SysFreeString(sn);
}

class LiarWithCertificate : public Liar {
protected:
    void SetUp() override {
        Liar::SetUp();
        key_ = NewRsaKey(1024);
        der_ = SimpleCertificate(key_.get(), key_.get(), "Liar");
        ASSERT_EQ(asn1::ParseCertificate(der_.data(), uint32_t(der_.size()), nullptr, 0, &cert_),
                  Status::Ok);
        record_ = cert_.subjectKey;
        SetData(CORVANE_OP(CertificateRead), der_.data(), der_.size());
        SetData(CORVANE_OP(PublicKeyExport), &record_, sizeof record_);
    }
    uint32_t Write() { return TzWriteCert(kSerial, der_.data(), uint32_t(der_.size())); }
    EvpPkeyPtr key_;
    Der der_;
    asn1::ParsedCertificate cert_{};
    PublicKeyRecord record_{};
};

TEST_F(LiarWithCertificate, AnHonestKeyMatches) {
    EXPECT_EQ(TzCheckCert(kSerial, "CN=Liar"), 1);
    EXPECT_EQ(Write(), 0u);
    EXPECT_EQ(CORVANE_OP(CertificateWrite)->lastArgs[0], 0x201u);
    EXPECT_EQ(CORVANE_OP(CertificateWrite)->lastArgs[1], TZ_KEY_SPEC_SIGNATURE);
    EXPECT_EQ(CORVANE_OP(CertificateWrite)->inputLength, der_.size());
    EXPECT_EQ(std::memcmp(CORVANE_OP(CertificateWrite)->input, der_.data(), der_.size()), 0);
    EXPECT_EQ(CORVANE_OP(SelectFile)->lastArgs[1], keyaccess::kFileCertificateWrite);
    ExpectExchangesBalanced();
}

// Records the key fills are checked before they are read.
TEST_F(LiarWithCertificate, BadKeyRecordsCountAsFailedExports) {
    struct Case {
        const char* name;
        void (*spoil)(PublicKeyRecord*);
        bool usable;
    };
    const Case cases[] = {
        {"exponent 00 01 00 01",
         [](PublicKeyRecord* r) {
             std::memmove(r->u.rsa.exponent + 1, r->u.rsa.exponent, r->u.rsa.exponentLength);
             r->u.rsa.exponent[0] = 0;
             ++r->u.rsa.exponentLength;
         },
         true},
        {"modulus over 512", [](PublicKeyRecord* r) { r->keyLength = 513; }, false},
        {"modulus of 0xFFFFFFFF", [](PublicKeyRecord* r) { r->keyLength = 0xFFFFFFFF; }, false},
        {"exponent of 0 bytes", [](PublicKeyRecord* r) { r->u.rsa.exponentLength = 0; }, false},
        {"exponent over 512", [](PublicKeyRecord* r) { r->u.rsa.exponentLength = 600; }, false},
        {"unknown key type", [](PublicKeyRecord* r) { r->keyType = 7; }, false},
        {"SM2 of 31 bytes",
         [](PublicKeyRecord* r) { r->keyType = TZ_KEY_TYPE_SM2, r->keyLength = 31; }, false},
        {"curve of 257 bytes", [](PublicKeyRecord* r) { r->keyType = 0x103, r->keyLength = 257; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PublicKeyRecord r = record_;
        c.spoil(&r);
        SetData(CORVANE_OP(PublicKeyExport), &r, sizeof r);
        CORVANE_OP(CertificateWrite)->calls = 0;
        EXPECT_EQ(Write(), c.usable ? 0u : TZ_NOT_FOUND);
        EXPECT_EQ(CORVANE_OP(CertificateWrite)->calls, c.usable ? 1u : 0u);
        EXPECT_EQ(TzCheckCert(kSerial, "CN=Liar"), c.usable ? 1 : 0);
        ExpectExchangesBalanced();
    }
}

TEST_F(LiarWithCertificate, ContainerCountsAboveCapacityAreClamped) {
    mw_->containerCount = 40;
    for (uint32_t i = 0; i < 40; ++i) mw_->containers[i] = 0x300 + i;
    PublicKeyRecord other = record_;
    other.u.rsa.modulus[5] ^= 1;
    SetData(CORVANE_OP(PublicKeyExport), &other, sizeof other);
    for (int64_t reported : {int64_t{-1}, int64_t{1000}, int64_t{0xFFFFFFFF}}) {
        SCOPED_TRACE(reported);
        CORVANE_OP(ContainerEnumerate)->reported = reported;
        CORVANE_OP(PublicKeyExport)->calls = 0;
        EXPECT_EQ(Write(), TZ_NOT_FOUND);
        EXPECT_EQ(CORVANE_OP(ContainerEnumerate)->lastInLength, TZ_MAX_CONTAINERS);
        EXPECT_EQ(CORVANE_OP(PublicKeyExport)->calls, 2 * TZ_MAX_CONTAINERS);
        EXPECT_EQ(CORVANE_OP(CertificateWrite)->calls, 0u);
        ExpectExchangesBalanced();
    }
}

TEST_F(LiarWithCertificate, CertificateLengthAboveItsRoomIsAFailedRead) {
    for (int64_t reported : {int64_t{10241}, int64_t{20000}, int64_t{0xFFFFFFFF}}) {
        SCOPED_TRACE(reported);
        CORVANE_OP(CertificateRead)->reported = reported;
        CORVANE_OP(CertificateRead)->calls = 0;
        EXPECT_EQ(TzCheckCert(kSerial, "CN=Liar"), 0);
        // Each container was offered the whole room, and the scan went on.
        EXPECT_EQ(CORVANE_OP(CertificateRead)->lastInLength, keyaccess::kDerObjectRoom);
        EXPECT_EQ(CORVANE_OP(CertificateRead)->calls, 2u);
    }
    CORVANE_OP(CertificateRead)->reported = -1;
    EXPECT_EQ(TzCheckCert(kSerial, "CN=Liar"), 1);
}

TEST_F(LiarWithCertificate, KeyPairStateOtherThanOneStopsTheScan) {
    for (int64_t state : {int64_t{0}, int64_t{2}, int64_t{0xFFFFFFFF}}) {
        SCOPED_TRACE(state);
        CORVANE_OP(KeyPairGetState)->reported = state;
        CORVANE_OP(KeyPairGetState)->calls = 0;
        EXPECT_EQ(TzCheckCert(kSerial, "CN=Liar"), 0);
        EXPECT_EQ(CORVANE_OP(KeyPairGetState)->calls, 1u);
        EXPECT_EQ(CORVANE_OP(PublicKeyExport)->calls, 0u);
    }
}

TEST_F(LiarWithCertificate, FailuresInsideTheExchangeStillEndIt) {
    struct Case {
        const char* name;
        TestMwOp* op;
        uint32_t result;
        uint32_t status;
    };
    const Case cases[] = {
        {"ContainerEnumerate", CORVANE_OP(ContainerEnumerate), 0xA00000E1, 0xA00000E1},
        {"CertificateWrite", CORVANE_OP(CertificateWrite), 0xA00000E2, 0xA00000E2},
        {"PublicKeyExport (skipped)", CORVANE_OP(PublicKeyExport), 0xA00000E3, TZ_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.op->result = c.result;
        EXPECT_EQ(Write(), c.status);
        c.op->result = 0;
        ExpectExchangesBalanced();
    }
    // A refused begin is not ended.
    CORVANE_OP(SlotBeginExchange)->result = 0xA00000E5;
    const uint32_t ends = CORVANE_OP(SlotEndExchange)->calls;
    EXPECT_EQ(Write(), 0xA00000E5u);
    EXPECT_EQ(CORVANE_OP(SlotEndExchange)->calls, ends);
}

// The subject is compared whole and byte for byte, however long.
TEST_F(LiarWithCertificate, SubjectsAreComparedWhole) {
    const std::string longName(300, 'n');
    const std::string embedded("Zhang\0San", 9);
    struct Case {
        const char* name;
        std::string value;
        std::string asked;
        int32_t answer;
    };
    const Case cases[] = {
        {"300 characters", longName, "CN=" + longName, 1},
        {"300 characters, asked for 299", longName, "CN=" + longName.substr(1), 0},
        {"embedded zero, asked for the part before it", embedded, "CN=Zhang", 0},
        {"embedded zero, asked for the whole", embedded, "CN=ZhangSan", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t now = time(nullptr);
        const Der der = MakeCertificate({{{"2.5.4.3", V_ASN1_UTF8STRING, c.value}},
                                         {{"2.5.4.3", V_ASN1_UTF8STRING, "CA"}},
                                         {1},
                                         now - 60,
                                         now + 86400},
                                        key_.get(), key_.get());
        ASSERT_FALSE(der.empty());
        SetData(CORVANE_OP(CertificateRead), der.data(), der.size());
        EXPECT_EQ(TzCheckCert(kSerial, c.asked.c_str()), c.answer);
    }
}

// CheckKeyCSP counts the middleware's slots and then looks in the registry.
TEST_F(Liar, ProviderCheckThroughTheExport) {
    TempDir registry;
    ASSERT_EQ(setenv("CORVANE_REGISTRY_ROOT", registry.path().string().c_str(), 1), 0);
    EXPECT_EQ(CheckKeyCSP(1), 2u);
    registry.Mkdir(
        "SOFTWARE/Microsoft/Cryptography/Defaults/Provider/Tallowen eBank CSP for Corvane");
    // A 32-bit process on a 64-bit kernel also needs the 32-bit view's key.
    EXPECT_EQ(CheckKeyCSP(1), platform::IsWow64Process() ? 2u : 0u);
    registry.Mkdir(
        "SOFTWARE/Wow6432Node/Microsoft/Cryptography/Defaults/Provider/Tallowen eBank CSP for "
        "Corvane");
    EXPECT_EQ(CheckKeyCSP(1), 0u);
    EXPECT_EQ(CheckKeyCSP(2), KEY_INDEX_OUT_OF_RANGE);
    CORVANE_OP(SlotEnumerate)->result = 0xA00000E7;
    EXPECT_EQ(CheckKeyCSP(1), 0xA00000E7u);
    CORVANE_OP(SlotEnumerate)->result = 0;
    SetSlots({});
    EXPECT_EQ(CheckKeyCSP(1), KEY_NOT_PRESENT);
}

// GetKeyCSP counts USB devices, CheckKeyCSP the middleware's slots.
TEST_F(Liar, DevicesAndSlotsMayDisagree) {
    TempDir sysfs;
    sysfs.Mkdir("bus/hid/devices");
    ASSERT_EQ(setenv("CORVANE_SYSFS_ROOT", sysfs.path().string().c_str(), 1), 0);
    EXPECT_EQ(DetectKeys(), 0);
    EXPECT_EQ(GetKeyCSP(1), nullptr);
    EXPECT_EQ(CheckKeyCSP(1), 0u);  // the shipped registry tree
    char name[32];
    const uint32_t ids = keyaccess::KeyDeviceIds();
    std::snprintf(name, sizeof name, "0003:%04X:%04X.0001", ids >> 16, ids & 0xFFFF);
    sysfs.Mkdir(std::string("bus/hid/devices/") + name);
    std::snprintf(name, sizeof name, "0003:%04X:%04X.0002", ids >> 16, ids & 0xFFFF);
    sysfs.Mkdir(std::string("bus/hid/devices/") + name);
    EXPECT_EQ(DetectKeys(), 2);
    BSTR csp = GetKeyCSP(2);
    EXPECT_NE(csp, nullptr);
    SysFreeString(csp);
    EXPECT_EQ(CheckKeyCSP(2), KEY_INDEX_OUT_OF_RANGE);
}

class LiarFiles : public Liar {
protected:
    void SetUp() override {
        Liar::SetUp();
        ASSERT_EQ(keyaccess::EnsureBound(&bound_), Status::Ok);
    }
    const keyaccess::Middleware* bound_ = nullptr;
};

TEST_F(LiarFiles, ReadBinaryWantsEachChunkWhole) {
    std::vector<uint8_t> chunk(2000);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
    SetData(CORVANE_OP(Transmit), chunk.data(), chunk.size());
    std::vector<uint8_t> out(4000 + 16, 0xEE);
    ASSERT_EQ(keyaccess::ReadBinary(*bound_, 0x11, 0, 4000, out.data()), Status::Ok);
    EXPECT_EQ(CORVANE_OP(Transmit)->calls, 2u);
    const uint8_t lastApdu[7] = {0x80, 0xB0, 0x07, 0xD0, 0x00, 0x07, 0xD0};
    EXPECT_EQ(std::memcmp(CORVANE_OP(Transmit)->input, lastApdu, 7), 0);
    EXPECT_EQ(CORVANE_OP(Transmit)->lastInLength, 2000u);
    EXPECT_EQ(std::memcmp(out.data() + 2000, chunk.data(), 2000), 0);
    EXPECT_EQ(out[4000], 0xEE);

    for (int64_t reported : {int64_t{0}, int64_t{1999}, int64_t{2001}, int64_t{0xFFFFFFFF}}) {
        SCOPED_TRACE(reported);
        CORVANE_OP(Transmit)->reported = reported;
        EXPECT_EQ(keyaccess::ReadBinary(*bound_, 0x11, 0, 4000, out.data()), Status::BadData);
        EXPECT_EQ(out[4000], 0xEE);
    }
    CORVANE_OP(Transmit)->reported = -1;
    CORVANE_OP(Transmit)->result = 0xA0006A82;
    EXPECT_EQ(keyaccess::ReadBinary(*bound_, 0x11, 0, 10, out.data()), FromCode(0xA0006A82));
}

TEST_F(LiarFiles, ReadBinaryBounds) {
    uint8_t out[8];
    struct Case {
        uint32_t offset, length;
        Status status;
    };
    for (const Case c :
         {Case{0, 0, Status::Ok}, Case{0, 65536, Status::ReadTooLong}, Case{65535, 1, Status::Ok},
          Case{65535, 2, Status::ReadTooLong}, Case{0xFFFFFFFF, 2, Status::ReadTooLong}}) {
        SCOPED_TRACE(c.offset);
        SetData(CORVANE_OP(Transmit), "\x01", 1);
        EXPECT_EQ(keyaccess::ReadBinary(*bound_, 0x11, c.offset, c.length, out), c.status);
    }
}

TEST_F(LiarFiles, DeviceCertificateHeaderIsReadFromFourBytes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> header;
        Status status;
    };
    const Case cases[] = {
        {"header of 6 bytes", {0x30, 0x84, 0x00, 0x00, 0x10, 0x00}, Status::BadData},
        {"header of 5 bytes", {0x30, 0x83, 0x00, 0x10, 0x00}, Status::BadData},
        {"over 10240", {0x30, 0x82, 0x28, 0x01}, Status::BadData},
        {"indefinite length", {0x30, 0x80, 0x00, 0x00}, Status::BadData},
        {"file shorter than it says", {0x30, 0x82, 0x27, 0xFC}, Status::BadData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The key hands back exactly what was asked for, repeating this data.
        SetData(CORVANE_OP(Transmit), c.header.data(), std::min<size_t>(c.header.size(), 4));
        std::vector<uint8_t> out(keyaccess::kDerObjectRoom);
        uint32_t length = 0;
        EXPECT_EQ(keyaccess::ReadDeviceCertificate(*bound_, 0x11, out.data(), &length), c.status);
        EXPECT_EQ(CORVANE_OP(SelectFile)->lastArgs[1], keyaccess::kFileDeviceCertificate);
        ExpectExchangesBalanced();
    }
    const uint8_t small[4] = {0x04, 0x02, 0xAB, 0xCD};
    SetData(CORVANE_OP(Transmit), small, 4);
    std::vector<uint8_t> out(keyaccess::kDerObjectRoom);
    uint32_t length = 0;
    ASSERT_EQ(keyaccess::ReadDeviceCertificate(*bound_, 0x11, out.data(), &length), Status::Ok);
    EXPECT_EQ(length, 4u);
    ExpectExchangesBalanced();
    CORVANE_OP(SelectFile)->result = 0xA0006A82;
    EXPECT_EQ(keyaccess::ReadDeviceCertificate(*bound_, 0x11, out.data(), &length),
              FromCode(0xA0006A82));
    ExpectExchangesBalanced();
}

}  // namespace
}  // namespace corvane
