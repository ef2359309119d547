// The TOML writer's fixed style, and that everything it writes reads back to the same values.
#include "config/toml_writer.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "support/result_matchers.hpp"

namespace {

using qel::config::TomlArray;
using qel::config::TomlTable;
using qel::config::TomlValue;
using qel::config::write_toml;
using ::qel::test::IsError;
using ::qel::test::IsOkAnd;

// Plain values and tables are added in mixed order. A line such as `n = -5` after `[table]` would
// belong to that table, so tables have to wait until the plain values are out; within each group
// the order of adding stays.
TEST(TomlWriter, PlainValuesFirstThenTablesAndMultiLineArrays) {
    TomlTable inner;
    inner.add("b", true);
    TomlTable root;
    root.add("name", "abc");
    root.add("table", inner);
    root.add("n", std::int64_t{-5});
    root.add("one", TomlArray{std::int64_t{1}});
    root.add("none", TomlArray{});
    root.add("pair", TomlArray{TomlArray{std::int64_t{1}, std::int64_t{2}}, TomlArray{}});
    root.add("empty table", TomlTable{});
    auto text = write_toml(root);
    ASSERT_OK(text);
    // An array with at most one element stays on one line; two or more take a line each with a
    // trailing comma. An inner array's text is not indented further, so its `1,` has four spaces
    // and its closing bracket none.
    EXPECT_EQ(*text,
              "name = 'abc'\n"
              "n = -5\n"
              "one = [1]\n"
              "none = []\n"
              "pair = [\n"
              "    [\n"
              "    1,\n"
              "    2,\n"
              "],\n"
              "    [],\n"
              "]\n"
              "\n"
              "[table]\n"
              "b = true\n"
              "\n"
              "['empty table']\n");
}

TEST(TomlWriter, StringsAreLiteralWhereAllowedElseEscaped) {
    struct Case {
        std::string value;
        std::string written;
    };
    // Single quotes know no escapes, so a single quote or a control character other than tab
    // forces the double-quoted form, where double quotes and backslashes need escapes too. The
    // length 5 keeps the bytes after the NUL, which a plain char pointer would cut off.
    const Case cases[] = {
        {"plain", "'plain'"},
        {"", "''"},
        {"tab\there", "'tab\there'"},
        {"it's", "\"it's\""},
        {"line\nbreak", "\"line\\nbreak\""},
        {"quote\" back\\ '", "\"quote\\\" back\\\\ '\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"del\x7f", "\"del\\u007F\""},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qel::config::toml_string(c.value), c.written) << c.value;
        TomlTable root;
        root.add("k", c.value);
        root.add(c.value.empty() ? "x" : c.value, std::int64_t{1});  // the same text as a key
        auto text = write_toml(root);
        ASSERT_OK(text);
        auto parsed = toml::parse(*text);
        EXPECT_EQ(parsed["k"].value<std::string>(), c.value) << *text;
        EXPECT_EQ(parsed[c.value.empty() ? "x" : c.value].value<std::int64_t>(), 1) << *text;
    }
}

TEST(TomlWriter, KeysAreBareOnlyWhereAllowed) {
    // An unquoted `a.b` would mean key b inside table a, so a dot needs quotes although underscore
    // and dash do not.
    EXPECT_EQ(qel::config::toml_key("key_confirmed"), "key_confirmed");
    EXPECT_EQ(qel::config::toml_key("allow-websocket"), "allow-websocket");
    EXPECT_EQ(qel::config::toml_key("a.b"), "'a.b'");
    EXPECT_EQ(qel::config::toml_key(""), "''");
    EXPECT_EQ(qel::config::toml_key("h\xc3\xa9"), "'h\xc3\xa9'");
}

// 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte character whose second byte is missing.
// The second case hides it in a key of an inner table, so checking top-level values alone would
// not do.
TEST(TomlWriter, InvalidUtf8CannotBeWritten) {
    TomlTable root;
    root.add("k", std::string("\xff"));
    EXPECT_THAT(write_toml(root), IsError());
    TomlTable keyed;
    TomlTable sub;
    sub.add(std::string("\xc3"), "v");
    keyed.add("t", sub);
    EXPECT_THAT(write_toml(keyed), IsError());
}

TEST(TomlWriter, NestedTablesReadBack) {
    TomlTable deep;
    deep.add("x", std::int64_t{7});
    TomlTable mid;
    mid.add("v", "w");
    mid.add("deep key", deep);
    TomlTable root;
    root.add("mid", mid);
    auto text = write_toml(root);
    ASSERT_OK(text);
    auto parsed = toml::parse(*text);
    EXPECT_EQ(parsed["mid"]["v"].value<std::string>(), "w");
    EXPECT_EQ(parsed["mid"]["deep key"]["x"].value<std::int64_t>(), 7);
}

}  // namespace

TEST(TomlWriter, MultilineTextsAreLiteralWhereAllowedElseEscapedAndReadBack) {
    struct Case {
        std::string value;
        std::string written;
    };
    // TOML drops a line break right after the opening quotes, so the writer puts one there; a
    // value that starts with a line break therefore shows two. One quote at the end is allowed and
    // gives four in a row, but three inside the text force the escaped form. There a carriage
    // return becomes `\r` while the line feed stays a real line break.
    const Case cases[] = {
        {"{\n  \"a\": 1\n}", "'''\n{\n  \"a\": 1\n}'''"},
        {"", "'''\n'''"},
        {"it's\ttab", "'''\nit's\ttab'''"},
        {"ends with '", "'''\nends with ''''"},
        {"three ''' quotes", "\"\"\"\nthree ''' quotes\"\"\""},
        {"cr\r\nlf \"q\" \\", "\"\"\"\ncr\\r\nlf \\\"q\\\" \\\\\"\"\""},
        {"tab\tand\x01", "\"\"\"\ntab\\tand\\u0001\"\"\""},
        {"\nleading line end", "'''\n\nleading line end'''"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qel::config::toml_multiline_string(c.value), c.written) << c.value;
        TomlTable root;
        root.add("k", qel::config::TomlMultilineText{c.value});
        auto text = write_toml(root);
        ASSERT_THAT(text, IsOkAnd("k = " + c.written + "\n"));
        auto parsed = toml::parse(*text);
        EXPECT_EQ(parsed["k"].value<std::string>(), c.value) << *text;
    }
    TomlTable bad;
    bad.add("k", qel::config::TomlMultilineText{"\xff"});
    EXPECT_THAT(write_toml(bad), IsError());
}
