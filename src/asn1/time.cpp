#include "asn1/time.h"

#include <cstring>

#include "asn1/buffer.h"
#include "platform/time.h"

namespace corvane::asn1 {
namespace {

bool LeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
    static constexpr unsigned char kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

uint16_t Digits(const char* p, int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) v = v * 10 + static_cast<unsigned>(p[i] - '0');
    return static_cast<uint16_t>(v);
}

void PutDigits(char* p, unsigned v, int n) {
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

}  // namespace

const DateTime* DateTimeValidate(const DateTime* r) {
    if (!r) return nullptr;
    if (r->year < 1900 || r->month < 1 || r->month > 12 || r->dayOfWeek > 6 || r->day < 1 ||
        r->day > DaysInMonth(r->year, r->month) || r->hour >= 24 || r->minute >= 60 ||
        r->second > 60 || r->millisecond >= 1000 || r->microsecond >= 1000)
        return nullptr;
    return r;
}

Status DateTimeToLocal(DateTime* r) {
    if (!DateTimeValidate(r)) return Status::InvalidArgument;
    platform::SystemTime st{r->year, r->month,  r->dayOfWeek, r->day,
                            r->hour, r->minute, r->second,    r->millisecond};
    int64_t utc = 0;
    int64_t local = 0;
    platform::SystemTime out{};
    if (!platform::SystemTimeToFileTime(st, &utc) ||
        !platform::FileTimeToLocalFileTime(utc, &local) ||
        !platform::FileTimeToSystemTime(local, &out))
        return Status::BadData;
    // Four digits of year are all a time text has room for.
    if (out.year > 9999) return Status::BadData;
    r->year = out.year;
    r->month = out.month;
    r->dayOfWeek = out.dayOfWeek;
    r->day = out.day;
    r->hour = out.hour;
    r->minute = out.minute;
    r->second = out.second;
    r->millisecond = out.milliseconds;
    return Status::Ok;
}

Status DecodeAsnTime(const DerNode* node, uint32_t toLocal, char* out, uint32_t* length) {
    if (!node || !length) return Status::InvalidArgument;
    if (!node->content || node->length == 0) return Status::BadData;
    const char* c = reinterpret_cast<const char*>(node->content);
    uint32_t n = node->length;
    char text[16];
    std::memset(text, '0', sizeof text);
    if (node->tag == kTagUtcTime) {
        // YYMMDDhhmmZ or YYMMDDhhmmssZ; the form without seconds gets 00.
        if ((n != 11 && n != 13) || c[n - 1] != 'Z') return Status::BadData;
        unsigned yy = 0;
        if (c[0] >= '0' && c[0] <= '9' && c[1] >= '0' && c[1] <= '9') yy = Digits(c, 2);
        std::memcpy(text, yy < 50 ? "20" : "19", 2);
        std::memcpy(text + 2, c, n - 1);
    } else if (node->tag == kTagGeneralizedTime) {
        if (n != 15 || c[14] != 'Z') return Status::BadData;
        std::memcpy(text, c, 14);
    } else {
        return Status::BadData;
    }
    for (int i = 0; i < 14; ++i)
        if (text[i] < '0' || text[i] > '9') return Status::BadData;
    text[14] = '\0';
    if (toLocal) {
        DateTime t{Digits(text, 4),
                   Digits(text + 4, 2),
                   Digits(text + 6, 2),
                   0,
                   Digits(text + 8, 2),
                   Digits(text + 10, 2),
                   Digits(text + 12, 2),
                   0,
                   0};
        // A time the system cannot convert (month 13, before 1900 ...) keeps
        // its UTC digits.
        if (DateTimeToLocal(&t) == Status::Ok) {
            PutDigits(text, t.year, 4);
            PutDigits(text + 4, t.month, 2);
            PutDigits(text + 6, t.day, 2);
            PutDigits(text + 8, t.hour, 2);
            PutDigits(text + 10, t.minute, 2);
            PutDigits(text + 12, t.second, 2);
        }
    }
    return CopyTextOut(text, 14, out, length);
}

}  // namespace corvane::asn1
