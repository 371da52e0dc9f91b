/*
 * Exercises ASN.1 time decoding, DateTime checking and conversion, and the platform's file-time
 * conversions. Local conversions read the process-wide TZ setting, so those tests run on the
 * TimeZone fixture, which starts each test in UTC and puts the earlier zone back afterwards; a
 * test that needs another zone calls SetZone before converting. Decode turns a tag and a value
 * into a node and hands back status and text, which the tables compare with written-out results.
 * The last test sends random times through the same helper and takes RefTimeText as its reference.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "asn1/time.h"
#include "platform/time.h"
#include "util.h"

namespace corvane::asn1::test {

// ref_time.cpp
bool RefTimeText(const tm& utc, bool local, char out[32]);

namespace {

constexpr Status kBad = Status::BadData;

// Runs a test under a given TZ and puts the old one back.
class TimeZone : public ::testing::Test {
protected:
    // tzset has to follow the change because localtime_r is not required to read TZ again by
    // itself; without it a conversion could still use the previous zone.
    void SetZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    void SetUp() override {
        // The value is copied into old_ before SetZone runs, since setenv may invalidate the
        // string that getenv points to. hadOld_ keeps unset apart from empty, which glibc treats
        // differently: unset means the system's zone, empty means UTC.
        const char* old = std::getenv("TZ");
        hadOld_ = old != nullptr;
        if (old) old_ = old;
        SetZone("UTC0");
    }
    void TearDown() override {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

// A nonzero toLocal asks for local time. text is written only when decoding succeeds. The checks
// inside are EXPECT because ASSERT can only be used in functions that return void.
Status Decode(uint16_t tag, const std::string& value, uint32_t toLocal, std::string* text) {
    DerNode* n = nullptr;
    EXPECT_EQ(DerNewNodeWithContent(tag, reinterpret_cast<const uint8_t*>(value.data()),
                                    static_cast<uint32_t>(value.size()), &n),
              Status::Ok);
    DerNodePtr node(n);
    char out[kTimeTextSize];
    uint32_t length = sizeof out;
    Status s = DecodeAsnTime(node.get(), toLocal, out, &length);
    if (s == Status::Ok) {
        EXPECT_EQ(length, kTimeTextSize);
        *text = out;
    }
    return s;
}

struct TimeCase {
    const char* name;
    uint16_t tag;
    const char* value;
    Status status;
    const char* text;
};

// Tag 0x17 is UTCTime and 0x18 GeneralizedTime. A two-digit year from 50 up belongs to the 1900s
// and a lower one to the 2000s, so 50 gives 1950 and 49 gives 2049. Missing seconds become 00:
// 2501010000Z gives 20250101000000.
TEST_F(TimeZone, DecodeAsnTimeUtc) {
    const TimeCase cases[] = {
        {"2049", 0x17, "491231235959Z", Status::Ok, "20491231235959"},
        {"1950", 0x17, "500101000000Z", Status::Ok, "19500101000000"},
        {"no seconds", 0x17, "2501010000Z", Status::Ok, "20250101000000"},
        {"lower-case z", 0x17, "250101000000z", kBad, nullptr},
        {"offset", 0x17, "250101000000+0800", kBad, nullptr},
        {"twelve characters", 0x17, "25010100000Z", kBad, nullptr},
        {"no Z", 0x17, "2501010000000", kBad, nullptr},
        {"non-digit", 0x17, "25010100000AZ", kBad, nullptr},
        {"month 13 unchecked", 0x17, "251301000000Z", Status::Ok, "20251301000000"},
        {"generalized", 0x18, "20250101000000Z", Status::Ok, "20250101000000"},
        {"generalized fraction", 0x18, "20250101000000.5Z", kBad, nullptr},
        {"generalized no Z", 0x18, "202501010000000", kBad, nullptr},
        {"generalized short", 0x18, "202501010000Z", kBad, nullptr},
        {"generalized sign", 0x18, "-0250101000000Z", kBad, nullptr},
        {"not a time", 0x04, "250101000000Z", kBad, nullptr},
        {"empty", 0x17, "", kBad, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        EXPECT_EQ(Decode(c.tag, c.value, 0, &text), c.status);
        if (c.text) {
            EXPECT_EQ(text, c.text);
        }
    }
}

// In POSIX zone strings a positive offset lies west of Greenwich, so CST-8 is eight hours ahead:
// 20:00 on 31 December becomes 04:00 on 1 January. EST5 goes the other way, from 03:00 to 22:00
// the day before.
TEST_F(TimeZone, DecodeAsnTimeLocal) {
    struct Case {
        const char* zone;
        uint16_t tag;
        const char* value;
        const char* text;
    } cases[] = {
        {"CST-8", 0x17, "241231200000Z", "20250101040000"},
        {"UTC0", 0x17, "241231200000Z", "20241231200000"},
        {"EST5", 0x17, "250101030000Z", "20241231220000"},
        {"EST5EDT,M3.2.0,M11.1.0", 0x17, "240701120000Z", "20240701080000"},
        {"EST5EDT,M3.2.0,M11.1.0", 0x17, "240101120000Z", "20240101070000"},
        {"IST-5:30", 0x18, "20240229235959Z", "20240301052959"},
        // Conversions the system refuses keep the UTC digits.
        {"CST-8", 0x17, "251301000000Z", "20251301000000"},
        {"CST-8", 0x18, "18991231235959Z", "18991231235959"},
        {"CST-8", 0x17, "241231235960Z", "20241231235960"},
        {"CST-8", 0x18, "99991231230000Z", "99991231230000"},
        {"CST-8", 0x18, "99991231150000Z", "99991231230000"},
        {"CST-8", 0x18, "20230229000000Z", "20230229000000"},
    };
    // A conversion that cannot be done is still Status::Ok. With CST-8, 23:00 on 31 December 9999
    // would land in the year 10000 and keeps its UTC digits, while 15:00 is converted to 23:00.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.value);
        SetZone(c.zone);
        std::string text;
        ASSERT_EQ(Decode(c.tag, c.value, 1, &text), Status::Ok);
        EXPECT_EQ(text, c.text);
    }
}

// The length argument holds the buffer size on entry and the needed size on return, terminator
// included. Fourteen bytes would hold the digits but not the NUL. A null buffer makes the call a
// size query that succeeds.
TEST_F(TimeZone, DecodeAsnTimeCopyOut) {
    DerNodePtr node = Parse(Hex("17 0D 32 35 30 31 30 31 30 30 30 30 30 30 5A"));
    ASSERT_TRUE(node);
    char out[16];
    uint32_t n = 14;
    EXPECT_EQ(DecodeAsnTime(node.get(), 0, out, &n), Status::BufferTooSmall);
    EXPECT_EQ(n, 15u);
    n = 0;
    EXPECT_EQ(DecodeAsnTime(node.get(), 0, nullptr, &n), Status::Ok);
    EXPECT_EQ(n, 15u);
    EXPECT_EQ(DecodeAsnTime(nullptr, 0, out, &n), Status::InvalidArgument);
    EXPECT_EQ(DecodeAsnTime(node.get(), 0, out, nullptr), Status::InvalidArgument);
}

// The initialisers run year, month, day, dayOfWeek, hour, minute, second, millisecond,
// microsecond. dayOfWeek is checked for its range but not against the date: 31 December 2024
// passes with 6 although it was a Tuesday. 2100 has no 29 February, as a century year must divide
// by 400.
TEST(DateTimeValidate, Table) {
    struct Case {
        const char* name;
        DateTime t;
        bool valid;
    } cases[] = {
        {"2000-02-29", {2000, 2, 29, 0, 0, 0, 0, 0, 0}, true},
        {"2024-02-29", {2024, 2, 29, 0, 0, 0, 0, 0, 0}, true},
        {"2100-02-29", {2100, 2, 29, 0, 0, 0, 0, 0, 0}, false},
        {"2023-02-29", {2023, 2, 29, 0, 0, 0, 0, 0, 0}, false},
        {"April 31", {2024, 4, 31, 0, 0, 0, 0, 0, 0}, false},
        {"December 31", {2024, 12, 31, 6, 23, 59, 59, 999, 999}, true},
        {"second 60", {2016, 12, 31, 0, 23, 59, 60, 0, 0}, true},
        {"second 61", {2016, 12, 31, 0, 23, 59, 61, 0, 0}, false},
        {"1899", {1899, 12, 31, 0, 0, 0, 0, 0, 0}, false},
        {"1900", {1900, 1, 1, 0, 0, 0, 0, 0, 0}, true},
        {"month 0", {2024, 0, 1, 0, 0, 0, 0, 0, 0}, false},
        {"month 13", {2024, 13, 1, 0, 0, 0, 0, 0, 0}, false},
        {"day 0", {2024, 1, 0, 0, 0, 0, 0, 0, 0}, false},
        {"day of week 7", {2024, 1, 1, 7, 0, 0, 0, 0, 0}, false},
        {"hour 24", {2024, 1, 1, 0, 24, 0, 0, 0, 0}, false},
        {"minute 60", {2024, 1, 1, 0, 0, 60, 0, 0, 0}, false},
        {"millisecond 1000", {2024, 1, 1, 0, 0, 0, 0, 1000, 0}, false},
        {"microsecond 1000", {2024, 1, 1, 0, 0, 0, 0, 0, 1000}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DateTimeValidate(&c.t) == &c.t, c.valid);
    }
    EXPECT_EQ(DateTimeValidate(nullptr), nullptr);
}

TEST_F(TimeZone, DateTimeToLocal) {
    SetZone("CST-8");
    // The day of week goes in as 0 and comes out as 3, so the conversion works it out anew from
    // the local date.
    DateTime t{2024, 12, 31, 0, 20, 0, 0, 250, 7};
    ASSERT_EQ(DateTimeToLocal(&t), Status::Ok);
    EXPECT_EQ(t.year, 2025);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.dayOfWeek, 3) << "2025-01-01 is a Wednesday";
    EXPECT_EQ(t.hour, 4);
    EXPECT_EQ(t.millisecond, 250);
    EXPECT_EQ(t.microsecond, 7) << "kept";

    // DateTimeValidate accepts second 60, but the conversion refuses it with BadData.
    // DecodeAsnTime differs: it keeps the UTC digits and reports Ok. A date that does not exist,
    // such as 30 February below, is InvalidArgument instead.
    DateTime leap{2016, 12, 31, 0, 23, 59, 60, 0, 0};
    DateTime before = leap;
    EXPECT_EQ(DateTimeToLocal(&leap), kBad);
    EXPECT_EQ(std::memcmp(&leap, &before, sizeof leap), 0) << "unchanged";
    DateTime late{9999, 12, 31, 0, 20, 0, 0, 0, 0};
    EXPECT_EQ(DateTimeToLocal(&late), kBad);
    DateTime bad{2024, 2, 30, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(DateTimeToLocal(&bad), Status::InvalidArgument);
    EXPECT_EQ(DateTimeToLocal(nullptr), Status::InvalidArgument);
}

TEST(PlatformTime, KnownFileTimes) {
    using platform::SystemTime;
    // A file time counts 100 ns ticks from 1 January 1601. The Unix epoch lies 134774 days later:
    // 134774 * 86400 * 10000000 = 116444736000000000. The 2038 row is 2^31 seconds after that.
    // SystemTime puts the day of week before the day, unlike DateTime: in {1970, 1, 4, 1, ...} the
    // 4 is Thursday.
    struct Case {
        SystemTime t;
        int64_t fileTime;
    } cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
        {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000},
        {{2000, 1, 6, 1, 0, 0, 0, 0}, 125911584000000000},
        {{2038, 1, 2, 19, 3, 14, 8, 0}, 137919572480000000},
        {{2049, 12, 5, 31, 23, 59, 59, 999}, 141690815999990000},
        {{30827, 12, 5, 31, 23, 59, 59, 999}, 9223149887999990000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t.year);
        // Starts at -1 because the first row expects 0, which an unwritten result could otherwise
        // match.
        int64_t ft = -1;
        ASSERT_TRUE(platform::SystemTimeToFileTime(c.t, &ft));
        EXPECT_EQ(ft, c.fileTime);
        SystemTime back{};
        ASSERT_TRUE(platform::FileTimeToSystemTime(ft, &back));
        EXPECT_EQ(std::memcmp(&back, &c.t, sizeof back), 0);
    }
    int64_t ft = 0;
    for (SystemTime bad :
         {SystemTime{1600, 12, 0, 31, 0, 0, 0, 0}, SystemTime{30828, 1, 1, 0, 0, 0, 0, 0},
          SystemTime{2024, 2, 0, 30, 0, 0, 0, 0}, SystemTime{2024, 1, 0, 1, 0, 0, 60, 0},
          SystemTime{2024, 1, 0, 1, 24, 0, 0, 0}, SystemTime{2024, 1, 0, 1, 0, 0, 0, 1000}})
        EXPECT_FALSE(platform::SystemTimeToFileTime(bad, &ft)) << bad.year << "-" << bad.month;
    SystemTime out{};
    EXPECT_FALSE(platform::FileTimeToSystemTime(-1, &out));
    EXPECT_FALSE(platform::FileTimeToSystemTime(INT64_MAX, &out));
}

TEST(PlatformTime, RandomRoundTrips) {
    std::mt19937_64 rng(99);
    for (int i = 0; i < 20000; ++i) {
        // SystemTime ends at milliseconds, which are 10000 ticks, so the value is rounded down to
        // a multiple of that: 123456789 becomes 123450000. Otherwise the round trip would lose the
        // remainder.
        int64_t ft =
            static_cast<int64_t>(rng() % 2650467744000000000ull) / 10000 * 10000;  // to 9999
        platform::SystemTime t{};
        ASSERT_TRUE(platform::FileTimeToSystemTime(ft, &t));
        int64_t back = -1;
        ASSERT_TRUE(platform::SystemTimeToFileTime(t, &back));
        ASSERT_EQ(back, ft);
    }
}

TEST_F(TimeZone, LocalFileTimeAndNow) {
    SetZone("CST-8");
    int64_t local = 0;
    ASSERT_TRUE(platform::FileTimeToLocalFileTime(116444736000000000, &local));
    EXPECT_EQ(local, 116444736000000000 + 8 * 3600 * platform::kFileTimeTicksPerSecond);
    SetZone("EST5EDT,M3.2.0,M11.1.0");
    ASSERT_TRUE(platform::FileTimeToLocalFileTime(116444736000000000, &local));
    EXPECT_EQ(local, 116444736000000000 - 5 * 3600 * platform::kFileTimeTicksPerSecond);
    int64_t now = platform::GetSystemTimeAsFileTime();
    int64_t expect = platform::FileTimeFromUnixSeconds(static_cast<int64_t>(std::time(nullptr)));
    // The clock is read twice and std::time drops the fraction of a second, so the two may differ
    // a little.
    EXPECT_LE(std::llabs(now - expect), 2 * platform::kFileTimeTicksPerSecond);
    // The division rounds down, not towards zero: one tick before the epoch is second -1, and tick
    // 9999999 still lies in second 0.
    EXPECT_EQ(platform::UnixSecondsFromFileTime(platform::kFileTimeUnixEpoch - 1), -1);
    EXPECT_EQ(platform::UnixSecondsFromFileTime(platform::kFileTimeUnixEpoch + 9999999), 0);
}

TEST_F(TimeZone, RandomTimesAgreeWithTheCLibrary) {
    // Random UTCTime and GeneralizedTime values, converted in zones with and
    // without summer time; the C library's own conversion is the reference.
    std::mt19937 rng(7);
    const char* zones[] = {"EST5EDT,M3.2.0,M11.1.0", "CST-8", "NZST-12NZDT,M9.5.0,M4.1.0/3", "UTC0",
                           "<-0330>3:30"};
    for (const char* zone : zones) {
        SetZone(zone);
        for (int i = 0; i < 2000; ++i) {
            bool generalized = rng() % 2;
            // GeneralizedTime years run from 1900 to 9899, which keeps local times clear of the
            // year 10000, where conversion is refused. UTCTime years run over the range two digits
            // can carry, 1950 to 2049.
            int year = generalized ? 1900 + static_cast<int>(rng() % 8000)
                                   : 1950 + static_cast<int>(rng() % 100);
            int month = 1 + static_cast<int>(rng() % 12);
            static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            int day = 1 + static_cast<int>(rng() % kDays[month - 1]);
            if (month == 2 && day == 29 && !((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
                day = 28;
            int hour = static_cast<int>(rng() % 24), minute = static_cast<int>(rng() % 60);
            int second = static_cast<int>(rng() % 60);
            char value[32];
            if (generalized)
                std::snprintf(value, sizeof value, "%04d%02d%02d%02d%02d%02dZ", year, month, day,
                              hour, minute, second);
            else
                std::snprintf(value, sizeof value, "%02d%02d%02d%02d%02d%02dZ", year % 100, month,
                              day, hour, minute, second);
            SCOPED_TRACE(std::string(zone) + " " + value);
            std::string text;
            ASSERT_EQ(Decode(generalized ? 0x18 : 0x17, value, 1, &text), Status::Ok);
            tm utc{};
            utc.tm_year = year - 1900;
            utc.tm_mon = month - 1;
            utc.tm_mday = day;
            utc.tm_hour = hour;
            utc.tm_min = minute;
            utc.tm_sec = second;
            char expect[32];
            // Near the lower end the two disagree: 19000101020000Z in EST5EDT is 18991231210000
            // for the C library, while the decoder keeps 19000101020000, so the expected text is
            // then made again without conversion.
            ASSERT_TRUE(RefTimeText(utc, true, expect));
            // A local time before 1900 cannot be taken: the UTC digits stay.
            if (std::strncmp(expect, "1899", 4) == 0) RefTimeText(utc, false, expect);
            ASSERT_EQ(text, expect);
        }
    }
}

}  // namespace
}  // namespace corvane::asn1::test
