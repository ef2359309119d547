// The debug form of texts and characters that records show.
#include "lib/debug_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DebugQuoted, Texts) {
    const struct {
        std::string_view text;
        const char* expected;
    } cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"it's", R"("it's")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string_view("\0\x01\x1f\x7f", 4), R"("\u{0}\u{1}\u{1f}\u{7f}")"},
        {"caf\xC3\xA9 \xFF", "\"caf\xC3\xA9 \xFF\""},  // bytes above ASCII are kept as they are
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(qel::debug_quoted(c.text), c.expected);
}

TEST(DebugQuotedChar, Characters) {
    const struct {
        char32_t c;
        const char* expected;
    } cases[] = {
        {U'a', "'a'"},       {U'\'', R"('\'')"},  {U'"', R"('"')"},       {U'\\', R"('\\')"},
        {U'\0', R"('\0')"},  {U'\n', R"('\n')"},  {U'\x1b', R"('\u{1b}')"}, {0x7F, R"('\u{7f}')"},
        {0xE9, "'\xC3\xA9'"}, {0x1F600, "'\xF0\x9F\x98\x80'"},
    };
    for (const auto& c : cases) EXPECT_EQ(qel::debug_quoted_char(c.c), c.expected) << static_cast<unsigned>(c.c);
}

}  // namespace
