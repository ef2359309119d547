// The reader's fast scans (byte runs, plain text runs, digit runs) against the exact outcomes,
// positions included, of reading the same texts the general way.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/result_matchers.hpp"

namespace {

namespace j = qel::json;
using ::qel::test::IsOkAnd;

template <class T>
std::string outcome(const qel::Result<T>& r) {
    return r.ok() ? "ok " + j::to_json(*r) : r.error().text;
}

struct Case {
    std::string text;
    std::string outcome;
};

// Faults inside a run of bytes, after it and at the end of the text; the long rows put them
// where bytes are read unchecked, the short ones near the end of the text.
TEST(JsonReaderScan, ByteLists) {
    const Case cases[] = {
        {"[1,2,256,3]", "invalid value: integer `256`, expected u8 at line 1 column 8"},
        {"[1,2,01]", "invalid number at line 1 column 7"},
        {"[1,2,1.5,3]", "invalid type: floating point `1.5`, expected u8 at line 1 column 8"},
        {"[1,2,1e2]", "invalid type: floating point `100.0`, expected u8 at line 1 column 8"},
        {"[1,2,-1]", "invalid value: integer `-1`, expected u8 at line 1 column 7"},
        {"[1,2,1000]", "invalid value: integer `1000`, expected u8 at line 1 column 9"},
        {"[1,2,\"a\"]", "invalid type: string \"a\", expected u8 at line 1 column 8"},
        {"[1,2 ,3 , 4]", "ok [1,2,3,4]"},
        {"[0,10,100,255,0]", "ok [0,10,100,255,0]"},
        {"[1,2,]", "trailing comma at line 1 column 6"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1,2,3", "EOF while parsing a list at line 1 column 6"},
        {"[25", "EOF while parsing a list at line 1 column 3"},
        {"[1,2,3]x", "trailing characters at line 1 column 8"},
        {"[7]", "ok [7]"},
        {"[255]", "ok [255]"},
        {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,015,1]", "invalid number at line 1 column 39"},
        {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,0255]", "invalid number at line 1 column 39"},
        {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,2555]", "invalid value: integer `2555`, expected u8 at line 1 column 41"},
        {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,25 ,5]", "ok [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,25,5]"},
        {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,25]]", "trailing characters at line 1 column 41"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(j::from_json<std::vector<std::uint8_t>>(c.text)), c.outcome) << c.text;
}

// Lists longer than one run: every byte kept in order, and a fault past the first run is still
// placed after the value that did not fit.
TEST(JsonReaderScan, LongByteLists) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 600; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
    std::string text = j::to_json(bytes);
    auto back = j::from_json<std::vector<std::uint8_t>>(text);
    ASSERT_THAT(back, IsOkAnd(bytes));

    std::string bad = "[";
    for (int i = 0; i < 400; ++i) bad += std::to_string(i % 256) + ",";
    std::size_t end = bad.size() + 3;
    bad += "256,1]";
    EXPECT_EQ(j::from_json<std::vector<std::uint8_t>>(bad).error().text,
              "invalid value: integer `256`, expected u8 at line 1 column " + std::to_string(end));
}

TEST(JsonReaderScan, Texts) {
    const Case cases[] = {
        {"\"abcdefghijklmnopqrstu", "EOF while parsing a string at line 1 column 22"},
        {"\"abcdefghijklmnopqrstuvwxyz\\u00e9def\"", "ok \"abcdefghijklmnopqrstuvwxyz\xC3\xA9" "def\""},
        {"\"abcdefghijklmnopqrstuvwxyz\\qdef\"", "invalid escape at line 1 column 29"},
        {"\"abcdefghijklmnopqrstuvwxyz\tdef\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 28"},
        {"\"abcdefghijklmnopqrstuvwxyz0123456789\\\"\"", "ok \"abcdefghijklmnopqrstuvwxyz0123456789\\\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(j::from_json<std::string>(c.text)), c.outcome) << c.text;
}

// Passing over values (syntax only) finds the same faults at the same places.
TEST(JsonReaderScan, SyntaxOnlyPass) {
    const Case cases[] = {
        {R"({"a\"b":1,"c":"x\q"})", "invalid escape at line 1 column 18"},
        {R"({"abcdefghijklmnopqrstuvwxyz":[1,2,{"k":"abcdefghijklmnopqrstuvwxyz0123456789"}],"x":"y)",
         "EOF while parsing a string at line 1 column 87"},
        {R"({"abcdefghijklmnopqrstuvwxyz\u0041":[1,123456789012345678901234,-0.5e-3]})", "ok"},
    };
    for (const auto& c : cases) {
        auto r = j::check_json(c.text);
        EXPECT_EQ(r.ok() ? std::string("ok") : r.error().text, c.outcome) << c.text;
    }
}

// The integer classes at the 64-bit edges: twenty digits may still fit.
TEST(JsonReaderScan, IntegerEdges) {
    auto v = j::capture_json(
        "[18446744073709551615,18446744073709551616,99999999999999999999,-9223372036854775808,"
        "-9223372036854775809,12345678901234567890123]");
    ASSERT_OK(v);
    EXPECT_EQ(j::captured_to_json(*v),
              "[18446744073709551615,1.8446744073709552e19,1e20,-9223372036854775808,-9.223372036854776e18,"
              "1.2345678901234568e22]");
}

}  // namespace
