// The bank's enrolment check on arbitrary request, envelope and CA bytes.
//   bytes 0-1  request length, bytes 2-3 envelope length (little-endian,
//              cut to what follows); the rest is the manufacturer CA file
// Whatever the bytes, every check is reported once, in its fixed order, and
// one that cannot run is reported failed; reading each part as a file
// (PEM, DER or Base64) fails only with a message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "der_files.h"
#include "enrolment_check.h"

using namespace corvane::tool;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "enrolment check fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    size_t rest = size - 4;
    size_t requestLength = std::min<size_t>(data[0] | data[1] << 8, rest);
    size_t envelopeLength = std::min<size_t>(data[2] | data[3] << 8, rest - requestLength);
    const uint8_t* p = data + 4;
    EnrolmentInput in;
    in.request.assign(p, p + requestLength);
    in.envelope.assign(p + requestLength, p + requestLength + envelopeLength);
    Bytes ca(p + requestLength + envelopeLength, data + size);
    try {
        in.manufacturerCa = DecodeCertificates(ca, "ca");
    } catch (const InputError& e) {
        if (e.message.empty()) Fail("an input error without a message");
        in.manufacturerCa = {ca};
    }
    in.serial = "FUZZ";
    const std::vector<CheckResult> checks = CheckEnrolment(in);
    static const char* const kOrder[] = {
        "request-signature", "device-signature", "signer-certificate", "device-certificate-chain",
        "device-serial",     "request-key",      "request-subject"};
    constexpr size_t kChecks = sizeof kOrder / sizeof kOrder[0];
    if (checks.size() != kChecks) Fail("not every check reported");
    for (size_t i = 0; i < kChecks; ++i) {
        if (checks[i].name != kOrder[i]) Fail("checks out of order");
        if (!checks[i].passed && checks[i].detail.empty()) Fail("a failure without a reason");
    }
    for (const Bytes* part : {&in.request, &in.envelope}) {
        try {
            (void)DecodeDerObject(*part, {"CERTIFICATE REQUEST", "PKCS7"}, "part");
        } catch (const InputError& e) {
            if (e.message.empty()) Fail("an input error without a message");
        }
    }
    return 0;
}
