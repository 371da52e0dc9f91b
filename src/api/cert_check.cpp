#include "api/cert_check.h"

#include <string>
#include <string_view>
#include <vector>

#include "api/binding.h"
#include "api/guarded.h"
#include "api/key_files.h"
#include "api/key_match.h"
#include "api/slots.h"
#include "asn1/x509.h"

namespace corvane::api {
namespace {

// The key's signature certificate of a container and its subject text;
// false when it cannot be read or parsed.
bool ReadSubject(uint32_t container, std::vector<uint8_t>* der, PublicKeyRecord* key,
                 std::string* subject) {
    der->assign(kDerObjectRoom, 0);
    uint32_t length = kDerObjectRoom;
    if (!Ok(FromCode(Middleware().CertificateRead(container, TZ_KEY_SPEC_SIGNATURE, der->data(),
                                                  &length))) ||
        length == 0 || length > kDerObjectRoom)
        return false;
    asn1::ParsedCertificate parsed{};
    if (!Ok(asn1::ParseCertificate(der->data(), length, nullptr, 0, &parsed))) return false;
    uint32_t size = 0;
    if (!Ok(asn1::CertNameText(parsed.subject, nullptr, &size)) || size == 0)
        return false;
    std::string text(size, '\0');
    if (!Ok(asn1::CertNameText(parsed.subject, text.data(), &size)) ||
        size == 0 || size > text.size())
        return false;
    text.resize(size - 1);  // the length counts the terminating zero
    *subject = std::move(text);
    *key = parsed.subjectKey;
    return true;
}

// The scan; *answer holds what it found so far when something fails.
Status Scan(const char* serial, const char* subject, int32_t* answer) {
    CORVANE_TRY(EnsureBound());
    uint32_t slot = 0;
    CORVANE_TRY(FindSlotBySerial(serial, &slot));
    ContainerList containers;
    CORVANE_TRY(EnumerateContainers(slot, &containers));
    const std::string_view wanted(subject);
    std::vector<uint8_t> der;
    for (uint32_t i = 0; i < containers.count; ++i) {
        const uint32_t container = containers.ids[i];
        PublicKeyRecord certKey;
        std::string text;
        // A container without a readable certificate is normal: every
        // unfinished enrolment leaves one.
        if (!ReadSubject(container, &der, &certKey, &text)) continue;
        if (text != wanted) continue;
        uint32_t state = 0;
        if (!Ok(FromCode(Middleware().KeyPairGetState(container, TZ_KEY_SPEC_SIGNATURE, &state))) ||
            state != 1)
            break;
        PublicKeyRecord pairKey;
        if (!Ok(ExportPublicKey(container, TZ_KEY_SPEC_SIGNATURE, &pairKey))) break;
        // The certificate's key against the pair's: its type first, then the
        // RSA modulus or the curve point.
        if (Ok(PublicKeysEqual(certKey, pairKey, KeyParts::ModulusOrPoint))) *answer = 1;
    }
    return Status::Ok;
}

}  // namespace

int32_t CheckCertificatePresent(const char* serial, const char* subject) {
    if (!serial || !subject) return 0;
    int32_t answer = 0;
    (void)Guarded([&] { return Scan(serial, subject, &answer); });
    return answer;
}

}  // namespace corvane::api
