// Local time as the system gives it, in the zone the process starts in (Wine
// takes it from TZ): Asia/Shanghai, without summer time, and Europe/Berlin,
// with it. CTest runs each suite under its zone.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "asn1/der.h"
#include "asn1/time.h"
#include "corvane/keyinf.h"
#include "platform/time.h"
#include "test_certs.h"

namespace corvane {
namespace {

using platform::FileTimeFromUnixSeconds;

// Wraps the digits in a UTCTime node and decodes it to local time. A decoding error returns
// "failed", which can't equal the expected digits.
std::string LocalDigits(const std::string& utcTime) {
    asn1::DerNode* n = nullptr;
    EXPECT_EQ(asn1::DerNewNodeWithContent(0x17, reinterpret_cast<const uint8_t*>(utcTime.data()),
                                          static_cast<uint32_t>(utcTime.size()), &n),
              Status::Ok);
    // Takes ownership of the raw node, so it is freed on both returns.
    asn1::DerNodePtr node(n);
    char out[asn1::kTimeTextSize];
    uint32_t length = sizeof out;
    if (!Ok(asn1::DecodeAsnTime(node.get(), 1, out, &length))) return "failed";
    return out;
}

TEST(Shanghai, UtcPlusEight) {
    // 20:00 plus eight hours is 04:00 on the next day, which here also turns the month and the
    // year.
    EXPECT_EQ(LocalDigits("241231200000Z"), "20250101040000");
    EXPECT_EQ(LocalDigits("250630235959Z"), "20250701075959");

    // GetCertAttribute: 2024-12-31 20:00:00Z is 2025-01-01 04:00:00 here.
    EvpPkeyPtr key = testing::NewEcKey("P-256");
    const std::vector<testing::NameEntry> name = {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "CN"},
                                                  {"2.5.4.10", V_ASN1_UTF8STRING, "Test"},
                                                  {"2.5.4.3", V_ASN1_UTF8STRING, "Zhang San"}};
    // 1735675200 is the expiry, 2024-12-31 20:00:00Z. The start of validity is one day (86400
    // seconds) earlier, hence 20241231 040000 in local time below.
    const testing::Der der = testing::MakeCertificate(
        {name, name, {0x9A}, 1735675200 - 86400, 1735675200}, key.get(), key.get());
    const std::string text = testing::Base64(der);
    // The filler shows how far each field is written and whether a terminator follows the text.
    std::vector<char> serial(8, 'Z'), subject(64, 'Z'), issuer(64, 'Z'), after(20, 'Z'),
        before(20, 'Z');
    int32_t days = 0;
    ASSERT_EQ(GetCertAttribute(text.data(), static_cast<int32_t>(text.size()), serial.data(),
                               subject.data(), issuer.data(), after.data(), before.data(), &days),
              0u);
    // 0x9A has its top bit set, so DER puts 00 before it to keep the number positive. The
    // surviving Z shows that no terminator is written.
    EXPECT_EQ(std::string(serial.data(), 5), "009AZ");
    // The length is given because the expected text contains a NUL: 24 characters, the terminator
    // and one untouched filler.
    EXPECT_EQ(std::string(subject.data(), 26), std::string("C=CN,O=Test,CN=Zhang San\0Z", 26));
    EXPECT_EQ(std::string(after.data(), 16), "20250101 040000Z");
    EXPECT_EQ(std::string(before.data(), 16), "20241231 040000Z");
}

// Windows converts every time with the bias in force now, a winter and a
// summer time alike.
TEST(SummerTime, TheBiasInForceNowAppliesToEveryTime) {
    TIME_ZONE_INFORMATION zone;
    const DWORD id = GetTimeZoneInformation(&zone);
    ASSERT_NE(id, TIME_ZONE_ID_INVALID);
    // Without summer time the two biases could not differ, and the test would prove nothing.
    ASSERT_NE(zone.DaylightBias, 0) << "a zone with summer time";
    const LONG bias =
        zone.Bias + (id == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : zone.StandardBias);
    // The bias is in minutes and is what must be added to local time to get UTC, hence the sign.
    // In Berlin it is -60 in winter, an offset of 3600 seconds, and -120 in summer, 7200.
    const int64_t offset = -int64_t{bias} * 60 * platform::kFileTimeTicksPerSecond;
    for (int64_t utc : {int64_t{1736942400} /* 2025-01-15 12:00Z */,
                        int64_t{1752580800} /* 2025-07-15 12:00Z */}) {
        SCOPED_TRACE(utc);
        int64_t local = 0;
        ASSERT_TRUE(platform::FileTimeToLocalFileTime(FileTimeFromUnixSeconds(utc), &local));
        EXPECT_EQ(local - FileTimeFromUnixSeconds(utc), offset);
    }
    // Noon UTC becomes 13 at bias -60 and 14 at -120. Both dates expect the same hour, so a run in
    // winter gives 13 for July as well.
    const std::string hour = -bias / 60 == 1 ? "13" : "14";
    EXPECT_EQ(LocalDigits("250115120000Z"), "20250115" + hour + "0000");
    EXPECT_EQ(LocalDigits("250715120000Z"), "20250715" + hour + "0000");
}

}  // namespace
}  // namespace corvane
