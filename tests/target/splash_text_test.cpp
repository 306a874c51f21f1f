// The line of text the splash shows from the bytes an application wrote: untrusted bytes,
// read up to a bound, made into one printable line.
#include "splash/feedback.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring text_of(const std::string& bytes) {
    wchar_t text[splash::splash_text_units];
    const unsigned long units =
        splash::splash_text_of(bytes.data(), static_cast<unsigned long>(bytes.size()), text);
    EXPECT_EQ(text[units], L'\0');
    return std::wstring(text, units);
}

TEST(SplashText, BytesBecomeOnePrintableLine) {
    const struct {
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"", L""},
        {"Loading textures", L"Loading textures"},
        {"Caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", L"Caf\u00E9 \u4E2D \U0001F600"},
        // Only the first line; a line break first leaves nothing.
        {"first\r\nsecond", L"first"},
        {"first\nsecond", L"first"},
        {"\nsecond", L""},
        // NULs, tabs and other control characters, C1 ones included, become spaces.
        {std::string("a\0b\tc\x1B"
                     "d\x7F"
                     "e\xC2\x85"
                     "f",
                     12),
         L"a b c d e f"},
        // Invalid sequences become U+FFFD: a stray continuation byte, a lead byte without its
        // continuation, an overlong form, and a sequence cut at the end.
        {"a\x80"
         "b",
         L"a\uFFFDb"},
        {"a\xC3"
         "b",
         L"a\uFFFDb"},
        {"a\xC0\xAF"
         "b",
         L"a\uFFFD\uFFFDb"},
        {"ab\xE4\xB8", L"ab\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(text_of(c.bytes), c.text);
    }
    // An encoded surrogate is no character: how many U+FFFD it gives is the system's choice
    // (Wine gives two), but no surrogate unit comes through.
    const std::wstring surrogate = text_of("a\xED\xA0\x80"
                                           "b");
    EXPECT_EQ(surrogate.front(), L'a');
    EXPECT_EQ(surrogate.back(), L'b');
    EXPECT_GT(surrogate.size(), 2u);
    for (size_t i = 1; i + 1 < surrogate.size(); ++i)
        EXPECT_EQ(surrogate[i], L'\uFFFD');
}

TEST(SplashText, AWholeReadOfTheLongestTextFits) {
    // Every byte its own unit: the most units a read can give.
    EXPECT_EQ(text_of(std::string(splash::splash_text_bytes, 'x')),
              std::wstring(splash::splash_text_bytes, L'x'));
    // Four-byte sequences give two units for four bytes.
    std::string emoji;
    for (unsigned long i = 0; i < splash::splash_text_bytes / 4; ++i)
        emoji += "\xF0\x9F\x98\x80";
    EXPECT_EQ(text_of(emoji).size(), splash::splash_text_bytes / 2);
}

} // namespace
