#include <gtest/gtest.h>

#include <cstring>

#include "enrol/enrol_flow.h"

namespace corvane::enrol {
namespace {

PublicKeyRecord Key(uint32_t type, uint32_t length) {
    PublicKeyRecord k;
    std::memset(&k, 0, sizeof k);
    k.keyType = type;
    k.keyLength = length;
    return k;
}

// What the key reports after signing is believed only when it fits the
// 256-byte areas and the keys.
TEST(CheckReturnedSignatures, LengthsMustFitAreasAndKeys) {
    const PublicKeyRecord rsa1024 = Key(1, 128), rsa2048 = Key(1, 256), sm2 = Key(2, 32);
    struct Row {
        const char* name;
        const PublicKeyRecord* newKey;
        const PublicKeyRecord* device;
        uint32_t request, deviceLength;
        Status status;
    } rows[] = {
        {"RSA-1024 key, RSA-2048 device", &rsa1024, &rsa2048, 128, 256, Status::Ok},
        {"SM2 key, SM2 device", &sm2, &sm2, 64, 64, Status::Ok},
        {"RSA-2048 key, SM2 device", &rsa2048, &sm2, 256, 64, Status::Ok},
        {"request past its area", &rsa2048, &sm2, 257, 64, Status::BadData},
        {"device past its area", &sm2, &rsa2048, 64, 0xFFFFFFFF, Status::BadData},
        {"RSA request one short", &rsa1024, &sm2, 127, 64, Status::BadData},
        {"RSA request one long", &rsa1024, &sm2, 129, 64, Status::BadData},
        {"SM2 request in DER form", &sm2, &sm2, 72, 64, Status::BadData},
        {"SM2 device signature of 63", &sm2, &sm2, 64, 63, Status::BadData},
        {"RSA device of another size", &sm2, &rsa2048, 64, 128, Status::BadData},
        {"nothing reported", &sm2, &sm2, 0, 0, Status::BadData},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SigningParameters p;
        std::memset(&p, 0, sizeof p);
        p.requestSignatureLength = r.request;
        p.deviceSignatureLength = r.deviceLength;
        EXPECT_EQ(CheckReturnedSignatures(p, *r.newKey, *r.device), r.status);
    }
    EXPECT_EQ(RawSignatureLength(sm2), 64u);
    EXPECT_EQ(RawSignatureLength(rsa2048), 256u);
}

}  // namespace
}  // namespace corvane::enrol
