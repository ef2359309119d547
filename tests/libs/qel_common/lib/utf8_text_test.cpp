// The UTF-8 encoder of one code point, checked against the library's own validator, and the
// two decoders' outputs (lossy text, first-error description) on the ill-formed inputs.
#include "lib/utf8_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/paths.hpp"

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

// Each row: the input, its lossy text (R stands for one U+FFFD) and the description of its
// first ill-formed sequence. The lossy text replaces each maximal invalid prefix by one U+FFFD,
// so a truncated sequence costs one replacement and a byte that can never start or continue
// one costs one each; the description counts the bytes of that prefix, or calls it incomplete
// when the input ends inside a sequence that had started well.
TEST(Utf8Decoders, IllFormedInputs) {
    using namespace std::string_literals;
    const std::string R = "\xEF\xBF\xBD";
    const auto invalid = [](int bytes, int index) {
        return std::optional<std::string>("invalid utf-8 sequence of " + std::to_string(bytes) +
                                          " bytes from index " + std::to_string(index));
    };
    const auto incomplete = [](int index) {
        return std::optional<std::string>("incomplete utf-8 byte sequence from index " + std::to_string(index));
    };
    const struct {
        std::string bytes;
        std::string lossy;
        std::optional<std::string> error;
    } cases[] = {
        {"", "", std::nullopt},
        {"a\0b"s, "a\0b"s, std::nullopt},
        {"\xEF\xBF\xBD", R, std::nullopt},                                  // U+FFFD itself
        {"\xED\x9F\xBF", "\xED\x9F\xBF", std::nullopt},                     // U+D7FF, below the surrogates
        {"\xEE\x80\x80", "\xEE\x80\x80", std::nullopt},                     // U+E000, above them
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", std::nullopt},            // U+10FFFF
        {"\x80", R, invalid(1, 0)},                                         // a lone continuation byte
        {"a\xBF\xBF", "a" + R + R, invalid(1, 1)},
        {"\xC1\xBF", R + R, invalid(1, 0)},                                 // overlong, two bytes
        {"\xE0\x9F\xBF", R + R + R, invalid(1, 0)},                         // overlong, three bytes
        {"\xF0\x8F\xBF\xBF", R + R + R + R, invalid(1, 0)},                 // overlong, four bytes
        {"\xED\xBF\xBF", R + R + R, invalid(1, 0)},                         // a low surrogate
        {"\xF4\x90\x80\x80", R + R + R + R, invalid(1, 0)},                 // above U+10FFFF
        {"\xF5\x80\x80\x80", R + R + R + R, invalid(1, 0)},
        {"\xFE\xFF", R + R, invalid(1, 0)},
        {"\xF0\x80", R + R, invalid(1, 0)},                                 // cut short and ill-formed
        {"\xC2", R, incomplete(0)},
        {"\xFF", R, invalid(1, 0)},                                         // last, but no lead byte
        {"x\xE2\x82", "x" + R, incomplete(1)},
        {"\xE0\xA0", R, incomplete(0)},
        {"\xF0\x90", R, incomplete(0)},
        {"\xF0\x9F\x98", R, incomplete(0)},
        {"\xC3\xA9\xC3", "\xC3\xA9" + R, incomplete(2)},
        {"\xF0\x9F\x98x", R + "x", invalid(3, 0)},
        {"\xF0\x9F\xE2\x82\xAC", R + "\xE2\x82\xAC", invalid(2, 0)},    // cut short by the next character
        {"\xE2\x82\xAC\x80\xE2", "\xE2\x82\xAC" + R + R, invalid(1, 3)},
    };
    for (const auto& c : cases) {
        const std::string shown = ::testing::PrintToString(c.bytes);
        EXPECT_EQ(qel::utf8::to_lossy(c.bytes), c.lossy) << shown;
        EXPECT_EQ(qel::config::utf8_error(c.bytes), c.error) << shown;
        EXPECT_EQ(qel::utf8::is_valid(c.bytes), !c.error.has_value()) << shown;
    }
}

}  // namespace
