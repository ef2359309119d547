// The codec engine over the sample declarations: both reading roads, writing, error texts.
#include <gtest/gtest.h>

#include <string>

#include "sample_types.hpp"
#include "support/result_matchers.hpp"

namespace {

using namespace sample;
namespace j = qel::json;
using ::qel::test::IsOkAnd;

// "ok <json>": read, then written back as <json>; anything else: the exact error text
// without its position.
template <class T>
std::string outcome(qel::Result<T> r) {
    if (r.ok()) return "ok " + j::to_json(*r);
    std::string t = r.error().text;
    auto at = t.rfind(" at line ");
    return at == std::string::npos ? t : t.substr(0, at);
}

TEST(JsonEngine, WritesEachFormCompactly) {
    EXPECT_EQ(j::to_json(Msg{Login{7, "a\"b", true}}), R"({"t":"Login","c":{"id":7,"name":"a\"b","authorized":true}})");
    // A variant without payload has no `c` member at all, while an optional payload that is not
    // set writes `"c":null`. The next two lines show the difference.
    EXPECT_EQ(j::to_json(Msg{Close{}}), R"({"t":"Close"})");
    EXPECT_EQ(j::to_json(Msg{NatType{}}), R"({"t":"NatType","c":null})");
    EXPECT_EQ(j::to_json(Msg{NatType{-5}}), R"({"t":"NatType","c":-5})");
    EXPECT_EQ(j::to_json(Msg{SwitchSidesUuid{{"a", "b", std::nullopt}}}), R"({"t":"SwitchSidesUuid","c":["a","b",null]})");
    // Key carries its variant name outside: a bare text for a unit variant, an object with one
    // member for a variant with a value. Mouse, two lines further on, uses the t and c members
    // like the message around it, so the two styles nest.
    EXPECT_EQ(j::to_json(Msg{KeyDown{Key{j::ValueVariant<"Layout", char32_t>{U'é'}}}}), "{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xC3\xA9\"}}");
    EXPECT_EQ(j::to_json(Msg{KeyDown{Key{j::UnitVariant<"Shift">{}}}}), R"({"t":"KeyDown","c":"Shift"})");
    EXPECT_EQ(j::to_json(Msg{MouseMsg{Mouse{j::UnitVariant<"Refresh">{}}}}), R"({"t":"Mouse","c":{"t":"Refresh"}})");
    EXPECT_EQ(j::to_json(Msg{MouseMsg{Mouse{j::ValueVariant<"Down", Button>{Button::Right}}}}), R"({"t":"Mouse","c":{"t":"Down","c":"Right"}})");
    EXPECT_EQ(j::to_json(Msg{RawMessage{{}}}), R"({"t":"RawMessage","c":[]})");
    // The two unset members behave differently: an empty id is left out, while strict_part is
    // written as null. Once id is set it comes first, and `{"id":"x"` is nine characters long,
    // hence the substr.
    Settings s;
    s.nat_type = 3;
    EXPECT_EQ(j::to_json(Msg{Sync{s}}), R"({"t":"SyncConfig","c":{"nat_type":3,"confirmed":false,"options":{},"strict_part":null}})");
    s.id = "x";
    EXPECT_EQ(j::to_json(s).substr(0, 9), R"({"id":"x")");
}

TEST(JsonEngine, EscapesTextsAndKeepsOtherCharacters) {
    EXPECT_EQ(j::to_json(std::string("q\"b\\n\n\x01\x7f/\b\f\r\t\xC3\xA9")),
              "\"q\\\"b\\\\n\\n\\u0001\x7f/\\b\\f\\r\\t\xC3\xA9\"");
    auto back = j::from_json<std::string>(j::to_json(std::string("q\"b\\n\n\x01\xC3\xA9")));
    ASSERT_THAT(back, IsOkAnd("q\"b\\n\n\x01\xC3\xA9"));
}

// A long text with escapes at every alignment, against a plain byte-by-byte escaper; it also
// makes the writer's buffer grow many times.
TEST(JsonEngine, EscapesLongTextsLikeAPlainEscaper) {
    std::string text;
    // The pattern repeats after 41 characters, an odd number, so the escapes move against a
    // power-of-two block from one repeat to the next. The two-byte letter put in after every 97th
    // step shifts them again.
    for (int i = 0; i < 20000; ++i) {
        int k = i % 41;
        text += k == 3 ? '"' : k == 11 ? '\\' : k == 17 ? '\x1f' : k == 29 ? '\n' : static_cast<char>('a' + i % 26);
        if (i % 97 == 0) text += "\xC3\xA9";
    }
    std::string expected = "\"";
    for (unsigned char c : text) {
        // Knows just the escapes that the text above contains. Another control character added to
        // the pattern needs its own branch here, or the expected text would hold the raw byte.
        if (c == '"') expected += "\\\"";
        else if (c == '\\') expected += "\\\\";
        else if (c == '\n') expected += "\\n";
        else if (c == 0x1f) expected += "\\u001f";
        else expected += static_cast<char>(c);
    }
    expected += '"';
    EXPECT_EQ(j::to_json(text), expected);
    auto back = j::from_json<std::string>(expected);
    ASSERT_THAT(back, IsOkAnd(text));
}

TEST(JsonEngine, WritesFloatsInTheShortestForm) {
    struct Case {
        float value;
        const char* text;
    };
    // The digits are the fewest that read back to the same float, so 0.1f is `0.1` and not a
    // longer decimal. Whole numbers keep `.0` to stay recognisable as floats, very large and very
    // small values change to an exponent, and the sign of -0.0 is kept. JSON has no infinity or
    // NaN, so both become null.
    const Case cases[] = {{3.0f, "3.0"}, {0.25f, "0.25"}, {0.000001f, "0.000001"}, {1234567.5f, "1234567.5"},
                          {1e13f, "1e13"}, {1.5e-7f, "1.5e-7"}, {3.4028235e38f, "3.4028235e38"},
                          {0.0f, "0.0"}, {-0.0f, "-0.0"}, {-2.5f, "-2.5"}, {0.1f, "0.1"}, {1e20f, "1e20"},
                          {std::numeric_limits<float>::infinity(), "null"}, {std::numeric_limits<float>::quiet_NaN(), "null"}};
    for (const auto& c : cases) EXPECT_EQ(j::to_json(c.value), c.text) << c.text;
    // 1e39 lies above the largest float, about 3.4e38. It is not refused but becomes infinity,
    // which is then written as null. The way back is closed: the last line shows that null does
    // not read as a float.
    EXPECT_EQ(outcome(j::from_json<float>("1e39")), "ok null");
    EXPECT_EQ(outcome(j::from_json<float>("-1e39")), "ok null");
    EXPECT_EQ(outcome(j::from_json<float>("100")), "ok 100.0");
    EXPECT_EQ(outcome(j::from_json<float>("null")), "invalid type: unit value, expected f32");
}

// Whole messages: the top-level forms, tag forms, member orders and syntax.
TEST(JsonEngine, MessageForms) {
    struct Case {
        // A whole document, not just a payload, so rows may also be empty, cut short or followed
        // by further text. White space after the end is accepted, other text is `trailing
        // characters`.
        const char* text;
        // Because outcome() writes a successful value again, an ok row also fixes the normal form:
        // `["Close",null]`, `{"c":null,"t":"Close"}` and `{"t":{"Close":null}}` all come out as
        // `{"t":"Close"}`.
        const char* outcome;
    };
    // A missing `c` is accepted where the payload can be absent: Close has none, and NatType and
    // SyncConfig read it as null, while Theme reports the missing member. Unknown members are
    // skipped, but a second `t` or `c` is an error in whatever order they come. In
    // `{"c":[1,],"t":"nothing"}` the comma is reported and not the unknown variant, because the
    // content is read before the tag is known.
    const Case cases[] = {
        {R"({"t":"Close"})", R"(ok {"t":"Close"})"},
        {R"({"t":"Close","c":null})", R"(ok {"t":"Close"})"},
        {R"({"c":null,"t":"Close"})", R"(ok {"t":"Close"})"},
        {R"(["Close",null])", R"(ok {"t":"Close"})"},
        {R"({"t":{"Close":null}})", R"(ok {"t":"Close"})"},
        {R"({"t":{"Close":{}}})", "invalid type: map, expected unit"},
        {R"([{"Close":null},null])", "invalid type: map, expected variant identifier"},
        {R"({"t":"Close","c":{}})", "invalid type: map, expected unit variant Data::Close"},
        {R"({"c":{},"t":"Close"})", "invalid type: map, expected unit variant Data::Close"},
        {R"(["Close"])", "invalid length 1, expected adjacently tagged enum Data"},
        {R"([])", "invalid length 0, expected adjacently tagged enum Data"},
        {R"(["Theme","a","b"])", "trailing characters"},
        {R"(["Theme","a",])", "trailing comma"},
        {R"(["Theme",])", "trailing comma"},
        {R"(["Theme"x)", "expected `,` or `]`"},
        {R"([5,null])", "invalid type: integer `5`, expected variant identifier"},
        {R"({"t":5})", "expected value"},
        {R"({"t":"SyncConfig"})", R"(ok {"t":"SyncConfig","c":null})"},
        {R"({"t":"NatType"})", R"(ok {"t":"NatType","c":null})"},
        {R"({"c":null,"t":"NatType"})", R"(ok {"t":"NatType","c":null})"},
        {R"({"t":"Theme"})", "missing field `c`"},
        {R"({"c":"dark"})", "missing field `t`"},
        {R"({})", "missing field `t`"},
        {R"({"x":1})", "missing field `t`"},
        {R"({"x":1,"t":"Theme","y":[1,[2,{"a":[]}]],"c":"dark","z":{}})", R"(ok {"t":"Theme","c":"dark"})"},
        {R"({"t":"Theme","t":"Theme","c":"a"})", "duplicate field `t`"},
        {R"({"t":"Theme","c":"a","c":"b"})", "duplicate field `c`"},
        {R"({"c":"a","c":"b","t":"Theme"})", "duplicate field `c`"},
        {R"({"c":"a","t":"Theme","t":"Theme"})", "duplicate field `t`"},
        {R"({"c":"a","t":"Theme","c":"b"})", "duplicate field `c`"},
        {R"({"t":"theme","c":"a"})",
         "unknown variant `theme`, expected one of `Login`, `ChatMessage`, `Close`, `Theme`, `NatType`, "
         "`SwitchSidesUuid`, `KeyDown`, `Mouse`, `RawMessage`, `RemoveTrustedDevices`, `Whiteboard`, `SyncConfig`"},
        {R"({"c":[1,],"t":"nothing"})", "trailing comma"},
        {"{\"t\":\"Close\"}\n \t\r", R"(ok {"t":"Close"})"},
        {R"({"t":"Close"}x)", "trailing characters"},
        {"", "EOF while parsing a value"},
        {"  ", "EOF while parsing a value"},
        {"\"Close\"", "invalid type: string \"Close\", expected adjacently tagged enum Data"},
        {"null", "invalid type: unit value, expected adjacently tagged enum Data"},
        {"x", "expected value"},
        {"[", "EOF while parsing a list"},
        {"[\"Close\"", "EOF while parsing a list"},
        {"[\"Close\",", "EOF while parsing a value"},
        {"{", "EOF while parsing an object"},
        {"{\"t\"", "EOF while parsing an object"},
        {"{\"t\" 1", "expected `:`"},
        {"{1:2}", "key must be a string"},
        {R"({"t":"Close",})", "trailing comma"},
        {R"({"t":"Close" "c":null})", "expected `,` or `}`"},
        {R"({"t":"Close","c":nul})", "expected ident"},
        {R"({"t":"Theme","c":"a\qb"})", "invalid escape"},
        {"{\"t\":\"Theme\",\"c\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
        {R"({"t":"Theme","c":"\ud800"})", "unexpected end of hex escape"},
        {R"({"t":"Theme","c":"\ud800\u0041"})", "lone leading surrogate in hex escape"},
        {R"({"t":"Theme","c":"\ud83d\ude00\u00e9\/"})", "ok {\"t\":\"Theme\",\"c\":\"\xF0\x9F\x98\x80\xC3\xA9/\"}"},
        {R"({"t":"Theme","c":"abc)", "EOF while parsing a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(j::from_json<Msg>(c.text)), c.outcome) << c.text;
}

// One payload, given as the content of a message read tag first and content first; the two
// outcomes are given apart where the roads differ ("=" means the same as tag first).
TEST(JsonEngine, PayloadsOnBothRoads) {
    struct Case {
        // The tag, put into the message as it stands. It names the variant and so decides which
        // declaration the content is read with.
        const char* variant;
        // Raw JSON, pasted in without a check, so that rows can hold broken numbers, control
        // characters or wrong brackets.
        const char* content;
        // With the tag known, the payload is decoded straight from the text, and an error stops
        // the reading at that place.
        const char* tag_first;
        // With the content first, its type is not yet known, so it is captured as a general value
        // and decoded from that once the tag is there. The decoder then sees a complete value,
        // with its kind and its length.
        const char* content_first;
    };
    // Numbers are sorted by how they are written. `1.0`, `1e3` and `-0` count as floating point
    // and do not fit an integer, nor does 18446744073709551616, which is 2^64 and too large for 64
    // bits. An integer that is merely out of range, such as 2147483648 for i32 or 256 for u8,
    // gives `invalid value` instead of `invalid type`.
    const Case cases[] = {
        // integers and number classes
        {"NatType", "2147483647", R"(ok {"t":"NatType","c":2147483647})", "="},
        {"NatType", "-2147483648", R"(ok {"t":"NatType","c":-2147483648})", "="},
        {"NatType", "2147483648", "invalid value: integer `2147483648`, expected i32", "="},
        {"NatType", "1.0", "invalid type: floating point `1.0`, expected i32", "="},
        {"NatType", "1e3", "invalid type: floating point `1000.0`, expected i32", "="},
        {"NatType", "-0", "invalid type: floating point `-0.0`, expected i32", "="},
        {"NatType", "18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected i32", "="},
        {"NatType", "01", "invalid number", "="},
        {"NatType", "1.", "invalid number", "="},
        {"NatType", "-", "invalid number", "="},
        {"NatType", "\"5\"", "invalid type: string \"5\", expected i32", "="},
        {"NatType", "true", "invalid type: boolean `true`, expected i32", "="},
        // texts
        {"Theme", "1", "invalid type: integer `1`, expected a string", "="},
        {"Theme", "[]", "invalid type: sequence, expected a string", "="},
        // byte lists and byte buffers
        {"RawMessage", "[0,255]", R"(ok {"t":"RawMessage","c":[0,255]})", "="},
        {"RawMessage", "[256]", "invalid value: integer `256`, expected u8", "="},
        {"RawMessage", "[-1]", "invalid value: integer `-1`, expected u8", "="},
        {"RawMessage", "[1.5]", "invalid type: floating point `1.5`, expected u8", "="},
        {"RawMessage", "\"ab\"", "invalid type: string \"ab\", expected a sequence", "="},
        {"RawMessage", "[01]", "invalid number", "="},
        {"RawMessage", "[1e2]", "invalid type: floating point `100.0`, expected u8", "="},
        {"RawMessage", "[ 7 , 0 ,255 ]", R"(ok {"t":"RawMessage","c":[7,0,255]})", "="},
        {"Theme", "\"abcdefghijklm\\u0041nopqrstuvwxyz0123456789\"", R"(ok {"t":"Theme","c":"abcdefghijklmAnopqrstuvwxyz0123456789"})", "="},
        {"Theme", "\"abcdefghijklm\x01nopqrstuvwxyz\"", "control character (\\u0000-\\u001F) found while parsing a string", "="},
        {"Theme", "\"abcdefghijklmnopqrstuvwxyz\xC3\xA9\x7f\"", "ok {\"t\":\"Theme\",\"c\":\"abcdefghijklmnopqrstuvwxyz\xC3\xA9\x7f\"}", "="},
        {"RemoveTrustedDevices", R"(["ab",[1,2]])", R"(ok {"t":"RemoveTrustedDevices","c":[[97,98],[1,2]]})", "="},
        // tuples
        {"SwitchSidesUuid", R"(["a","b",null])", R"(ok {"t":"SwitchSidesUuid","c":["a","b",null]})", "="},
        {"SwitchSidesUuid", R"(["a","b",true])", R"(ok {"t":"SwitchSidesUuid","c":["a","b",true]})", "="},
        {"SwitchSidesUuid", R"(["a","b"])", "invalid length 2, expected tuple variant Data::SwitchSidesUuid with 3 elements", "="},
        {"SwitchSidesUuid", R"(["a","b",true,1])", "trailing characters", "invalid length 4, expected 3 elements in sequence"},
        {"SwitchSidesUuid", R"({})", "invalid type: map, expected tuple variant Data::SwitchSidesUuid", "="},
        // struct variants
        {"Login", R"({"authorized":true,"x":[{}],"name":"n","id":1})", R"(ok {"t":"Login","c":{"id":1,"name":"n","authorized":true}})", "="},
        {"Login", R"({"id":1,"authorized":true})", "missing field `name`", "="},
        {"Login", R"({"id":1,"id":2})", "duplicate field `id`", "="},
        {"Login", R"({"id":1,"id":"bad"})", "duplicate field `id`", "="},
        {"Login", R"([1,"n",true])", "invalid type: sequence, expected struct variant Data::Login", "="},
        {"Login", R"("x")", "invalid type: string \"x\", expected struct variant Data::Login", "="},
        {"ChatMessage", R"({"text":"hi"})", R"(ok {"t":"ChatMessage","c":{"text":"hi"}})", "="},
        // plain record with an exact array form
        {"Whiteboard", R"(["w",[1,2.5,3,-4,"t"]])", R"(ok {"t":"Whiteboard","c":["w",{"x":1.0,"y":2.5,"argb":3,"btns":-4,"text":"t"}]})", "="},
        {"Whiteboard", R"(["w",[1,2,3,4]])", "invalid length 4, expected struct Cursor with 5 elements", "="},
        {"Whiteboard", R"(["w",[1,2,3,4,"t",6]])", "trailing characters", "invalid length 6, expected 5 elements in sequence"},
        {"Whiteboard", R"(["w",{"x":1,"text":"t"}])", "missing field `y`", "="},
        {"Whiteboard", R"(["w",{"x":1,"x":2}])", "duplicate field `x`", "="},
        {"Whiteboard", R"(["w",{"x":null}])", "invalid type: unit value, expected f32", "="},
        {"Whiteboard", R"(["w",{"argb":-1}])", "invalid value: integer `-1`, expected u32", "="},
        {"Whiteboard", R"(["w",1])", "invalid type: integer `1`, expected struct Cursor", "="},
        {"Whiteboard", R"(["w"])", "invalid length 1, expected a tuple of size 2", "="},
        {"Whiteboard", R"(["w",[1,2,3,4,"t"],3])", "trailing characters", "invalid length 3, expected 2 elements in sequence"},
        // externally tagged
        {"KeyDown", R"("Alt")", R"(ok {"t":"KeyDown","c":"Alt"})", "="},
        {"KeyDown", R"({"Alt":null})", R"(ok {"t":"KeyDown","c":"Alt"})", "="},
        {"KeyDown", R"({"Alt":{}})", "invalid type: map, expected unit", R"(ok {"t":"KeyDown","c":"Alt"})"},
        {"KeyDown", R"({"Raw":65535})", R"(ok {"t":"KeyDown","c":{"Raw":65535}})", "="},
        {"KeyDown", R"({"Raw":65536})", "invalid value: integer `65536`, expected u16", "="},
        {"KeyDown", R"({"Raw":1.5})", "invalid type: floating point `1.5`, expected u16", "="},
        {"KeyDown", R"("Raw")", "invalid type: unit variant, expected newtype variant", "="},
        {"KeyDown", R"({"Layout":"\""})", R"(ok {"t":"KeyDown","c":{"Layout":"\""}})", "="},
        {"KeyDown", "{\"Layout\":\"\xF0\x9F\x98\x80\"}", "ok {\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xF0\x9F\x98\x80\"}}", "="},
        {"KeyDown", R"({"Layout":"ab"})", "invalid value: string \"ab\", expected a character", "="},
        {"KeyDown", R"({"Layout":""})", "invalid value: string \"\", expected a character", "="},
        {"KeyDown", R"("alt")", "unknown variant `alt`, expected one of `Alt`, `Shift`, `Layout`, `Raw`", "="},
        {"KeyDown", R"({})", "expected value", "invalid value: map, expected map with a single key"},
        {"KeyDown", R"({"Alt":null,"Shift":null})", "expected value", "invalid value: map, expected map with a single key"},
        {"KeyDown", R"(5)", "expected value", "invalid type: integer `5`, expected string or map"},
        {"KeyDown", R"([])", "expected value", "invalid type: sequence, expected string or map"},
        // nested adjacently tagged
        {"Mouse", R"({"t":"Refresh"})", R"(ok {"t":"Mouse","c":{"t":"Refresh"}})", "="},
        {"Mouse", R"({"t":{"Refresh":{}}})", "invalid type: map, expected unit", R"(ok {"t":"Mouse","c":{"t":"Refresh"}})"},
        {"Mouse", R"({"t":"MoveTo"})", "missing field `c`", "="},
        {"Mouse", R"({"c":[1,2],"t":"MoveTo"})", R"(ok {"t":"Mouse","c":{"t":"MoveTo","c":[1,2]}})", "="},
        {"Mouse", R"(["MoveTo",[-2147483648,2147483647]])", R"(ok {"t":"Mouse","c":{"t":"MoveTo","c":[-2147483648,2147483647]}})", "="},
        {"Mouse", R"(["MoveTo",[1]])", "invalid length 1, expected tuple variant Mouse::MoveTo with 2 elements", "="},
        {"Mouse", R"(["MoveTo",[1,2,3]])", "trailing characters", "invalid length 3, expected 2 elements in sequence"},
        {"Mouse", R"([0,[1,2]])", "invalid type: integer `0`, expected variant identifier", R"(ok {"t":"Mouse","c":{"t":"MoveTo","c":[1,2]}})"},
        {"Mouse", R"([3,[1,2]])", "invalid type: integer `3`, expected variant identifier", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"Mouse", R"(["Refresh"])", "invalid length 1, expected adjacently tagged enum Mouse", "="},
        {"Mouse", R"(["Refresh",null,1])", "trailing characters", "invalid length 3, expected 2 elements in sequence"},
        {"Mouse", R"("Refresh")", "invalid type: string \"Refresh\", expected adjacently tagged enum Mouse", "="},
        {"Mouse", R"({"t":"Down","c":"Middle"})", R"(ok {"t":"Mouse","c":{"t":"Down","c":"Middle"}})", "="},
        {"Mouse", R"({"t":"Down","c":"middle"})", "unknown variant `middle`, expected one of `Left`, `Middle`, `Right`", "="},
        {"Mouse", R"({"t":"Up"})", "unknown variant `Up`, expected one of `MoveTo`, `Down`, `Refresh`", "="},
        {"Mouse", R"({"t":[]})", "expected value", "invalid type: sequence, expected string or map"},
        {"Mouse", R"({"t":{}})", "expected value", "invalid value: map, expected map with a single key"},
        // lenient records
        {"SyncConfig", R"({"nat_type":"5","confirmed":1,"id":null,"zz":[1]})", R"(ok {"t":"SyncConfig","c":{"nat_type":0,"confirmed":false,"options":{},"strict_part":null}})", "="},
        {"SyncConfig", R"({"nat_type":2147483648})", R"(ok {"t":"SyncConfig","c":{"nat_type":0,"confirmed":false,"options":{},"strict_part":null}})", "="},
        {"SyncConfig", R"({"nat_type":-2147483648})", R"(ok {"t":"SyncConfig","c":{"nat_type":-2147483648,"confirmed":false,"options":{},"strict_part":null}})", "="},
        {"SyncConfig", R"({"id":{},"nat_type":4})", "expected `,` or `}`", R"(ok {"t":"SyncConfig","c":{"nat_type":4,"confirmed":false,"options":{},"strict_part":null}})"},
        {"SyncConfig", R"({"options":[],"nat_type":4})", "expected `,` or `}`", R"(ok {"t":"SyncConfig","c":{"nat_type":4,"confirmed":false,"options":{},"strict_part":null}})"},
        {"SyncConfig", R"({"options":{"a":"1","a":"2"}})", R"(ok {"t":"SyncConfig","c":{"nat_type":0,"confirmed":false,"options":{"a":"2"},"strict_part":null}})", "="},
        {"SyncConfig", R"({"options":{"a":1},"nat_type":4})", R"(ok {"t":"SyncConfig","c":{"nat_type":4,"confirmed":false,"options":{},"strict_part":null}})", "="},
        {"SyncConfig", R"({"options":{},"options":{}})", "duplicate field `options`", "="},
        {"SyncConfig", R"({"id":5,"id":"x"})", "duplicate field `id`", "="},
        {"SyncConfig", R"({"strict_part":5})", "invalid type: integer `5`, expected struct ChatMessage", "="},
        {"SyncConfig", R"({"strict_part":{"text":"a"}})", R"(ok {"t":"SyncConfig","c":{"nat_type":0,"confirmed":false,"options":{},"strict_part":{"text":"a"}}})", "="},
        {"SyncConfig", R"(["i",7])", R"(ok {"t":"SyncConfig","c":{"id":"i","nat_type":7,"confirmed":false,"options":{},"strict_part":null}})", "="},
        {"SyncConfig", R"([])", R"(ok {"t":"SyncConfig","c":{"nat_type":0,"confirmed":false,"options":{},"strict_part":null}})", "="},
        {"SyncConfig", R"(["",0,false,{},null,6])", "trailing characters", "invalid length 6, expected 5 elements in sequence"},
        {"SyncConfig", R"(null)", R"(ok {"t":"SyncConfig","c":null})", "="},
        // the content is parsed whole before the tag on the content-first road
        {"Theme", R"([1,2,})", "invalid type: sequence, expected a string", "expected value"},
    };
    // Extra elements show how the roads differ. For `["a","b",true,1]` the direct road takes three
    // elements and reports `trailing characters` at the fourth, while the captured list already
    // knows its length and reports 4 against 3. Too few elements give the same text on both. The
    // captured road also accepts more: an empty object for a unit, and an index in place of a
    // variant name, so `[0,[1,2]]` is MoveTo there and an error on the direct road.
    for (const auto& c : cases) {
        // Builds, for example, `{"t":"NatType","c":01}`. The closing brace follows the content
        // directly, so a payload cut short can run into it.
        std::string tag_first = std::string(R"({"t":")") + c.variant + R"(","c":)" + c.content + "}";
        // The same payload with the members swapped. The whole content has to be sound JSON before
        // the tag is even reached, so a syntax error in it wins over a wrong type.
        std::string content_first = std::string(R"({"c":)") + c.content + R"(,"t":")" + c.variant + "\"}";
        // In the SyncConfig rows a member of the wrong type or range falls back to its default, as
        // nat_type `"5"` gives 0, but strict_part reports its error. A repeated member is refused
        // even there; a repeated key inside options is not, and the last value stays. The array
        // form of SyncConfig may be short, `["i",7]` leaves the rest at defaults, whereas the
        // Cursor inside Whiteboard needs exactly five elements.
        EXPECT_EQ(outcome(j::from_json<Msg>(tag_first)), c.tag_first) << tag_first;
        // The comparison goes through std::string, because comparing the two char pointers would
        // compare addresses and not the text.
        std::string second = std::string(c.content_first) == "=" ? c.tag_first : c.content_first;
        // A lenient SyncConfig member is not equally lenient on both roads:
        // `{"id":{},"nat_type":4}` fails on the direct road with "expected `,` or `}`", but falls
        // back to the default here, where the wrong value has already been captured whole.
        // `{"options":{"a":1},"nat_type":4}` passes on both.
        EXPECT_EQ(outcome(j::from_json<Msg>(content_first)), second) << content_first;
    }
}

// Lines and columns count from 1. In `  "c":nul}` the letters n, u and l stand at columns 7 to 9,
// so the brace found in place of the second l is column 10. In the second text `1.5` fills columns
// 20 to 22, and the error names its last character. In the third text the number ends at column 8,
// but 22 is reported, the end of `"NatType"`, since the number is decoded only then.
TEST(JsonEngine, ErrorsCarryThePosition) {
    // A syntax error points at the offending character.
    EXPECT_EQ(j::from_json<Msg>("{\"t\":\"Close\",\n  \"c\":nul}").error().text, "expected ident at line 2 column 10");
    // A data error points after the value that did not fit.
    EXPECT_EQ(j::from_json<Msg>(R"({"t":"NatType","c":1.5})").error().text,
              "invalid type: floating point `1.5`, expected i32 at line 1 column 22");
    // On the content-first road a decoding error carries the place reached after the tag.
    EXPECT_EQ(j::from_json<Msg>(R"({"c":1.5,"t":"NatType" })").error().text,
              "invalid type: floating point `1.5`, expected i32 at line 1 column 22");
    // Nothing has been read from an empty text, so the column is 0 and not 1.
    EXPECT_EQ(j::from_json<Msg>("").error().text, "EOF while parsing a value at line 1 column 0");
}

// nested(2) gives `[[1]]`. The depth must not be negative, because the cast to size_t would turn
// it into a huge length.
std::string nested(int depth, std::string_view inner = "1") {
    std::string s(static_cast<std::size_t>(depth), '[');
    s += inner;
    s.append(static_cast<std::size_t>(depth), ']');
    return s;
}

TEST(JsonEngine, NestingBudget) {
    // The message object is one level; 126 more arrays make 127.
    EXPECT_TRUE(j::from_json<Msg>(R"({"c":)" + nested(126) + R"(,"t":"Theme"})").error().text.starts_with("invalid type: sequence"));
    // The message object and 127 arrays make 128 levels, one too many. With 126 the capture still
    // succeeds, and the error is merely that Theme wants a text and not a sequence, which proves
    // that the depth was accepted.
    EXPECT_TRUE(j::from_json<Msg>(R"({"c":)" + nested(127) + R"(,"t":"Theme"})").error().text.starts_with("recursion limit exceeded"));
    EXPECT_OK(j::capture_json(nested(127)));
    // Without a message object around them the arrays have the whole budget: 127 pass and 128
    // fail.
    EXPECT_TRUE(j::capture_json(nested(128)).error().text.starts_with("recursion limit exceeded"));
    // Skipped members are unbudgeted and skipping is iterative.
    EXPECT_EQ(outcome(j::from_json<Msg>(R"({"x":)" + nested(100000) + R"(,"t":"Close"})")), R"(ok {"t":"Close"})");
    std::string deep_objects;
    // The same with objects, since skipping has to follow both kinds of brackets. A thousand
    // levels is far over the 127 that a captured value may have.
    for (int i = 0; i < 1000; ++i) deep_objects += "{\"a\":";
    deep_objects += "1";
    deep_objects.append(1000, '}');
    EXPECT_EQ(outcome(j::from_json<Msg>(R"({"x":)" + deep_objects + R"(,"t":"Close"})")), R"(ok {"t":"Close"})");
    // Checking alone has no budget either. At a million levels a function calling itself once per
    // bracket would be likely to run out of stack.
    EXPECT_OK(j::check_json(nested(1000000)));
}

TEST(JsonEngine, CapturedValueKeepsKindsOrderAndDuplicates) {
    auto v = j::capture_json(R"({"b":1,"a":-1,"b":1.0,"n":null,"s":"x","l":[true,18446744073709551616]})");
    ASSERT_OK(v);
    const auto& m = v->members();
    // Both members named b are counted. A captured object is a list of members in the order of the
    // text, and it is left to the later decoding to refuse duplicates; the error for a repeated
    // record member depends on this.
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0].key, "b");
    // The kind follows the spelling and the sign: 1 is Unsigned, -1 is Signed, 1.0 is Float.
    // 18446744073709551616 is one more than the largest unsigned 64-bit number and so becomes
    // Float as well.
    EXPECT_EQ(m[0].value.kind(), j::CapturedValue::Kind::Unsigned);
    EXPECT_EQ(m[1].value.kind(), j::CapturedValue::Kind::Signed);
    EXPECT_EQ(m[2].key, "b");
    EXPECT_EQ(m[2].value.kind(), j::CapturedValue::Kind::Float);
    EXPECT_EQ(m[3].value.kind(), j::CapturedValue::Kind::Unit);
    EXPECT_EQ(m[5].value.items()[1].kind(), j::CapturedValue::Kind::Float);
    // Writing keeps the order, the duplicate and the `.0`. The large number comes back in the
    // shortest form of a double, with an exponent, so its original digits are not kept.
    EXPECT_EQ(j::captured_to_json(*v), R"({"b":1,"a":-1,"b":1.0,"n":null,"s":"x","l":[true,1.8446744073709552e19]})");
}

TEST(JsonEngine, PlainEnumAndRecordAtTopLevel) {
    // A plain enum takes the object form with null too, but is written back as the bare name.
    EXPECT_EQ(outcome(j::from_json<Button>(R"({"Left":null})")), R"(ok "Left")");
    EXPECT_EQ(outcome(j::from_json<Button>(R"("Up")")), "unknown variant `Up`, expected one of `Left`, `Middle`, `Right`");
    // Decodes from a value built in code, with no JSON text behind it, which is the second half of
    // the content-first road on its own.
    EXPECT_EQ(outcome(j::from_captured<Button>(j::CapturedValue::text("Right"))), R"(ok "Right")");
    // The members of Settings may be missing and then take their defaults, so one member is enough
    // for a complete record. The empty id is again left out on writing.
    EXPECT_EQ(outcome(j::from_json<Settings>(R"({"confirmed":true})")), R"(ok {"nat_type":0,"confirmed":true,"options":{},"strict_part":null})");
}

}  // namespace
