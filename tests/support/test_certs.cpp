// 64-bit time_t also on i386, for dates past 2038.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64

#include "test_certs.h"

#include "cert_corpus.h"
#include "test_keys.h"

#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>

namespace corvane::testing {
namespace {

using Asn1TimePtr = OsslPtr<ASN1_TIME, ASN1_TIME_free>;
using X509NamePtr = OsslPtr<X509_NAME, X509_NAME_free>;
using Asn1ObjectPtr = OsslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1IntegerPtr = OsslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using OctetStringPtr = OsslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using ExtensionPtr = OsslPtr<X509_EXTENSION, X509_EXTENSION_free>;

constexpr char kSm2DefaultId[] = "1234567812345678";

X509NamePtr MakeName(const std::vector<NameEntry>& entries) {
    X509NamePtr name(X509_NAME_new());
    for (const NameEntry& e : entries) {
        Asn1ObjectPtr obj(OBJ_txt2obj(e.oid.c_str(), 1));
        if (!obj ||
            !X509_NAME_add_entry_by_OBJ(name.get(), obj.get(), e.type,
                                        reinterpret_cast<const unsigned char*>(e.value.data()),
                                        static_cast<int>(e.value.size()), -1, 0))
            return nullptr;
    }
    return name;
}

Asn1TimePtr TimeFromText(const std::string& text) {
    Asn1TimePtr time(ASN1_TIME_new());
    // 13 characters are read as UTCTime, 15 as GeneralizedTime.
    if (!time || !ASN1_TIME_set_string(time.get(), text.c_str())) return nullptr;
    return time;
}

Asn1TimePtr MakeTime(int64_t unixSeconds, bool generalized) {
    time_t t = static_cast<time_t>(unixSeconds);
    tm parts{};
    if (!gmtime_r(&t, &parts)) return nullptr;
    char text[32];
    if (generalized)
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    else
        std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", parts.tm_year % 100,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return TimeFromText(text);
}

bool AddExtension(X509* cert, const Extension& e) {
    Asn1ObjectPtr obj(OBJ_txt2obj(e.oid.c_str(), 1));
    OctetStringPtr value(ASN1_OCTET_STRING_new());
    if (!obj || !value ||
        !ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(e.value.data()),
                               static_cast<int>(e.value.size())))
        return false;
    ExtensionPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, value.get()));
    return ext && X509_add_ext(cert, ext.get(), -1);
}

// Signs with spec.digest; an SM2 signer with SM3 (unless told otherwise) and the
// default user ID, as the library verifies it.
bool Sign(X509* cert, EVP_PKEY* signer, const EVP_MD* md) {
    if (!EVP_PKEY_is_a(signer, "SM2")) return X509_sign(cert, signer, md ? md : EVP_sha256()) > 0;
    // The digest context uses pctx without owning it, so pctx outlives it.
    EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new(signer, nullptr));
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || !pctx || EVP_PKEY_CTX_set1_id(pctx.get(), kSm2DefaultId, 16) <= 0) return false;
    EVP_MD_CTX_set_pkey_ctx(ctx.get(), pctx.get());
    return EVP_DigestSignInit(ctx.get(), nullptr, md ? md : EVP_sm3(), nullptr, signer) == 1 &&
           X509_sign_ctx(cert, ctx.get()) > 0;
}

bool TimeToUnix(const ASN1_TIME* t, int64_t* out) {
    tm parts{};
    if (!t || ASN1_TIME_to_tm(t, &parts) != 1) return false;
    *out = timegm(&parts);
    return true;
}

// "<prefix>=" of an attribute type, as the library names it.
std::string Prefix(const ASN1_OBJECT* obj) {
    static const std::pair<int, const char*> kNames[] = {
        {3, "CN"},
        {4, "SN"},
        {5, "SERIALNUMBER"},
        {6, "C"},
        {7, "L"},
        {8, "S"},
        {9, "STREET"},
        {10, "O"},
        {11, "OU"},
        {12, "T"},
        {13, "Description"},
        {14, "searchGuide"},
        {15, "businessCategory"},
        {16, "postalAddress"},
        {17, "PostalCode"},
        {18, "POBox"},
        {20, "Phone"},
        {42, "G"},
        {43, "I"},
        {46, "dnQualifier"},
        {54, "dmdName"},
        {65, "pseudonym"},
        {72, "role"},
    };
    char dotted[128];
    OBJ_obj2txt(dotted, sizeof dotted, obj, 1);
    std::string text = dotted;
    if (text.rfind("2.5.4.", 0) == 0 && text.find('.', 6) == std::string::npos) {
        const int arc = std::atoi(text.c_str() + 6);
        for (const auto& [n, name] : kNames)
            if (n == arc) return std::string(name) + "=";
    }
    if (text == "1.2.840.113549.1.9.1") return "E=";
    if (text == "0.9.2342.19200300.100.1.25") return "DC=";
    return "OID." + text + "=";
}

bool NameText(const X509_NAME* name, std::string* out) {
    out->clear();
    const int n = X509_NAME_entry_count(name);
    if (n <= 0) return false;
    for (int i = 0; i < n; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
        if (len < 0) return false;
        if (i) *out += ",";
        *out += Prefix(X509_NAME_ENTRY_get_object(e));
        out->append(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
        OPENSSL_free(utf8);
    }
    return true;
}

}  // namespace

EvpPkeyPtr NewRsaKey(int bits) { return EvpPkeyPtr(testsupport::NewRsaTestKey(bits)); }
EvpPkeyPtr NewSm2Key() { return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }
EvpPkeyPtr NewEcKey(const char* curve) {
    return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
}

std::string Bmp(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out += static_cast<char>(c >> 8);
        out += static_cast<char>(c & 0xFF);
    }
    return out;
}

Der MakeCertificate(const CertSpec& spec, EVP_PKEY* subjectKey, EVP_PKEY* signer) {
    if (!subjectKey || !signer) return {};
    X509Ptr cert(X509_new());
    BignumPtr bn(BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr));
    X509NamePtr subject = MakeName(spec.subject);
    X509NamePtr issuer = MakeName(spec.issuer.empty() ? spec.subject : spec.issuer);
    Asn1TimePtr before = spec.notBeforeText.empty() ? MakeTime(spec.notBefore, spec.generalizedTime)
                                                    : TimeFromText(spec.notBeforeText);
    Asn1TimePtr after = spec.notAfterText.empty() ? MakeTime(spec.notAfter, spec.generalizedTime)
                                                  : TimeFromText(spec.notAfterText);
    if (!cert || !bn || !subject || !issuer || !before || !after) return {};
    Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    if (!serial || !X509_set_version(cert.get(), spec.version) ||
        !X509_set_serialNumber(cert.get(), serial.get()) ||
        !X509_set_subject_name(cert.get(), subject.get()) ||
        !X509_set_issuer_name(cert.get(), issuer.get()) ||
        !X509_set1_notBefore(cert.get(), before.get()) ||
        !X509_set1_notAfter(cert.get(), after.get()) || !X509_set_pubkey(cert.get(), subjectKey))
        return {};
    for (const Extension& e : spec.extensions)
        if (!AddExtension(cert.get(), e)) return {};
    if (!Sign(cert.get(), signer, spec.digest)) return {};
    const int n = i2d_X509(cert.get(), nullptr);
    if (n <= 0) return {};
    Der der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    if (i2d_X509(cert.get(), &p) != n) return {};
    return der;
}

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

Der SimpleCertificate(EVP_PKEY* subjectKey, EVP_PKEY* signer, const std::string& cn) {
    const int64_t now = Now();
    CertSpec spec{{{"2.5.4.3", V_ASN1_UTF8STRING, cn}},
                  {{"2.5.4.3", V_ASN1_UTF8STRING, "Test CA"}},
                  {0x01, 0x02, 0x03},
                  now - 3600,
                  now + 365 * 86400};
    return MakeCertificate(spec, subjectKey, signer);
}

std::string Base64(const Der& der) {
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(),
                                  static_cast<int>(der.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string LocalText(int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    tm parts{};
    tzset();
    if (!localtime_r(&t, &parts)) return {};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d %02d%02d%02d", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

OpensslView ReadWithOpenssl(const Der& der) {
    OpensslView view;
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return view;
    // The serial's INTEGER content bytes, as encoded.
    unsigned char* enc = nullptr;
    const int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert.get()), &enc);
    if (n < 2) return view;
    const size_t header = enc[1] < 0x80 ? 2 : 2 + (enc[1] & 0x7F);
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = header; i < static_cast<size_t>(n); ++i) {
        view.serial += kHex[enc[i] >> 4];
        view.serial += kHex[enc[i] & 15];
    }
    OPENSSL_free(enc);
    int64_t before = 0;
    if (!NameText(X509_get_subject_name(cert.get()), &view.subject) ||
        !NameText(X509_get_issuer_name(cert.get()), &view.issuer) ||
        !TimeToUnix(X509_get0_notAfter(cert.get()), &view.notAfterUnix) ||
        !TimeToUnix(X509_get0_notBefore(cert.get()), &before))
        return view;
    view.notAfter = LocalText(view.notAfterUnix);
    view.notBefore = LocalText(before);
    view.ok = true;
    return view;
}

std::vector<Der> LoadPemDirectory(const std::string& dir) {
    return testsupport::LoadCertificateDirectory(dir);
}

}  // namespace corvane::testing
