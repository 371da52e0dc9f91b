#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/bstr.h"

namespace corvane::platform {
namespace {

struct Row {
    const char* name;
    std::string utf8;
    std::u16string utf16;
    bool valid;  // converts back to the same bytes
};

const Row kRows[] = {
    {"empty", "", u"", true},
    {"ascii", "AB12-xyz|", u"AB12-xyz|", true},
    {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
    {"two-byte", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9", true},
    {"three-byte", "\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587", true},
    {"four-byte as surrogates", "\xF0\x9F\x98\x80", u"\xD83D\xDE00", true},
    {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF", true},
    {"lone continuation", "a\x80z", u"a\xFFFDz", false},
    {"truncated three-byte at end", "a\xE4\xB8", u"a\xFFFD", false},
    {"truncated three-byte before ascii",
     "\xE4\xB8"
     "A",
     u"\xFFFD"
     "A",
     false},
    {"truncated four-byte at end", "\xF0\x9F\x98", u"\xFFFD", false},
    {"overlong two-byte", "\xC0\xAF", u"\xFFFD\xFFFD", false},
    {"overlong three-byte", "\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD", false},
    {"encoded surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD", false},
    {"never a lead byte",
     "\xF5\xFF"
     "b",
     u"\xFFFD\xFFFD"
     "b",
     false},
    {"lead then lead", "\xC3\xC3\xA9", u"\xFFFD\xE9", false},
};

// The input in a heap block of exactly its size, so a read past it is caught.
std::unique_ptr<char[]> Exact(const std::string& s) {
    auto block = std::make_unique<char[]>(s.size() ? s.size() : 1);
    std::memcpy(block.get(), s.data(), s.size());
    return block;
}

TEST(Bstr, ConvertsUtf8) {
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        auto in = Exact(r.utf8);
        BSTR b = AllocBstrFromUtf8(std::string_view(in.get(), r.utf8.size()));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(BstrLength(b), r.utf16.size());
        uint32_t prefix;
        std::memcpy(&prefix, reinterpret_cast<uint8_t*>(b) - 4, 4);
        EXPECT_EQ(prefix, 2 * r.utf16.size());
        EXPECT_EQ(std::u16string(BstrView(b)), r.utf16);
        EXPECT_EQ(b[r.utf16.size()], 0);
        const std::string back = Utf16ToUtf8(BstrView(b));
        if (r.valid) {
            EXPECT_EQ(back, r.utf8);
        } else {
            EXPECT_NE(back.find("\xEF\xBF\xBD"), std::string::npos);
        }
        FreeBstr(b);
    }
}

// Every prefix of mixed text: the complete characters come through, a cut
// character is one U+FFFD, nothing is read past the prefix.
TEST(Bstr, EveryPrefixOfMixedText) {
    const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";
    const std::u16string full = u"a\u00E9\u4E2D\xD83D\xDE00z";
    const size_t ends[] = {1, 3, 6, 10, 11};  // byte ends of each character
    const size_t units[] = {1, 2, 3, 5, 6};
    for (size_t n = 0; n <= text.size(); ++n) {
        SCOPED_TRACE(n);
        auto in = Exact(text.substr(0, n));
        const std::u16string got = Utf8ToUtf16(std::string_view(in.get(), n));
        size_t whole = 0, wholeUnits = 0;
        for (size_t i = 0; i < 5; ++i)
            if (ends[i] <= n) whole = ends[i], wholeUnits = units[i];
        std::u16string want = full.substr(0, wholeUnits);
        if (whole < n) want += u'\xFFFD';
        EXPECT_EQ(got, want);
    }
}

TEST(Bstr, NullIsEmpty) {
    EXPECT_EQ(BstrLength(nullptr), 0u);
    EXPECT_TRUE(BstrView(nullptr).empty());
    FreeBstr(nullptr);
}

TEST(Bstr, UnpairedSurrogateToUtf8) {
    EXPECT_EQ(Utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(Utf16ToUtf8(u"x\xDC00"), "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace corvane::platform
