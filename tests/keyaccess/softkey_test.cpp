// Serials, certificate writing and the presence check through the exports,
// on the software key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "asn1/x509.h"
#include "corvane/keyinf.h"
#include "keyaccess/binding.h"
#include "keyaccess/key_files.h"
#include "keyaccess/key_match.h"
#include "keyaccess/slots.h"
#include "platform/bstr.h"
#include "softkey_fixture.h"

namespace corvane {
namespace {

using namespace corvane::testing;

class SerialsOnSoftKey : public SoftKeyFixture {
protected:
    void SetUp() override { Open(CORVANE_SOFTKEY_MODULE); }
};

std::string Text(BSTR b) {
    std::string s = platform::Utf16ToUtf8(platform::BstrView(b));
    SysFreeString(b);
    return s;
}

// What every serial export must say for the keys plugged now.
void ExpectSerials(const std::vector<std::string>& serials) {
    const size_t n = serials.size();
    std::string joined;
    for (size_t i = 0; i < n; ++i) joined += (i ? "|" : "") + serials[i];
    const uint32_t need = static_cast<uint32_t>(joined.size() + 1);

    uint32_t length = 0;
    ASSERT_EQ(TzGetSN(nullptr, &length), 0u);
    EXPECT_EQ(length, need);

    std::vector<char> exact(need + 8, '#');
    length = need;
    ASSERT_EQ(TzGetSN(exact.data(), &length), 0u);
    EXPECT_EQ(std::string(exact.data()), joined);
    EXPECT_EQ(exact[need], '#');

    std::vector<char> small(need + 8, '#');
    length = need - 1;
    EXPECT_EQ(TzGetSN(small.data(), &length), TZ_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, need);
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](char c) { return c == '#'; }));

    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(serials[i]);
        const uint32_t index = static_cast<uint32_t>(i + 1);
        BSTR sn = GetKeySN(index);
        ASSERT_NE(sn, nullptr);
        EXPECT_EQ(Text(sn), serials[i]);
        BSTR type = GetKeyType(index);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(Text(type), serials[i].substr(0, 6));
        EXPECT_EQ(CheckKeyCSP(index), 0u);
    }
    const uint32_t past = static_cast<uint32_t>(n + 1);
    EXPECT_EQ(GetKeySN(0), nullptr);
    EXPECT_EQ(GetKeySN(past), nullptr);
    EXPECT_EQ(GetKeyType(past), nullptr);
    EXPECT_EQ(CheckKeyCSP(0), KEY_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(CheckKeyCSP(past), KEY_INDEX_OUT_OF_RANGE);
}

TEST_F(SerialsOnSoftKey, NoneOneAndTwoKeys) {
    uint32_t length = 77;
    EXPECT_EQ(TzGetSN(nullptr, &length), KEY_NOT_PRESENT);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(GetKeySN(1), nullptr);
    EXPECT_EQ(GetKeyType(1), nullptr);
    EXPECT_EQ(CheckKeyCSP(1), KEY_NOT_PRESENT);

    AddKey("CVK1A0000001");
    ExpectSerials(SlotSerials());
    ASSERT_EQ(SlotSerials().size(), 1u);

    // Another length, and the longest serial a key holds.
    AddKey("TZB2X7");
    AddKey("ABCDEFGHIJKLMNOPQRSTUVWXYZ12");
    ASSERT_EQ(CvskKeyPlug(nullptr, "TZB2X7", 0), 0u);
    ASSERT_EQ(SlotSerials().size(), 2u);
    ExpectSerials(SlotSerials());

    ASSERT_EQ(CvskKeyPlug(nullptr, "TZB2X7", 1), 0u);
    ASSERT_EQ(CvskKeyPlug(nullptr, "CVK1A0000001", 0), 0u);
    ASSERT_EQ(CvskKeyPlug(nullptr, "ABCDEFGHIJKLMNOPQRSTUVWXYZ12", 0), 0u);
    ASSERT_EQ(SlotSerials().size(), 1u);
    ExpectSerials(SlotSerials());
}

TEST_F(SerialsOnSoftKey, EqualLengthsGiveCountTimesLength) {
    AddKey("CVK1A0000001");
    AddKey("CVK1A0000002");
    uint32_t length = 0;
    ASSERT_EQ(TzGetSN(nullptr, &length), 0u);
    EXPECT_EQ(length, 2u * 13u);
}

// The serial cache is filled under a lock: eight threads see whole serials.
TEST_F(SerialsOnSoftKey, EightThreadsSeeTheSameSerials) {
    AddKey("CVK1A0000001");
    AddKey("TZB2X7");
    const std::vector<std::string> serials = SlotSerials();
    ASSERT_EQ(serials.size(), 2u);
    const std::string joined = serials[0] + "|" + serials[1];
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                char text[64] = {};
                uint32_t length = sizeof text;
                if (TzGetSN(text, &length) != 0 || joined != text) ++wrong[t];
                const uint32_t index = 1 + (round + t) % 2;
                BSTR sn = GetKeySN(index);
                if (!sn || platform::Utf16ToUtf8(platform::BstrView(sn)) != serials[index - 1])
                    ++wrong[t];
                SysFreeString(sn);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST_F(SerialsOnSoftKey, AbsentLengthOrZeroLengthBuffer) {
    AddKey("CVK1A0000001");
    char buffer[64];
    uint32_t zero = 0;
    EXPECT_EQ(TzGetSN(buffer, nullptr), TZ_BAD_PARAMETER);
    EXPECT_EQ(TzGetSN(nullptr, nullptr), TZ_BAD_PARAMETER);
    EXPECT_EQ(TzGetSN(buffer, &zero), TZ_BAD_PARAMETER);
}

TEST_F(SerialsOnSoftKey, FindSlotBySerialComparesWholeSerials) {
    AddKey("CVK1A0000001");
    AddKey("CVK1A00000011");
    const keyaccess::Middleware* mw = nullptr;
    ASSERT_EQ(keyaccess::EnsureBound(&mw), Status::Ok);
    uint32_t slot = 0;
    ASSERT_EQ(keyaccess::FindSlotBySerial(*mw, "CVK1A0000001", &slot), Status::Ok);
    EXPECT_EQ(slot, Slot("CVK1A0000001"));
    ASSERT_EQ(keyaccess::FindSlotBySerial(*mw, "CVK1A00000011", &slot), Status::Ok);
    EXPECT_EQ(slot, Slot("CVK1A00000011"));
    for (const char* other : {"CVK1A000000", "CVK1A00000012", "", "cvk1a0000001"})
        EXPECT_EQ(keyaccess::FindSlotBySerial(*mw, other, &slot), Status::NotFound) << other;
}

class CertsOnSoftKey : public SoftKeyFixture {
protected:
    void SetUp() override {
        Open(CORVANE_SOFTKEY_MODULE);
        AddKey(kSerial);
        ca_ = NewEcKey("P-256");
    }
    static constexpr const char* kSerial = "CVK1A0000001";
    EvpPkeyPtr ca_;
};

TEST_F(CertsOnSoftKey, WriteCertChoosesTheMatchingKeyPair) {
    NewContainer(kSerial, "first", TZ_KEY_TYPE_SM2, TZ_KEY_TYPE_RSA);
    NewContainer(kSerial, "second", TZ_KEY_TYPE_RSA, TZ_KEY_TYPE_SM2);
    struct Case {
        const char* name;
        uint32_t index;
        uint32_t spec;
    };
    const Case cases[] = {
        {"signature pair of the first", 0, TZ_KEY_SPEC_SIGNATURE},
        {"exchange pair of the first", 0, TZ_KEY_SPEC_EXCHANGE},
        {"signature pair of the second", 1, TZ_KEY_SPEC_SIGNATURE},
        {"exchange pair of the second", 1, TZ_KEY_SPEC_EXCHANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EvpPkeyPtr pair = PairKey(kSerial, c.index, c.spec);
        ASSERT_NE(pair, nullptr);
        const Der der = SimpleCertificate(pair.get(), ca_.get(), c.name);
        std::vector<Der> before = AllStored(kSerial);
        ASSERT_EQ(TzWriteCert(kSerial, der.data(), static_cast<uint32_t>(der.size())), 0u);
        // Exactly that key pair's certificate changed.
        before[c.index * 2 + (c.spec - 1)] = der;
        EXPECT_EQ(AllStored(kSerial), before);
    }
}

TEST_F(CertsOnSoftKey, WriteCertRefusals) {
    NewContainer(kSerial, "only", TZ_KEY_TYPE_SM2);
    EvpPkeyPtr pair = PairKey(kSerial, 0, TZ_KEY_SPEC_SIGNATURE);
    EvpPkeyPtr stranger = NewSm2Key();
    const Der good = SimpleCertificate(pair.get(), ca_.get(), "good");
    const Der unmatched = SimpleCertificate(stranger.get(), ca_.get(), "stranger");
    Der oversized = good;
    oversized.resize(10241, 0);
    const Der garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
    Der truncated(good.begin(), good.end() - 1);
    struct Case {
        const char* name;
        const char* serial;
        const uint8_t* der;
        uint32_t length;
        uint32_t status;
    };
    const Case cases[] = {
        {"no matching key pair", kSerial, unmatched.data(), uint32_t(unmatched.size()),
         TZ_NOT_FOUND},
        {"unknown serial", "CVK1A0000002", good.data(), uint32_t(good.size()), TZ_NOT_FOUND},
        {"longer than 10240", kSerial, oversized.data(), uint32_t(oversized.size()), TZ_BAD_LENGTH},
        {"not a certificate", kSerial, garbage.data(), uint32_t(garbage.size()), TZ_BAD_DATA},
        {"truncated", kSerial, truncated.data(), uint32_t(truncated.size()), TZ_BAD_DATA},
        {"absent serial", nullptr, good.data(), uint32_t(good.size()), TZ_BAD_PARAMETER},
        {"absent certificate", kSerial, nullptr, uint32_t(good.size()), TZ_BAD_PARAMETER},
        {"zero length", kSerial, good.data(), 0, TZ_BAD_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TzWriteCert(c.serial, c.der, c.length), c.status);
        EXPECT_TRUE(Stored(kSerial, 0, TZ_KEY_SPEC_SIGNATURE).empty());
    }
    EXPECT_EQ(TzWriteCert(kSerial, good.data(), uint32_t(good.size())), 0u);
    EXPECT_EQ(Stored(kSerial, 0, TZ_KEY_SPEC_SIGNATURE), good);
}

// Every failure of the key during TzWriteCert comes back as the key said it,
// except those the lookup skips.
TEST_F(CertsOnSoftKey, WriteCertPassesKeyFailuresThrough) {
    const uint32_t container = NewContainer(kSerial, "only", TZ_KEY_TYPE_SM2);
    constexpr uint32_t kFault = CVSK_STORE_IO;
    struct Case {
        const char* name;
        uint32_t op;
        uint32_t status;
        bool written;
    };
    const Case cases[] = {
        {"SlotEnumerate", CVSK_OP_SLOT_ENUMERATE, kFault, false},
        {"SlotGetSerialNumber (slot skipped)", CVSK_OP_SLOT_GET_SERIAL_NUMBER, TZ_NOT_FOUND, false},
        {"SlotBeginExchange", CVSK_OP_SLOT_BEGIN_EXCHANGE, kFault, false},
        {"SelectFile (result not used)", CVSK_OP_SELECT_FILE, 0, true},
        {"ContainerEnumerate", CVSK_OP_CONTAINER_ENUMERATE, kFault, false},
        {"PublicKeyExport (pair skipped)", CVSK_OP_PUBLIC_KEY_EXPORT, TZ_NOT_FOUND, false},
        {"CertificateWrite", CVSK_OP_CERTIFICATE_WRITE, kFault, false},
        {"SlotEndExchange (result ignored)", CVSK_OP_SLOT_END_EXCHANGE, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh key pair, so no certificate yet.
        ASSERT_EQ(list_.KeyPairGenerate(container, TZ_KEY_SPEC_SIGNATURE, TZ_KEY_TYPE_SM2, 256, 0),
                  0u);
        EvpPkeyPtr pair = PairKey(kSerial, 0, TZ_KEY_SPEC_SIGNATURE);
        const Der der = SimpleCertificate(pair.get(), ca_.get(), "faults");
        ASSERT_EQ(CvskFailNext(nullptr, c.op, 100, kFault), 0u);
        EXPECT_EQ(TzWriteCert(kSerial, der.data(), uint32_t(der.size())), c.status);
        ASSERT_EQ(CvskFailClear(nullptr), 0u);
        EXPECT_EQ(!Stored(kSerial, 0, TZ_KEY_SPEC_SIGNATURE).empty(), c.written);
        // The key was not left in an exchange: the next write goes through.
        EXPECT_EQ(TzWriteCert(kSerial, der.data(), uint32_t(der.size())), 0u);
        EXPECT_EQ(Stored(kSerial, 0, TZ_KEY_SPEC_SIGNATURE), der);
    }
}

TEST_F(SerialsOnSoftKey, SerialExportsPassKeyFailuresThrough) {
    AddKey("CVK1A0000001");
    constexpr uint32_t kFault = CVSK_SW_SECURITY;
    for (uint32_t op : {CVSK_OP_SLOT_ENUMERATE, CVSK_OP_SLOT_GET_INFO}) {
        SCOPED_TRACE(op);
        uint32_t length = 0;
        ASSERT_EQ(CvskFailNext(nullptr, op, 1, kFault), 0u);
        EXPECT_EQ(TzGetSN(nullptr, &length), kFault);
        ASSERT_EQ(CvskFailNext(nullptr, op, 1, kFault), 0u);
        EXPECT_EQ(GetKeySN(1), nullptr);
        ASSERT_EQ(CvskFailClear(nullptr), 0u);
        BSTR sn = GetKeySN(1);
        ASSERT_NE(sn, nullptr);
        SysFreeString(sn);
    }
    ASSERT_EQ(CvskFailNext(nullptr, CVSK_OP_SLOT_ENUMERATE, 1, kFault), 0u);
    EXPECT_EQ(CheckKeyCSP(1), kFault);
}

TEST_F(CertsOnSoftKey, CheckCertFindsPresentCertificates) {
    // An empty container and one with an unreadable certificate come first:
    // both are passed over.
    NewContainer(kSerial, "unfinished", TZ_KEY_TYPE_SM2);
    const uint32_t bad = NewContainer(kSerial, "damaged", TZ_KEY_TYPE_SM2);
    const uint8_t notCert[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    ASSERT_EQ(list_.CertificateWrite(bad, TZ_KEY_SPEC_SIGNATURE, notCert, sizeof notCert), 0u);
    const uint32_t mismatched = NewContainer(kSerial, "mismatched", TZ_KEY_TYPE_RSA);
    NewContainer(kSerial, "enrolled", TZ_KEY_TYPE_RSA, TZ_KEY_TYPE_SM2);

    const std::string subject = "C=CN,O=Test Bank,CN=Zhang San";
    const std::vector<NameEntry> name = {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "CN"},
                                         {"2.5.4.10", V_ASN1_UTF8STRING, "Test Bank"},
                                         {"2.5.4.3", V_ASN1_UTF8STRING, "Zhang San"}};
    const std::vector<NameEntry> caName = {{"2.5.4.3", V_ASN1_UTF8STRING, "Test CA"}};
    const int64_t now = time(nullptr);
    EvpPkeyPtr pair = PairKey(kSerial, 3, TZ_KEY_SPEC_SIGNATURE);
    const Der der =
        MakeCertificate({name, caName, {7}, now - 60, now + 86400}, pair.get(), ca_.get());
    ASSERT_EQ(TzWriteCert(kSerial, der.data(), uint32_t(der.size())), 0u);
    // A certificate of the same subject beside a key pair it does not certify.
    EvpPkeyPtr stranger = NewRsaKey(1024);
    const std::string other = "CN=Li Si";
    const Der wrong = MakeCertificate(
        {{{"2.5.4.3", V_ASN1_UTF8STRING, "Li Si"}}, caName, {8}, now - 60, now + 86400},
        stranger.get(), ca_.get());
    ASSERT_EQ(list_.CertificateWrite(mismatched, TZ_KEY_SPEC_SIGNATURE, wrong.data(),
                                     uint32_t(wrong.size())),
              0u);

    struct Case {
        const char* name;
        const char* serial;
        const char* subject;
        int32_t answer;
    };
    const std::string longer = subject + ",OU=X";
    const std::string prefix = subject.substr(0, subject.size() - 1);
    const Case cases[] = {
        {"present", kSerial, subject.c_str(), 1},
        {"prefix of the subject", kSerial, prefix.c_str(), 0},
        {"subject and more", kSerial, longer.c_str(), 0},
        {"empty subject", kSerial, "", 0},
        {"key pair does not match", kSerial, other.c_str(), 0},
        {"unknown serial", "CVK9", subject.c_str(), 0},
        {"absent subject", kSerial, nullptr, 0},
        {"absent serial", nullptr, subject.c_str(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TzCheckCert(c.serial, c.subject), c.answer);
    }
}

TEST_F(CertsOnSoftKey, CheckCertIsZeroOnKeyFailures) {
    NewContainer(kSerial, "enrolled", TZ_KEY_TYPE_SM2);
    EvpPkeyPtr pair = PairKey(kSerial, 0, TZ_KEY_SPEC_SIGNATURE);
    const Der der = SimpleCertificate(pair.get(), ca_.get(), "Check");
    ASSERT_EQ(TzWriteCert(kSerial, der.data(), uint32_t(der.size())), 0u);
    ASSERT_EQ(TzCheckCert(kSerial, "CN=Check"), 1);
    for (uint32_t op :
         {CVSK_OP_SLOT_ENUMERATE, CVSK_OP_SLOT_GET_SERIAL_NUMBER, CVSK_OP_CONTAINER_ENUMERATE,
          CVSK_OP_CERTIFICATE_READ, CVSK_OP_KEY_PAIR_GET_STATE, CVSK_OP_PUBLIC_KEY_EXPORT}) {
        SCOPED_TRACE(op);
        ASSERT_EQ(CvskFailNext(nullptr, op, 100, CVSK_STORE_IO), 0u);
        EXPECT_EQ(TzCheckCert(kSerial, "CN=Check"), 0);
        ASSERT_EQ(CvskFailClear(nullptr), 0u);
    }
    EXPECT_EQ(TzCheckCert(kSerial, "CN=Check"), 1);
}

// The key's own files: the device certificate, and the device key file
// against the certificate's key.
TEST_F(CertsOnSoftKey, KeyFilesReadBack) {
    const keyaccess::Middleware* mw = nullptr;
    ASSERT_EQ(keyaccess::EnsureBound(&mw), Status::Ok);
    uint32_t slot = 0;
    ASSERT_EQ(keyaccess::FindSlotBySerial(*mw, kSerial, &slot), Status::Ok);
    Der file(16384);
    uint32_t n = static_cast<uint32_t>(file.size());
    ASSERT_EQ(CvskKeyFileRead(nullptr, kSerial, CVSK_FILE_DEVICE_CERT, file.data(), &n), 0u);
    file.resize(n);

    Der got(keyaccess::kDerObjectRoom);
    uint32_t length = 0;
    ASSERT_EQ(keyaccess::ReadDeviceCertificate(*mw, slot, got.data(), &length), Status::Ok);
    got.resize(length);
    EXPECT_EQ(got, file);

    asn1::ParsedCertificate cert{};
    ASSERT_EQ(asn1::ParseCertificate(got.data(), length, nullptr, 0, &cert), Status::Ok);
    uint8_t keyFile[264] = {};
    {
        keyaccess::ExchangeGuard exchange = mw->Exchange(slot);
        ASSERT_EQ(exchange.status(), Status::Ok);
        ASSERT_EQ(mw->SelectFile(slot, keyaccess::kFileDevicePublicKey), Status::Ok);
        ASSERT_EQ(keyaccess::ReadBinary(*mw, slot, 0, sizeof keyFile, keyFile), Status::Ok);
    }
    PublicKeyRecord key;
    ASSERT_EQ(keyaccess::KeyFileToPublicKey(keyFile, &key), Status::Ok);
    EXPECT_EQ(keyaccess::PublicKeysEqual(key, cert.subjectKey), Status::Ok);
}

TEST_F(CertsOnSoftKey, LongDeviceCertificateIsReadInChunks) {
    // 30 82 11 90 and 4496 content bytes: 4500 in all, three chunks.
    Der big(4500, 0xA5);
    big[0] = 0x30, big[1] = 0x82, big[2] = 0x11, big[3] = 0x90;
    ASSERT_EQ(
        CvskKeyFileWrite(nullptr, kSerial, CVSK_FILE_DEVICE_CERT, big.data(), uint32_t(big.size())),
        0u);
    const keyaccess::Middleware* mw = nullptr;
    ASSERT_EQ(keyaccess::EnsureBound(&mw), Status::Ok);
    uint32_t slot = 0;
    ASSERT_EQ(keyaccess::FindSlotBySerial(*mw, kSerial, &slot), Status::Ok);
    Der got(keyaccess::kDerObjectRoom);
    uint32_t length = 0;
    ASSERT_EQ(keyaccess::ReadDeviceCertificate(*mw, slot, got.data(), &length), Status::Ok);
    ASSERT_EQ(length, 4500u);
    got.resize(length);
    EXPECT_EQ(got, big);
}

}  // namespace
}  // namespace corvane
