// GetCertAttribute on arbitrary DER in Base64: it fails or fills every
// result, and never writes past what its results can hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asn1/base64.h"
#include "corvane/keyinf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 12000) return 0;
    std::string text(corvane::asn1::Base64EncodedRoom(size), '\0');
    const size_t n = corvane::asn1::Base64EncodePadded(data, size, text.data(), text.size());
    if (n == 0) abort();
    text.resize(n);  // exactly the characters, no zero counted
    // Serial: 2 characters per DER byte at most; names: a few bytes per DER
    // byte (a 2-byte BMP character can become 3 UTF-8 bytes, plus prefixes).
    std::vector<char> serial(2 * size), subject(8 * size + 64), issuer(8 * size + 64);
    char after[15], before[15];
    int32_t days = 0;
    const uint32_t status = GetCertAttribute(text.data(), static_cast<int32_t>(n), serial.data(),
                                             subject.data(), issuer.data(), after, before, &days);
    if (status == 0 && (after[8] != ' ' || before[8] != ' ')) abort();
    return 0;
}
