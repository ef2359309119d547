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
        {"caf\xC3\xA9 \xFF", "\"caf\xC3\xA9 \xFF\""},  // other characters and non-UTF-8 bytes as they are
        // C1 controls (U+0080, U+009B, U+009F); U+00A0 is none.
        {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0", "\"\\u{80}\\u{9b}\\u{9f}\xC2\xA0\""},
        // Line and paragraph separators, embeddings and overrides, isolates; U+202F, U+2065 and
        // U+206A are none of them.
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},
        {"\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9", R"("\u{202a}\u{202e}\u{2066}\u{2069}")"},
        {"\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", "\"\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\""},
        // A raw C1 byte is no character: kept, as is a cut-off sequence.
        {"\x9B[31m \xE2\x80", "\"\x9B[31m \xE2\x80\""},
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
        {0x85, R"('\u{85}')"},   {0x2028, R"('\u{2028}')"}, {0x202E, R"('\u{202e}')"}, {0x2067, R"('\u{2067}')"},
        {0xA0, "'\xC2\xA0'"},
    };
    for (const auto& c : cases) EXPECT_EQ(qel::debug_quoted_char(c.c), c.expected) << static_cast<unsigned>(c.c);
}

}  // namespace
