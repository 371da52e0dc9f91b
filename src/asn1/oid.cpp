#include "asn1/oid.h"

#include <array>
#include <cstring>

#include "asn1/buffer.h"
#include "crypto/curves.h"
#include "crypto/hash.h"

namespace corvane::asn1 {
namespace {

// Bounded text writer: appends what fits, always terminated.
struct TextOut {
    char* p;
    uint32_t cap;
    uint32_t used = 0;
    void put(const char* s, uint32_t n) {
        if (cap == 0) return;
        for (uint32_t i = 0; i < n && used + 1 < cap; ++i) p[used++] = s[i];
        p[used] = '\0';
    }
    void num(uint64_t v) {
        char d[20];
        uint32_t k = 0;
        do {
            d[sizeof d - 1 - k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        put(d + sizeof d - k, k);
    }
};

// Reads one base-128 subidentifier at content[*i]; false when unfinished or
// above 64 bits.
bool ReadArc(const uint8_t* content, uint32_t n, uint32_t* i, uint64_t* value) {
    uint64_t v = 0;
    while (*i < n) {
        uint8_t b = content[(*i)++];
        if (v >> 57) return false;
        v = v << 7 | (b & 0x7F);
        if (!(b & 0x80)) {
            *value = v;
            return true;
        }
    }
    return false;
}

// OIDs that more than one place of this file names.
constexpr char kRsaEncryption[] = "1.2.840.113549.1.1.1";
constexpr char kEcPublicKey[] = "1.2.840.10045.2.1";

// How a row of the algorithm table is used: read from certificates and
// requests, written as a request's signature algorithm, or both.
enum Use : uint8_t { kRead = 1, kWrite = 2, kSignature = kRead | kWrite };

struct AlgorithmRow {
    const char* text;
    uint32_t keyType;
    uint32_t hash;
    uint8_t use;
};

// The algorithms by OID. The named curves, SM2's among them, are rows of
// the curve table (crypto/curves.h) and read after these.
constexpr std::array<AlgorithmRow, 25> kAlgorithms = {{
    {kRsaEncryption, TZ_KEY_TYPE_RSA, 0, kRead},
    {"1.3.14.3.2.26", 0, crypto::kHashSha1, kRead},
    {"1.2.156.10197.1.301.1", TZ_KEY_TYPE_SM2, 0, kRead},
    {"1.2.156.10197.1.301.3", TZ_KEY_TYPE_SM2, 0, kRead},
    {"1.2.156.10197.1.301.2", TZ_KEY_TYPE_SM2, 0, kRead},
    {"1.2.156.10197.1.401", 0, crypto::kHashSm3, kRead},
    {"1.2.840.113549.1.1.5", TZ_KEY_TYPE_RSA, crypto::kHashSha1, kSignature},
    {"1.3.14.3.2.29", TZ_KEY_TYPE_RSA, crypto::kHashSha1, kRead},
    {"1.2.840.113549.1.1.4", TZ_KEY_TYPE_RSA, crypto::kHashMd5, kSignature},
    {"1.2.840.113549.1.1.11", TZ_KEY_TYPE_RSA, crypto::kHashSha256, kSignature},
    {"1.2.840.113549.1.1.12", TZ_KEY_TYPE_RSA, crypto::kHashSha384, kSignature},
    {"1.2.840.113549.1.1.13", TZ_KEY_TYPE_RSA, crypto::kHashSha512, kSignature},
    {"1.2.156.10197.1.501", TZ_KEY_TYPE_SM2, crypto::kHashSm3, kSignature},
    {"1.2.156.10197.1.504", TZ_KEY_TYPE_RSA, crypto::kHashSm3, kSignature},
    {"1.3.6.1.4.1.4929.1.7", TZ_KEY_TYPE_OID4929, 0, kRead},
    {"1.2.840.113549.2.5", TZ_KEY_TYPE_RSA, crypto::kHashMd5, kRead},
    {"2.16.840.1.101.3.4.2.1", 0, crypto::kHashSha256, kRead},
    {"2.16.840.1.101.3.4.2.2", 0, crypto::kHashSha384, kRead},
    {"2.16.840.1.101.3.4.2.3", 0, crypto::kHashSha512, kRead},
    {kEcPublicKey, TZ_KEY_TYPE_EC_UNNAMED, 0, kRead},
    {"1.2.840.10045.4.1", TZ_KEY_TYPE_EC_UNNAMED, crypto::kHashSha1, kSignature},
    {"1.2.840.10045.4.3.2", TZ_KEY_TYPE_EC_UNNAMED, crypto::kHashSha256, kSignature},
    {"1.2.840.10045.4.3.3", TZ_KEY_TYPE_EC_UNNAMED, crypto::kHashSha384, kSignature},
    {"1.2.840.10045.4.3.4", TZ_KEY_TYPE_EC_UNNAMED, crypto::kHashSha512, kSignature},
    // ecdsa-with-SHA2, the arc above the SHA-2 rows: what a request names
    // for a curve key without a hash; not read as an algorithm.
    {"1.2.840.10045.4.3", TZ_KEY_TYPE_EC_UNNAMED, 0, kWrite},
}};

// One OID the reader knows: the algorithm rows read, then the curves.
struct KnownOid {
    const char* text;
    uint32_t keyType;
    uint32_t hash;
};
constexpr size_t kKnownCount = [] {
    size_t n = crypto::kCurves.size();
    for (const AlgorithmRow& row : kAlgorithms) n += (row.use & kRead) ? 1 : 0;
    return n;
}();
constexpr std::array<KnownOid, kKnownCount> kKnown = [] {
    std::array<KnownOid, kKnownCount> known{};
    size_t i = 0;
    for (const AlgorithmRow& row : kAlgorithms)
        if (row.use & kRead) known[i++] = {row.text, row.keyType, row.hash};
    for (const crypto::CurveInfo& c : crypto::kCurves) known[i++] = {c.oid, c.keyType, 0};
    return known;
}();

// The known OIDs' DER contents, made once, for the byte-compare fast path.
struct AlgorithmDer {
    uint8_t bytes[32];
    uint8_t length;
};
const std::array<AlgorithmDer, kKnown.size()>& AlgorithmDerTable() {
    static const auto table = [] {
        std::array<AlgorithmDer, kKnown.size()> t{};
        for (size_t i = 0; i < kKnown.size(); ++i) {
            uint8_t tlv[kOidTlvMax];
            uint32_t total = 0;
            if (OidTextToDer(kKnown[i].text, tlv, sizeof tlv, &total) == Status::Ok &&
                total - 2 <= sizeof t[i].bytes) {
                std::memcpy(t[i].bytes, tlv + 2, total - 2);
                t[i].length = static_cast<uint8_t>(total - 2);
            }
        }
        return t;
    }();
    return table;
}

bool ParseDecimal(const char* s, uint64_t* value) {
    if (!*s) return false;
    uint64_t v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
        uint64_t d = static_cast<uint64_t>(*s - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

uint32_t PutBase128(uint64_t v, uint8_t* out) {
    uint8_t groups[10];
    uint32_t k = 0;
    do {
        groups[k++] = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v);
    for (uint32_t i = 0; i < k; ++i)
        out[i] = static_cast<uint8_t>(groups[k - 1 - i] | (i + 1 < k ? 0x80 : 0));
    return k;
}

}  // namespace

Status OidToText(const uint8_t* content, uint32_t n, char* text, uint32_t capacity) {
    if (!text) return Status::InvalidArgument;
    if (capacity) text[0] = '\0';
    if (!content || n == 0) return Status::BadData;
    TextOut out{text, capacity};
    uint32_t i = 0;
    uint64_t first = 0;
    if (!ReadArc(content, n, &i, &first)) return Status::BadData;
    // The first subidentifier carries two arcs: 40 x first + second, with
    // the first arc at most 2.
    uint64_t a = first < 40 ? 0 : (first < 80 ? 1 : 2);
    out.num(a);
    out.put(".", 1);
    out.num(first - 40 * a);
    while (i < n) {
        uint64_t v = 0;
        if (!ReadArc(content, n, &i, &v)) {
            if (capacity) text[0] = '\0';
            return Status::BadData;
        }
        out.put(".", 1);
        out.num(v);
    }
    return Status::Ok;
}

Status OidToText(const DerNode* node, char* text, uint32_t capacity) {
    if (!node || !text) return Status::InvalidArgument;
    if (node->tag != kTagOid || node->constructed) return Status::BadData;
    return OidToText(node->content, node->length, text, capacity);
}

Status OidTlvToText(const uint8_t* tlv, uint32_t available, char* text, uint32_t capacity) {
    if (!tlv || !text) return Status::InvalidArgument;
    if (available < 2 || tlv[0] != kTagOid || tlv[1] >= 0x80 || tlv[1] > available - 2)
        return Status::BadData;
    return OidToText(tlv + 2, tlv[1], text, capacity);
}

Status OidTextToDer(const char* text, uint8_t* out, uint32_t capacity, uint32_t* total) {
    if (!text || !out || !total) return Status::InvalidArgument;
    char work[kOidTextMax + 1];
    size_t len = strnlen(text, kOidTextMax + 1);
    if (len > kOidTextMax) return Status::BadData;
    std::memcpy(work, text, len + 1);
    uint64_t arcs[kOidTextMax / 2 + 1];
    uint32_t count = 0;
    char* cursor = nullptr;
    for (char* piece = TextTokenize(work, ".", &cursor); piece;
         piece = TextTokenize(nullptr, ".", &cursor)) {
        if (!ParseDecimal(piece, &arcs[count])) return Status::BadData;
        ++count;
    }
    if (count < 2) return Status::BadData;
    if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) || arcs[1] > UINT64_MAX - 80)
        return Status::BadData;
    uint8_t content[kOidTextMax * 10];
    uint32_t n = PutBase128(arcs[0] * 40 + arcs[1], content);
    for (uint32_t i = 2; i < count; ++i) n += PutBase128(arcs[i], content + n);
    if (n >= 128) return Status::BadData;
    if (capacity < n + 2) return Status::BufferTooSmall;
    out[0] = kTagOid;
    out[1] = static_cast<uint8_t>(n);
    std::memcpy(out + 2, content, n);
    *total = n + 2;
    return Status::Ok;
}

Status AlgorithmOidInfo(const uint8_t* content, uint32_t n, uint32_t* keyType, uint32_t* hashId) {
    if (!keyType || !hashId) return Status::InvalidArgument;
    if (!content || n == 0 || (content[n - 1] & 0x80)) return Status::BadData;
    const auto& der = AlgorithmDerTable();
    for (size_t i = 0; i < der.size(); ++i) {
        if (der[i].length == n && std::memcmp(der[i].bytes, content, n) == 0) {
            *keyType = kKnown[i].keyType;
            *hashId = kKnown[i].hash;
            return Status::Ok;
        }
    }
    // Not byte-equal to a row: compare as text, as a non-minimal encoding of
    // a row's arcs reads as that row.
    char text[kOidTextMax + 1];
    CORVANE_TRY(OidToText(content, n, text, sizeof text));
    for (const KnownOid& known : kKnown) {
        if (std::strcmp(known.text, text) == 0) {
            *keyType = known.keyType;
            *hashId = known.hash;
            return Status::Ok;
        }
    }
    return Status::BadData;
}

Status AlgorithmOidInfo(const DerNode* oid, uint32_t* keyType, uint32_t* hashId) {
    if (!oid || !keyType || !hashId) return Status::InvalidArgument;
    if (oid->tag != kTagOid || oid->constructed) return Status::BadData;
    return AlgorithmOidInfo(oid->content, oid->length, keyType, hashId);
}

const char* SignatureAlgorithmText(uint32_t keyType, uint32_t hashId) {
    for (const AlgorithmRow& row : kAlgorithms)
        if ((row.use & kWrite) && row.keyType == keyType && row.hash == hashId) return row.text;
    return nullptr;
}

Status CurveOidText(uint32_t keyType, const char** text) {
    if (!text) return Status::InvalidArgument;
    if (keyType == TZ_KEY_TYPE_SM2) return Status::InvalidArgument;
    const crypto::CurveInfo* c = crypto::FindCurve(keyType);
    if (!c) return Status::InvalidArgument;
    *text = c->oid;
    return Status::Ok;
}

Status KeyAlgorithmIdentifier(uint32_t keyType, DerNode** out) {
    if (!out) return Status::InvalidArgument;
    const char* algorithm = kEcPublicKey;
    const char* parameter = nullptr;
    if (keyType == TZ_KEY_TYPE_RSA)
        algorithm = kRsaEncryption;
    else if (keyType == TZ_KEY_TYPE_SM2)
        parameter = crypto::FindCurve(TZ_KEY_TYPE_SM2)->oid;
    else
        CORVANE_TRY(CurveOidText(keyType, &parameter));
    // AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters }
    DerBuilder identifier(kTagSequence);
    identifier.Oid(algorithm);
    if (parameter)
        identifier.Oid(parameter);
    else
        identifier.Null();
    return identifier.Finish(out);
}

}  // namespace corvane::asn1
