// Outside text made safe for a log line: well-formed UTF-8 stays, everything else is
// escaped octet by octet.
#include "logging/printable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "logging/loggable.hpp"
#include "support/utf8.hpp"

namespace {

using namespace std::string_view_literals;

struct Case {
    std::string_view text;
    std::string_view logged;
};

TEST(Printable, EscapesWhatIsNotPrintableUtf8) {
    const Case cases[] = {
        // Left as they are.
        {""sv, ""sv},
        {"21.5"sv, "21.5"sv},
        {"Привет, мир! Ёжик"sv, "Привет, мир! Ёжик"sv},
        {"€ 𝄞 \xf4\x8f\xbf\xbf"sv, "€ 𝄞 \xf4\x8f\xbf\xbf"sv},  // up to U+10FFFF
        {"C:\\temp \\x41"sv, "C:\\temp \\x41"sv},              // backslashes are not escaped
        {"\xc2\xa0nbsp"sv, "\xc2\xa0nbsp"sv},                  // U+00A0, just past C1
        // Control characters: C0, DEL and C1.
        {"a\nb"sv, "a\\x0Ab"sv},
        {"line\r\n[main] [info] forged"sv, "line\\x0D\\x0A[main] [info] forged"sv},
        {"\t"sv, "\\x09"sv},
        {"\0"sv, "\\x00"sv},
        {"ab\0cd"sv, "ab\\x00cd"sv},
        {"\x1b[31mred"sv, "\\x1B[31mred"sv},
        {"\x7f"sv, "\\x7F"sv},
        {"\xc2\x80"sv, "\\xC2\\x80"sv},
        {"\xc2\x9b"
         "31m"sv,
         "\\xC2\\x9B31m"sv},  // the C1 CSI
        {"\xc2\x9f"sv, "\\xC2\\x9F"sv},
        // Octets that are not well-formed UTF-8, each escaped on its own.
        {"\xff"sv, "\\xFF"sv},
        {"caf\xe9"sv, "caf\\xE9"sv},
        {"\xc3\x28"sv, "\\xC3("sv},
        {"\xe2\x82"sv, "\\xE2\\x82"sv},
        {"\xe2\x82\xac\xe2\x82"sv, "€\\xE2\\x82"sv},
        {"\x80"
         "abc"sv,
         "\\x80abc"sv},
        {"\xc0\xaf"sv, "\\xC0\\xAF"sv},
        {"\xe0\x80\xaf"sv, "\\xE0\\x80\\xAF"sv},
        {"\xed\xa0\x80"sv, "\\xED\\xA0\\x80"sv},
        {"\xf4\x90\x80\x80"sv, "\\xF4\\x90\\x80\\x80"sv},
        {"\xf8\x88\x80\x80\x80"sv, "\\xF8\\x88\\x80\\x80\\x80"sv},
        {"\xd0\x9f\xd1"sv, "П\\xD1"sv},  // cut inside a character
    };
    for (const Case& c : cases) {
        const std::string logged = logging::printable(c.text);
        EXPECT_EQ(logged, c.logged) << testing::PrintToString(c.text);
        EXPECT_TRUE(support::valid_utf8(logged)) << logged;
        for (const char ch : logged) {
            const auto octet = static_cast<unsigned char>(ch);
            EXPECT_FALSE(octet < 0x20 || octet == 0x7f) << logged;
        }
    }
}

// Every single octet and every pair: the result is always valid UTF-8 without a control
// character, and text that needs no escape comes back unchanged.
TEST(Printable, AnyOctetsGiveAPrintableLine) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const char raw[2] = {static_cast<char>(a), static_cast<char>(b)};
            const std::string_view text(raw, 2);
            const std::string logged = logging::printable(text);
            ASSERT_TRUE(support::valid_utf8(logged)) << a << " " << b;
            ASSERT_EQ(logged.find_first_of("\n\r\x1b"sv), std::string::npos) << a << " " << b;
            if (a >= 0x20 && a < 0x7f && b >= 0x20 && b < 0x7f) {
                ASSERT_EQ(logged, text);
            }
        }
    }
}

}  // namespace

namespace {

// The log's own form of outside text: controls by name, ill-formed octets escaped, whole
// characters kept together when the text is cut.
TEST(Loggable, ControlsAndIllFormedOctetsAreEscapedAndCutsKeepWholeCharacters) {
    const struct {
        std::string_view text;
        std::size_t limit;
        std::string_view logged;
    } cases[] = {
        {"21.5", 64, "21.5"},
        {"a\nb\rc\td", 64, "a\\nb\\rc\\td"},
        {"a\x01z\x7f", 64, "a\\x01z\\x7F"},
        {"Привет", 64, "Привет"},
        {"ab\xff"
         "cd",
         64, "ab\\xFFcd"},
        {"\xc3\x28", 64, "\\xC3("},
        {"\xed\xa0\x80", 64, "\\xED\\xA0\\x80"},
        {"a\0b"sv, 64, "a\\x00b"},
        {"ПриветМир", 7, "При... (всего 18 байт)"},
        {"abcdef", 3, "abc... (всего 6 байт)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_EQ(logging::loggable(c.text, c.limit), c.logged);
        EXPECT_EQ(logging::loggable_as_is(c.text, c.limit), c.text == c.logged);
    }
}

}  // namespace
