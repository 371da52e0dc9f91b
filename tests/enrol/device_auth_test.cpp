/*
 * Checks the two 16-byte blocks used in device authentication against fixed bytes, and container
 * names for their GUID form, distinctness and the room they need.
 */
#include "enrol/device_auth.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "hex.h"
#include "test_pki.h"

namespace corvane::enrol {
namespace {

using corvane::testing::Hex;
using pki::Der;

TEST(DeviceAuthBlocks, DiversificationAndChallenge) {
    struct Row {
        const char* tag;
        uint32_t deviceNumber;
        const char* block;
    } rows[] = {
        {"CVK1", 0x01020304, "43 56 4b 31 01 02 03 04 bc a9 b4 ce fe fd fc fb"},
        {"\x00\x00\x00\x00", 0, "00 00 00 00 00 00 00 00 ff ff ff ff ff ff ff ff"},
        {"ABCD", 0xFFFFFFFF, "41 42 43 44 ff ff ff ff be bd bc bb 00 00 00 00"},
    };
    // In the first row "CVK1" is 43 56 4b 31, the number follows high byte first as 01 02 03 04,
    // and the rest is the complement, starting with ~43 = bc. The all-zero tag shows that tags are
    // taken as 4 raw bytes, not as text.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.block);
        uint8_t out[16];
        DiversificationBlock(reinterpret_cast<const uint8_t*>(r.tag), r.deviceNumber, out);
        EXPECT_EQ(Der(out, out + 16), Hex(r.block));
    }
    const Der challenge = Hex("00 11 22 33 44 55 66 77");
    uint8_t out[16];
    ChallengeBlock(challenge.data(), out);
    EXPECT_EQ(Der(out, out + 16), Hex("00 11 22 33 44 55 66 77 ff ee dd cc bb aa 99 88"));
}

TEST(NewContainerName, GuidText) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        char name[kContainerNameRoom];
        // With no zero bytes beforehand, the terminator has to come from the call.
        std::memset(name, 'x', sizeof name);
        ASSERT_EQ(NewContainerName(name), Status::Ok);
        std::string text(name);
        ASSERT_EQ(text.size(), 36u);
        for (size_t k = 0; k < text.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(text[k], '-') << text;
            else
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[k])) &&
                            !std::isupper(static_cast<unsigned char>(text[k])))
                    << text;
        }
        // Index 14 is the first digit of the third group, where a GUID carries its version.
        EXPECT_EQ(text[14], '4') << "random GUID version";
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
    // The text alone fills 36 bytes, leaving no place for the terminator, so 37 is the smallest
    // room accepted.
    char small[36];
    EXPECT_NE(NewContainerName(small), Status::Ok);
    char exact[37];
    EXPECT_EQ(NewContainerName(exact), Status::Ok);
    EXPECT_EQ(std::strlen(exact), 36u);
}

}  // namespace
}  // namespace corvane::enrol
