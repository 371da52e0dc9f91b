#include "keyaccess/cert_check.h"

#include <string>
#include <string_view>
#include <vector>

#include "asn1/x509.h"
#include "base/guarded.h"
#include "keyaccess/key_files.h"
#include "keyaccess/key_match.h"
#include "keyaccess/slots.h"

namespace corvane::keyaccess {
namespace {

// The key's signature certificate of a container and its subject text. The
// first failure is returned: the read's, the parser's, the name text's; a
// length of 0 or beyond the room, or an empty subject text: BadData.
Status ReadSubject(const Middleware& mw, uint32_t container, std::vector<uint8_t>* der,
                   PublicKeyRecord* key, std::string* subject) {
    der->assign(kDerObjectRoom, 0);
    uint32_t length = kDerObjectRoom;
    CORVANE_TRY(mw.CertificateRead(container, TZ_KEY_SPEC_SIGNATURE, der->data(), &length));
    if (length == 0 || length > kDerObjectRoom) return Status::BadData;
    asn1::ParsedCertificate parsed{};
    CORVANE_TRY(asn1::ParseCertificate(der->data(), length, nullptr, 0, &parsed));
    uint32_t size = 0;
    CORVANE_TRY(asn1::CertNameText(parsed.subject, nullptr, &size));
    if (size == 0) return Status::BadData;
    std::string text(size, '\0');
    CORVANE_TRY(asn1::CertNameText(parsed.subject, text.data(), &size));
    if (size == 0 || size > text.size()) return Status::BadData;
    text.resize(size - 1);  // the length counts the terminating zero
    *subject = std::move(text);
    *key = parsed.subjectKey;
    return Status::Ok;
}

// The scan; *answer holds what it found so far when something fails.
Status Scan(const char* serial, const char* subject, int32_t* answer) {
    const Middleware* mw = nullptr;
    CORVANE_TRY(EnsureBound(&mw));
    uint32_t slot = 0;
    CORVANE_TRY(FindSlotBySerial(*mw, serial, &slot));
    ContainerList containers;
    CORVANE_TRY(EnumerateContainers(*mw, slot, &containers));
    const std::string_view wanted(subject);
    std::vector<uint8_t> der;
    for (uint32_t i = 0; i < containers.count; ++i) {
        const uint32_t container = containers.ids[i];
        PublicKeyRecord certKey;
        std::string text;
        // A container without a readable certificate is normal: every
        // unfinished enrolment leaves one. Out of memory says nothing about
        // the container and ends the scan.
        const Status read = ReadSubject(*mw, container, &der, &certKey, &text);
        if (read == Status::NoMemory) return read;
        if (!Ok(read)) continue;
        if (text != wanted) continue;
        uint32_t state = 0;
        if (!Ok(mw->KeyPairGetState(container, TZ_KEY_SPEC_SIGNATURE, &state)) || state != 1) break;
        PublicKeyRecord pairKey;
        if (!Ok(ExportPublicKey(*mw, container, TZ_KEY_SPEC_SIGNATURE, &pairKey))) break;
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

}  // namespace corvane::keyaccess
