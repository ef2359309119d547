// The UTF-8 encoder of one code point, checked against the library's own validator.
#include "lib/utf8_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Append, LengthBoundaries) {
    using namespace std::string_literals;
    const struct {
        char32_t cp;
        std::string bytes;
    } cases[] = {
        {0x00, "\0"s},           {0x7F, "\x7F"},           {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},      {0x800, "\xE0\xA0\x80"},  {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        qel::utf8::append(out, c.cp);
        EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<unsigned>(c.cp);
    }
}

TEST(Utf8Append, EveryScalarValueGivesOneWellFormedCharacter) {
    std::string out;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        out.clear();
        qel::utf8::append(out, cp);
        ASSERT_TRUE(qel::utf8::is_valid(out)) << std::hex << static_cast<unsigned>(cp);
        ASSERT_EQ(qel::utf8::char_count(out), 1u) << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(Utf8Decode, CodePointOrInvalidPrefix) {
    const struct {
        std::string_view bytes;
        int length;
        char32_t cp;
    } cases[] = {
        {"a", 1, U'a'},          {"\xC2\x85", 2, 0x85},          {"\xE2\x80\xA8", 3, 0x2028},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF}, {"\xFF", -1, 0},        {"\xE2\x80", -2, 0},
        {"\xED\xA0\x80", -1, 0},  // a surrogate
        {"\xC0\xAF", -1, 0},      // an overlong form
    };
    for (const auto& c : cases) {
        char32_t cp = 0;
        EXPECT_EQ(qel::utf8::decode(c.bytes, 0, cp), c.length) << ::testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(cp, c.cp);
    }
}

}  // namespace
