/*
 * Wraps the library's C exports so that callers deal in strings, byte vectors and exceptions.
 * Where an export returns a result code, failure leaves as a LibraryError naming the export;
 * counting, slot texts and the presence test report failure in their return values instead. Text
 * goes into buffers sized here, and every reported or scanned length is bounded by the buffer
 * before it becomes a string. Nothing here opens a session by itself: the caller holds a
 * LibrarySession around slot, enrolment and certificate-store calls, while main.cpp counts devices
 * and reads attributes without one.
 */
#include "keyinf_client.h"

#include <algorithm>
#include <cstring>

#include "corvane/keyinf.h"

namespace corvane::tool {
namespace {

// UTF-8 of a BSTR, which is then freed; nothing for null.
std::optional<std::string> TakeBstr(BSTR text) {
    if (text == nullptr) return std::nullopt;
    // The length comes from the BSTR itself, so a zero unit inside the text does not end it.
    uint32_t units = SysStringLen(text);
    std::string out;
    for (uint32_t i = 0; i < units; ++i) {
        uint32_t c = text[i];
        // The i + 1 < units test comes before the look at text[i + 1], so a high surrogate in last
        // place is not paired with anything beyond the string.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98
            // 80. The extra ++i skips the low half, which would otherwise come out again as a lone
            // surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form, so U+FFFD stands in for it and
            // the result stays valid UTF-8.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    SysFreeString(text);
    return out;
}

}  // namespace

LibrarySession::LibrarySession() {
    // A throw here means the object was never built, so the destructor does not run and
    // TzUninitialize is called only after a successful TzInitialize.
    if (uint32_t rc = TzInitialize(); rc != TZ_OK) throw LibraryError{rc, "TzInitialize"};
}

LibrarySession::~LibrarySession() { (void)TzUninitialize(); }

// A negative count is the failure signal; zero is a real answer and stays distinct from nothing.
std::optional<int32_t> CountUsbKeys() {
    int32_t n = DetectKeys();
    if (n < 0) return std::nullopt;
    return n;
}

std::vector<std::string> SlotSerials() {
    // 32 slots of at most 28 characters and a separator fit in 1024 bytes; a
    // library that asks for more gets it.
    std::vector<char> buffer(1024);
    uint32_t rc = TZ_OK;
    // At most one retry, with the size the library asked for. If that is again too small the loop
    // ends with TZ_BUFFER_TOO_SMALL still in rc, and it is thrown below.
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint32_t length = static_cast<uint32_t>(buffer.size());
        rc = TzGetSN(buffer.data(), &length);
        if (rc == TZ_BUFFER_TOO_SMALL && length > buffer.size()) {
            buffer.assign(length, '\0');
            continue;
        }
        break;
    }
    if (rc == KEY_NOT_PRESENT) return {};
    if (rc != TZ_OK) throw LibraryError{rc, "TzGetSN"};
    // strnlen stops at the buffer's end even if the text came back without a terminator.
    std::string joined(buffer.data(), strnlen(buffer.data(), buffer.size()));
    std::vector<std::string> serials;
    size_t start = 0;
    for (;;) {
        size_t bar = joined.find('|', start);
        // For "A1|B2" the first pass takes "A1" and moves start to 3; the second finds no bar, and
        // the huge count npos - 3 is cut by substr to the rest, "B2".
        serials.push_back(joined.substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return serials;
}

// A text the library does not give stays empty and does not stop the others; cspCheck is handed on
// as a raw code for the caller to interpret.
SlotDescription DescribeSlot(uint32_t index) {
    SlotDescription slot;
    slot.index = index;
    slot.serial = TakeBstr(GetKeySN(index));
    slot.type = TakeBstr(GetKeyType(index));
    slot.cspName = TakeBstr(GetKeyCSP(index));
    slot.cspCheck = CheckKeyCSP(index);
    return slot;
}

Enrolment Enrol(const std::string& serial, uint32_t keyType, uint32_t hashType) {
    // Each DER object is at most 10240 bytes, so its Base64 fits in 13660.
    std::vector<char> request(16384), envelope(16384);
    uint32_t requestLength = static_cast<uint32_t>(request.size());
    uint32_t envelopeLength = static_cast<uint32_t>(envelope.size());
    uint32_t rc = TzGenP10WithDevSign(serial.c_str(), keyType, hashType, request.data(),
                                      &requestLength, envelope.data(), &envelopeLength);
    if (rc != TZ_OK) throw LibraryError{rc, "TzGenP10WithDevSign"};
    // The lengths are checked before they are used to build views. One that fills the whole buffer
    // is refused too, since it may stand for cut-off text.
    if (requestLength == 0 || requestLength >= request.size() || envelopeLength == 0 ||
        envelopeLength >= envelope.size()) {
        throw LibraryError{TZ_BUFFER_TOO_SMALL, "TzGenP10WithDevSign"};
    }
    try {
        return {Base64Decode(std::string_view(request.data(), requestLength), "request"),
                Base64Decode(std::string_view(envelope.data(), envelopeLength), "envelope")};
    } catch (const InputError&) {
        // Base64 that does not decode came from the library, not from the user, so it is reported
        // as a library failure instead of an InputError.
        throw LibraryError{TZ_BAD_DATA, "TzGenP10WithDevSign"};
    }
}

void WriteCertificate(const std::string& serial, const Bytes& der) {
    uint32_t rc = TzWriteCert(serial.c_str(), der.data(), static_cast<uint32_t>(der.size()));
    if (rc != TZ_OK) throw LibraryError{rc, "TzWriteCert"};
}

// Only 1 means present. Every other answer, failures included, becomes false, so a caller that
// must tell absence from failure has to ask further.
bool CertificatePresent(const std::string& serial, const std::string& subject) {
    return TzCheckCert(serial.c_str(), subject.c_str()) == 1;
}

// Unlike TzWriteCert, which is handed the DER itself, this export is given the certificate as
// Base64 text.
CertificateAttributes ReadAttributes(const Bytes& der) {
    std::string text = Base64Encode(der);
    // The export has no size arguments: every text result is bounded by a
    // generous multiple of the certificate's size.
    size_t room = 16 * der.size() + 1024;
    std::vector<char> serial(room), subject(room), issuer(room), notAfter(32), notBefore(32);
    int32_t daysLeft = 0;
    // The export takes notAfter before notBefore. Both are char buffers, so swapping them would
    // compile and silently exchange the dates.
    uint32_t rc = GetCertAttribute(text.c_str(), static_cast<int32_t>(text.size()), serial.data(),
                                   subject.data(), issuer.data(), notAfter.data(), notBefore.data(),
                                   &daysLeft);
    if (rc != TZ_OK) throw LibraryError{rc, "GetCertAttribute"};
    CertificateAttributes out;
    out.serial.assign(serial.data(), strnlen(serial.data(), serial.size()));
    out.subject.assign(subject.data(), strnlen(subject.data(), subject.size()));
    out.issuer.assign(issuer.data(), strnlen(issuer.data(), issuer.size()));
    // Both dates are cut to their first 15 characters; shorter text is kept whole.
    out.notAfter.assign(notAfter.data(), std::min<size_t>(15, strnlen(notAfter.data(), 32)));
    out.notBefore.assign(notBefore.data(), std::min<size_t>(15, strnlen(notBefore.data(), 32)));
    out.daysLeft = daysLeft;
    return out;
}

}  // namespace corvane::tool
