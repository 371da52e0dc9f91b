// Certificates for the parser tests: made here with OpenSSL, read from the
// system store or from the shared test vectors, and compared field by
// field with OpenSSL's own decoding.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "asn1/names.h"
#include "asn1/time.h"
#include "asn1/x509.h"
#include "base/ossl.h"
#include "test_certs.h"
#include "test_keys.h"
#include "util.h"

namespace corvane::asn1::test {

struct NamePart {
    const char* type;  // dotted OID
    int stringType;    // V_ASN1_*
    std::string value;
};

struct CertPlan {
    const char* name;
    const char* keyAlgorithm;  // "RSA", "EC" or "SM2"
    const char* keyParameter;  // bits for RSA, curve name for EC
    // A function such as EVP_sha256, not its result. MakeCert calls it without a check, so it must
    // not be null.
    const EVP_MD* (*md)();
    int version;            // 0 (v1) or 2 (v3)
    Bytes serial;           // unsigned magnitude
    const char* notBefore;  // YYMMDDhhmmssZ or YYYYMMDDhhmmssZ
    const char* notAfter;
    std::vector<NamePart> subject;
};

// key is null when key generation failed; der is empty after any failure, so der is the one to
// test.
struct MadeCert {
    Bytes der;
    EvpPkeyPtr key;
};

// The returned pointer owns the key and is null when generation fails. Text other than "RSA" and
// "EC" takes the SM2 branch, which does not read parameter.
inline EvpPkeyPtr MakeKey(const char* algorithm, const char* parameter) {
    EVP_PKEY* k = nullptr;
    if (std::strcmp(algorithm, "RSA") == 0)
        k = testsupport::NewRsaTestKey(std::atoi(parameter));
    else if (std::strcmp(algorithm, "EC") == 0)
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", parameter);
    else
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    return EvpPkeyPtr(k);
}

// Starting der at null makes i2d_X509 allocate the buffer, which is why it is released with
// OPENSSL_free after the copy. A failed encoding gives an empty result.
inline Bytes ToDer(X509* x) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    Bytes out;
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
    return out;
}

// A self-signed certificate of the plan; der is empty when it cannot be made.
inline MadeCert MakeCert(const CertPlan& plan) {
    MadeCert out;
    out.key = MakeKey(plan.keyAlgorithm, plan.keyParameter);
    if (!out.key) return out;
    corvane::testing::CertSpec spec;
    for (const NamePart& p : plan.subject) spec.subject.push_back({p.type, p.stringType, p.value});
    spec.serial = plan.serial;
    spec.notBeforeText = plan.notBefore;
    spec.notAfterText = plan.notAfter;
    spec.version = plan.version;
    spec.digest = plan.md();
    out.der = corvane::testing::MakeCertificate(spec, out.key.get(), out.key.get());
    return out;
}

// Expected text of an X509_NAME from OpenSSL's entries, in order.
inline bool OpensslNameText(const X509_NAME* name, std::string* text) {
    text->clear();
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        char dotted[256];
        // The last argument 1 asks for dotted digits even for OIDs that OpenSSL can name.
        OBJ_obj2txt(dotted, sizeof dotted, X509_NAME_ENTRY_get_object(e), 1);
        std::string prefix = std::string("OID.") + dotted;
        unsigned arc = 0;
        char tail = 0;
        if (std::sscanf(dotted, "2.5.4.%u%c", &arc, &tail) == 1) {
            for (const DnAttribute& a : DnAttributeTable)
                if (a.arc == arc) prefix = a.outputName;
        } else if (std::strcmp(dotted, "1.2.840.113549.1.9.1") == 0) {
            prefix = "E";
        } else if (std::strcmp(dotted, "0.9.2342.19200300.100.1.25") == 0) {
            prefix = "DC";
        }
        // OpenSSL allocates utf8 and returns its length in bytes; building the string from that
        // length keeps a zero byte inside a value.
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
        // A value that cannot be converted ends the whole name; ExpectAgreesWithOpenssl then
        // expects our reader to fail too.
        if (n < 0) return false;
        if (i) *text += ",";
        *text += prefix + "=" + std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
        OPENSSL_free(utf8);
    }
    return true;
}

// ref_time.cpp: broken-down UTC as 14 digits, converted to local time first
// when asked.
bool RefTimeText(const tm& utc, bool local, char out[32]);

// OpenSSL's ASN1_TIME as 14 digits, in UTC or converted to local time.
inline std::string OpensslTimeText(const ASN1_TIME* t, bool local) {
    // Both failures give "?", which cannot equal a text of 14 digits.
    tm parts{};
    if (ASN1_TIME_to_tm(t, &parts) != 1) return "?";
    char text[32];
    if (!RefTimeText(parts, local, text)) return "?";
    return text;
}

// Reads the text in two calls: the first, without a buffer, gives the length with its terminator,
// the second fills the buffer. A length of 5 therefore yields four characters. After a first
// failure the text is empty; otherwise *s holds the status of the second call.
inline std::string NameSpanText(const uint8_t* p, uint32_t n, Status* s) {
    uint32_t len = 0;
    *s = CertNameText(p, n, nullptr, &len);
    if (*s != Status::Ok) return {};
    std::string text(len, '\x7F');
    *s = CertNameText(p, n, text.data(), &len);
    text.resize(len ? len - 1 : 0);
    return text;
}

inline Bytes NameDer(const X509_NAME* name) {
    unsigned char* der = nullptr;
    int n = i2d_X509_NAME(const_cast<X509_NAME*>(name), &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// Checks a parsed certificate against OpenSSL's decoding of the same bytes:
// serial, issuer, subject (spans and texts), validity (UTC and local) and
// the subject key.
inline void ExpectAgreesWithOpenssl(const Bytes& der, const ParsedCertificate& pc) {
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // A fatal check here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(x) << "OpenSSL refuses it";

    unsigned char* serialDer = nullptr;
    int sn =
        i2d_ASN1_INTEGER(const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(x.get())), &serialDer);
    Bytes serialRef(serialDer, serialDer + sn);
    OPENSSL_free(serialDer);
    // The serial span covers the whole INTEGER with tag and length, as i2d_ASN1_INTEGER writes it,
    // while CertSerialBytes gives the content without them. For 02 01 05 that is 05, compared with
    // the last n bytes of the reference.
    EXPECT_EQ(Bytes(pc.serial.begin(), pc.serial.end()), serialRef);
    uint32_t n = 0;
    ASSERT_EQ(CertSerialBytes(pc.serial, nullptr, &n), Status::Ok);
    Bytes serial(n);
    ASSERT_EQ(CertSerialBytes(pc.serial, serial.data(), &n), Status::Ok);
    EXPECT_EQ(serial, Bytes(serialRef.begin() + (serialRef.size() - n), serialRef.end()));

    struct {
        ByteSpan span;
        const X509_NAME* ref;
    } names[] = {{pc.issuer, X509_get_issuer_name(x.get())},
                 {pc.subject, X509_get_subject_name(x.get())}};
    for (const auto& nm : names) {
        EXPECT_EQ(Bytes(nm.span.begin(), nm.span.end()), NameDer(nm.ref));
        std::string expect;
        Status s;
        std::string text = NameSpanText(nm.span.data(), static_cast<uint32_t>(nm.span.size()), &s);
        // Agreement is needed both ways: equal text where OpenSSL can read the name, and a failure
        // of ours where it cannot.
        if (OpensslNameText(nm.ref, &expect)) {
            EXPECT_EQ(s, Status::Ok);
            EXPECT_EQ(text, expect);
        } else {
            EXPECT_NE(s, Status::Ok) << "OpenSSL cannot read a value that we read: " << text;
        }
    }

    char before[kTimeTextSize];
    char after[kTimeTextSize];
    uint32_t bn = sizeof before;
    uint32_t an = sizeof after;
    ASSERT_EQ(CertValidityText(pc.validity, before, &bn, after, &an), Status::Ok);
    EXPECT_EQ(std::string(before), OpensslTimeText(X509_get0_notBefore(x.get()), true));
    EXPECT_EQ(std::string(after), OpensslTimeText(X509_get0_notAfter(x.get()), true));
    DerNodePtr validity = Parse(Bytes(pc.validity.begin(), pc.validity.end()));
    ASSERT_TRUE(validity);
    char utc[kTimeTextSize];
    uint32_t un = sizeof utc;
    // Validity holds two times, so child->next is notAfter. The 0 asks for UTC, matching the false
    // given to OpensslTimeText.
    ASSERT_EQ(DecodeAsnTime(validity->child->next, 0, utc, &un), Status::Ok);
    EXPECT_EQ(std::string(utc), OpensslTimeText(X509_get0_notAfter(x.get()), false));

    // Subject key.
    EVP_PKEY* key = X509_get0_pubkey(x.get());
    ASSERT_TRUE(key);
    const PublicKeyRecord& r = pc.subjectKey;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        EXPECT_EQ(r.keyType, 1u);
        BIGNUM* bnN = nullptr;
        BIGNUM* bnE = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &bnN), 1);
        ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &bnE), 1);
        // BN_num_bytes counts no leading zero bytes, so keyLength and exponentLength must be the
        // minimal widths too.
        Bytes mod(BN_num_bytes(bnN)), exp(BN_num_bytes(bnE));
        BN_bn2bin(bnN, mod.data());
        BN_bn2bin(bnE, exp.data());
        BN_free(bnN);
        BN_free(bnE);
        EXPECT_EQ(Bytes(r.u.rsa.modulus, r.u.rsa.modulus + r.keyLength), mod);
        EXPECT_EQ(Bytes(r.u.rsa.exponent, r.u.rsa.exponent + r.u.rsa.exponentLength), exp);
    } else {
        // Room for an uncompressed point, 04 then x then y. P-256 takes 65 bytes and gives w = 32;
        // P-521 takes 133.
        uint8_t point[160];
        size_t len = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                                  &len),
                  1);
        ASSERT_EQ(point[0], 0x04);
        size_t w = (len - 1) / 2;
        // Must hold before the subtraction, or pad would wrap to a huge value.
        ASSERT_GE(r.keyLength, w);
        // Coordinates sit at the right end of keyLength bytes: a keyLength of 34 with w = 32 would
        // mean two zeros in front.
        size_t pad = r.keyLength - w;
        const uint8_t* x0 = r.keyType == 2 ? r.u.sm2.x : r.u.ec.x;
        const uint8_t* y0 = r.keyType == 2 ? r.u.sm2.y : r.u.ec.y;
        for (size_t i = 0; i < pad; ++i) EXPECT_EQ(x0[i] | y0[i], 0);
        EXPECT_EQ(Bytes(x0 + pad, x0 + pad + w), Bytes(point + 1, point + 1 + w));
        EXPECT_EQ(Bytes(y0 + pad, y0 + pad + w), Bytes(point + 1 + w, point + 1 + 2 * w));
    }
}

// DER of every certificate in PEM or DER files of a directory (recursively
// for PEM files holding several).
inline void ReadCertFile(const std::string& path, std::vector<std::pair<std::string, Bytes>>* out) {
    // Tries PEM first, naming the certificates path#0, path#1 and so on; a file that gives none is
    // read again as one DER certificate. A file that cannot be opened adds nothing.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return;
    int count = 0;
    while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
        out->emplace_back(path + "#" + std::to_string(count++), ToDer(x));
        X509_free(x);
    }
    if (count == 0) {
        std::rewind(f);
        std::vector<uint8_t> bytes;
        int c;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
        const unsigned char* p = bytes.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
        if (x) {
            out->emplace_back(path, ToDer(x));
            X509_free(x);
        }
    }
    std::fclose(f);
}

inline std::vector<std::pair<std::string, Bytes>> ReadCertDir(const std::string& dir,
                                                              const char* suffixes[]) {
    std::vector<std::pair<std::string, Bytes>> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    // readdir gives names in no fixed order; sorting keeps the test order stable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        for (const char** s = suffixes; *s; ++s) {
            size_t n = std::strlen(*s);
            // The strict > keeps size() - n in range and passes over a file named only by the
            // suffix.
            if (name.size() > n && name.compare(name.size() - n, n, *s) == 0) {
                ReadCertFile(dir + "/" + name, &out);
                break;
            }
        }
    }
    return out;
}

}  // namespace corvane::asn1::test
