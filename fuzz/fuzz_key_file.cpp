// Key files as a key may hold them: whatever KeyFileToPublicKey accepts is a
// usable record that equals itself.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "keyaccess/key_match.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so ASan sees any read past the file.
    std::vector<uint8_t> file(data, data + size);
    PublicKeyRecord key;
    if (keyaccess::KeyFileToPublicKey(file, &key) != Status::Ok) return 0;
    // An all-zero exponent leaves an empty one, which no comparison accepts.
    const bool emptyExponent = key.keyType == TZ_KEY_TYPE_RSA && key.u.rsa.exponentLength == 0;
    if ((keyaccess::PublicKeysEqual(key, key) == Status::Ok) == emptyExponent) abort();
    return 0;
}
