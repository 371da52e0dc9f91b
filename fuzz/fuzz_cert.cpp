// ParseCertificate and every accessor on what it accepts; the key and
// signature readers on the raw input too.
#include <cstdint>
#include <cstring>
#include <vector>

#include "asn1/time.h"
#include "asn1/x509.h"

using namespace corvane;
using namespace corvane::asn1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 20) return 0;
    std::vector<uint8_t> in(data, data + size);
    auto n = static_cast<uint32_t>(size);

    PublicKeyRecord key;
    (void)ReadSubjectPublicKeyInfoDer(in.data(), n, &key);
    (void)PublicKeyFromDer(in.data(), n, in[0] & 1 ? 1 : 0x100u | in[0] >> 4, &key);
    uint8_t rs[1024];
    uint32_t rsLength = sizeof rs;
    (void)EcSignatureFromDer(in.data(), n, rs, &rsLength);
    uint8_t bits[64];
    uint32_t bitsLength = sizeof bits;
    (void)ReadBitString(in.data(), n, bits, &bitsLength);

    ParsedCertificate pc{};
    CertCheck failed = CertCheck::Verify;
    Status parsed = ParseCertificate(in.data(), n, nullptr, 0, &pc, &failed);
    // A refusal names its check; an accepted certificate names none.
    if ((parsed == Status::Ok) != (failed == CertCheck::None)) __builtin_trap();
    if (parsed != Status::Ok) return 0;
    uint32_t len = 0;
    if (CertSerialBytes(pc.serial, nullptr, &len) == Status::Ok) {
        std::vector<uint8_t> serial(len);
        if (CertSerialBytes(pc.serial, serial.data(), &len) != Status::Ok) __builtin_trap();
    }
    for (ByteSpan span : {pc.issuer, pc.subject}) {
        len = 0;
        if (CertNameText(span, nullptr, &len) == Status::Ok && len) {
            std::vector<char> text(len);
            if (CertNameText(span, text.data(), &len) != Status::Ok || text[len - 1] != 0)
                __builtin_trap();
        }
    }
    char before[kTimeTextSize];
    char after[kTimeTextSize];
    uint32_t bn = sizeof before;
    uint32_t an = sizeof after;
    (void)CertValidityText(pc.validity, before, &bn, after, &an);
    return 0;
}
