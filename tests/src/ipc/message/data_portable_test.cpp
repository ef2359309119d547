// Portable-service, privacy-state and whiteboard payloads on both roads, cursor floats included.
#include "ipc/message/data_portable.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "payload_roads.hpp"

namespace tarnwick::ipc {
namespace {

using test::RoadCase;

// The names in index order, as the error text lists them: counting from 0, `ConnCount` is 4, which
// is the index the row [4,7] relies on. There are 11 names, so 11 is the first index refused. A
// new variant changes this list and that bound.
constexpr const char* kPortableNames =
    "`Ping`, `Pong`, `AuthToken`, `AuthResult`, `ConnCount`, `Mouse`, `Pointer`, `Key`, `RequestStart`, "
    "`WillClose`, `CmShowElevation`";

// Three kinds of variant meet here. Ping, Pong, RequestStart and WillClose have no payload and are
// written without `c`. ConnCount has an optional one: a missing `c` reads as null, and null is
// written out. The others report a missing field when `c` is absent.
TEST(PortableJson, PortableServicePayloads) {
    // Kept in a named string because the row below stores only its c_str() pointer.
    const std::string unknown_ping = std::string("unknown variant `ping`, expected one of ") + kPortableNames;
    // Byte fields are arrays of numbers; a string such as "ab" is refused in Key and as the first
    // element of Mouse. An empty array is valid, so in the row with [] and -4 it is the -4 that
    // fails, against u32. Mouse needs exactly six elements: five give a length error on both
    // roads, while seven are trailing characters on the text road and length 7 on the captured
    // one. A boolean tag is refused on both roads, unlike an integer, which a captured value
    // accepts as an index.
    const RoadCase cases[] = {
        {R"({"t":"Ping"})", R"({"t":"Ping"})"},
        {R"({"t":"Ping","c":null})", R"({"t":"Ping"})"},
        {R"({"t":"Ping","c":{}})", "invalid type: map, expected unit variant DataPortableService::Ping"},
        {R"({"t":"Pong"})", R"({"t":"Pong"})"},
        {R"({"t":"RequestStart"})", R"({"t":"RequestStart"})"},
        {R"(["WillClose"])", "invalid length 1, expected adjacently tagged enum DataPortableService"},
        {R"(["WillClose",null])", R"({"t":"WillClose"})"},
        {R"({"t":"ConnCount"})", R"({"t":"ConnCount","c":null})"},
        {R"({"t":"ConnCount","c":null})", R"({"t":"ConnCount","c":null})"},
        {R"({"t":"ConnCount","c":7})", R"({"t":"ConnCount","c":7})"},
        {R"({"t":"ConnCount","c":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"t":"AuthToken"})", "missing field `c`"},
        {R"({"t":"AuthResult"})", "missing field `c`"},
        {R"({"t":"Mouse"})", "missing field `c`"},
        {R"({"t":"Pointer"})", "missing field `c`"},
        {R"({"t":"Key"})", "missing field `c`"},
        {R"({"t":"CmShowElevation"})", "missing field `c`"},
        {R"({"t":"AuthToken","c":"tok"})", R"({"t":"AuthToken","c":"tok"})"},
        {R"({"c":true,"t":"AuthResult"})", R"({"t":"AuthResult","c":true})"},
        {R"({"t":"CmShowElevation","c":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"t":"Key","c":[]})", R"({"t":"Key","c":[]})"},
        {R"({"t":"Key","c":"ab"})", "invalid type: string \"ab\", expected a sequence"},
        {R"({"t":"Mouse","c":[[1,2],-3,"x",4,true,false]})", R"({"t":"Mouse","c":[[1,2],-3,"x",4,true,false]})"},
        {R"({"t":"Mouse","c":[[1,2],-3,"x",4,true]})", "invalid length 5, expected a tuple of size 6"},
        {R"({"t":"Mouse","c":[[1,2],-3,"x",4,true,false,1]})", "trailing characters",
         "invalid length 7, expected 6 elements in sequence"},
        {R"({"t":"Mouse","c":["ab",-3,"x",4,true,false]})", "invalid type: string \"ab\", expected a sequence"},
        {R"({"t":"Mouse","c":[[],-3,"x",-4,true,false]})", "invalid value: integer `-4`, expected u32"},
        {R"({"t":"Mouse","c":{}})", "invalid type: map, expected a tuple of size 6"},
        {R"({"t":"Pointer","c":[[9],1]})", R"({"t":"Pointer","c":[[9],1]})"},
        {R"({"t":"Pointer","c":[[9]]})", "invalid length 1, expected a tuple of size 2"},
        {R"({"t":"Pointer","c":[[9],1,2]})", "trailing characters", "invalid length 3, expected 2 elements in sequence"},
        {R"({"t":"ping"})", unknown_ping.c_str()},
        {R"([4,7])", "invalid type: integer `4`, expected variant identifier", R"({"t":"ConnCount","c":7})"},
        {R"([11,null])", "invalid type: integer `11`, expected variant identifier",
         "invalid value: integer `11`, expected variant index 0 <= i < 11"},
        {R"([true,null])", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"t":{"Ping":{}}})", "invalid type: map, expected unit", R"({"t":"Ping"})"},
    };
    test::run_cases<DataPortableService>(cases);
}

// The payload is an array of three: an i32, a tagged state and a string. The state follows the
// same tag rules as a whole message although it sits inside an array, so both its object and its
// array form are tried in the middle position.
TEST(PortableJson, PrivacyModeStatePayload) {
    // The three states have no payload, so `c` may only be null; a 0 there is refused by an error
    // that names the state. By index they are 0 to 2 in the order of the error's list, so a
    // captured [2,null] is OffUnknown and [3,null] is out of range. A bare "OffByPeer" is not
    // enough: the state has to be an object or an array.
    const RoadCase cases[] = {
        {R"([1,{"t":"OffByPeer"},"x"])", R"([1,{"t":"OffByPeer"},"x"])"},
        {R"([1,{"c":null,"t":"OffByPeer"},"x"])", R"([1,{"t":"OffByPeer"},"x"])"},
        {R"([1,{"t":"OffUnknown","c":null},"x"])", R"([1,{"t":"OffUnknown"},"x"])"},
        {R"([1,{"t":"OffUnknown","c":0},"x"])", "invalid type: integer `0`, expected unit variant PrivacyModeState::OffUnknown"},
        {R"([1,["OffSucceeded",null],"x"])", R"([1,{"t":"OffSucceeded"},"x"])"},
        {R"([1,["OffSucceeded"],"x"])", "invalid length 1, expected adjacently tagged enum PrivacyModeState"},
        {R"([1,[2,null],"x"])", "invalid type: integer `2`, expected variant identifier", R"([1,{"t":"OffUnknown"},"x"])"},
        {R"([1,[3,null],"x"])", "invalid type: integer `3`, expected variant identifier",
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {R"([1,"OffByPeer","x"])", "invalid type: string \"OffByPeer\", expected adjacently tagged enum PrivacyModeState"},
        {R"([1,{"t":"offbypeer"},"x"])",
         "unknown variant `offbypeer`, expected one of `OffSucceeded`, `OffByPeer`, `OffUnknown`"},
        {R"([1,{"t":"OffByPeer"}])", "invalid length 2, expected a tuple of size 3"},
        {R"([1,{"t":"OffByPeer"},"x",4])", "trailing characters", "invalid length 4, expected 3 elements in sequence"},
        {R"([1.5,{"t":"OffByPeer"},"x"])", "invalid type: floating point `1.5`, expected i32"},
        {R"({"a":1})", "invalid type: map, expected a tuple of size 3"},
    };
    test::run_cases<PrivacyModeStatePayload>(cases);
}

// A pair of a string and an event. Cursor is a record that can be read from an object or from an
// array of its five values in the order x, y, argb, btns, text, but it is written as an object.
TEST(PortableJson, WhiteboardAndCursor) {
    // The writer's own form, used as input and as the result of the next two rows. The coordinate
    // is written -2.0 because floats keep a fraction; the rows that supply a plain -2 must end in
    // the same text.
    constexpr const char* kCursor = R"(["w",{"t":"Cursor","c":{"x":1.5,"y":-2.0,"argb":4294967295,"btns":-1,"text":"t"}}])";
    // argb is a u32 and btns an i32, so 4294967295 fits the first while 2147483648 is too large
    // for the second. Of several missing members the first in order is named: without y and text,
    // the error says y. A null coordinate is refused when read, although an infinity is written as
    // null, so such a cursor can be written but not read back. Integers are accepted as
    // coordinates and rounded: 18446744073709551615 becomes 1.8446744e19, and 1e-50 becomes 0.0.
    const RoadCase cases[] = {
        {kCursor, kCursor},
        {R"(["w",{"t":"Cursor","c":[1.5,-2,4294967295,-1,"t"]}])", kCursor},
        {R"(["w",{"c":{"text":"t","btns":-1,"argb":4294967295,"y":-2,"x":1.5,"z":[]},"t":"Cursor"}])", kCursor},
        {R"(["w",{"t":"Cursor","c":[1,2,3,4]}])", "invalid length 4, expected struct Cursor with 5 elements"},
        {R"(["w",{"t":"Cursor","c":[1,2,3,4,"t",6]}])", "trailing characters",
         "invalid length 6, expected 5 elements in sequence"},
        {R"(["w",{"t":"Cursor","c":"x"}])", "invalid type: string \"x\", expected struct Cursor"},
        {R"(["w",{"t":"Cursor","c":{"x":1,"x":2}}])", "duplicate field `x`"},
        {R"(["w",{"t":"Cursor","c":{"x":1,"argb":0,"btns":0}}])", "missing field `y`"},
        {R"(["w",{"t":"Cursor","c":{"x":null,"y":0,"argb":0,"btns":0,"text":""}}])",
         "invalid type: unit value, expected f32"},
        {R"(["w",{"t":"Cursor","c":{"x":"1","y":0,"argb":0,"btns":0,"text":""}}])",
         "invalid type: string \"1\", expected f32"},
        {R"(["w",{"t":"Cursor","c":[0,0,-1,0,""]}])", "invalid value: integer `-1`, expected u32"},
        {R"(["w",{"t":"Cursor","c":[0,0,4294967296,0,""]}])", "invalid value: integer `4294967296`, expected u32"},
        {R"(["w",{"t":"Cursor","c":[0,0,0,2147483648,""]}])", "invalid value: integer `2147483648`, expected i32"},
        {R"(["w",{"t":"Cursor"}])", "missing field `c`"},
        {R"(["w",{"t":"Clear"}])", R"(["w",{"t":"Clear"}])"},
        {R"(["w",{"t":"Exit","c":null}])", R"(["w",{"t":"Exit"}])"},
        {R"(["w",["Clear"]])", "invalid length 1, expected adjacently tagged enum CustomEvent"},
        {R"(["w",["Clear",null]])", R"(["w",{"t":"Clear"}])"},
        {R"(["w",[1,null]])", "invalid type: integer `1`, expected variant identifier", R"(["w",{"t":"Clear"}])"},
        {R"(["w",[3,null]])", "invalid type: integer `3`, expected variant identifier",
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {R"(["w",{"t":{"Exit":null}}])", R"(["w",{"t":"Exit"}])"},
        {R"(["w",{"t":{"Exit":{}}}])", "invalid type: map, expected unit", R"(["w",{"t":"Exit"}])"},
        {R"(["w",{"t":"clear"}])", "unknown variant `clear`, expected one of `Cursor`, `Clear`, `Exit`"},
        {R"(["w"])", "invalid length 1, expected a tuple of size 2"},
        {R"(["w",{"t":"Clear"},3])", "trailing characters", "invalid length 3, expected 2 elements in sequence"},
        {R"("w")", "invalid type: string \"w\", expected a tuple of size 2"},
        // Coordinates: any number, the nearest float; beyond the float range an infinity (written as null).
        {R"(["w",{"t":"Cursor","c":[100,-0.0,0,0,""]}])", R"(["w",{"t":"Cursor","c":{"x":100.0,"y":-0.0,"argb":0,"btns":0,"text":""}}])"},
        {R"(["w",{"t":"Cursor","c":[1e39,-1e39,0,0,""]}])", R"(["w",{"t":"Cursor","c":{"x":null,"y":null,"argb":0,"btns":0,"text":""}}])"},
        {R"(["w",{"t":"Cursor","c":[18446744073709551615,-9223372036854775808,0,0,""]}])",
         R"(["w",{"t":"Cursor","c":{"x":1.8446744e19,"y":-9.223372e18,"argb":0,"btns":0,"text":""}}])"},
        {R"(["w",{"t":"Cursor","c":[0.1,1e-50,0,0,""]}])", R"(["w",{"t":"Cursor","c":{"x":0.1,"y":0.0,"argb":0,"btns":0,"text":""}}])"},
    };
    test::run_cases<WhiteboardPayload>(cases);
}

// Checks the number text alone and in one direction. The last three rows are written as null,
// which the reader does not take for a float, so a round trip could not cover them.
TEST(PortableJson, CursorFloatsInShortestForm) {
    struct Case {
        float value;
        // Only the text of the number; the comparison below splices it into the full message after
        // "x":.
        const char* text;
    };
    // The digits are the fewest that still give the same float, so 0.1f is 0.1 and not its longer
    // exact value. Plain notation is used at 0.000001 and at 1e12, the exponent form at
    // 9.999999e-7 and at 1e13. Whole numbers keep ".0" in plain form but not in the exponent form.
    // Negative zero keeps its sign, and 1e-45f is the smallest positive float.
    const Case cases[] = {
        {3.0f, "3.0"},          {0.25f, "0.25"},        {0.000001f, "0.000001"}, {1234567.5f, "1234567.5"},
        {1e12f, "1000000000000.0"}, {1e13f, "1e13"},    {1.5e-7f, "1.5e-7"},     {3.4028235e38f, "3.4028235e38"},
        {1e-45f, "1e-45"},      {-2.5f, "-2.5"},        {0.0f, "0.0"},           {-0.0f, "-0.0"},
        {9.999999e-7f, "9.999999e-7"}, {0.1f, "0.1"},   {16777216.0f, "16777216.0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        // Only x varies. The other coordinate shows up as 0.0, while the integers argb and btns
        // show up as 0.
        WhiteboardPayload w{"", CustomEvent{custom_event::CursorEvent{Cursor{c.value, 0, 0, 0, ""}}}};
        // The whole message is compared, not just the number, and the expected text is added to
        // the failure output because it names the row.
        EXPECT_EQ(qel::json::to_json(w),
                  std::string(R"(["",{"t":"Cursor","c":{"x":)") + c.text + R"(,"y":0.0,"argb":0,"btns":0,"text":""}}])")
            << c.text;
    }
}

TEST(PortableJson, EveryVariantRoundTrips) {
    // ConnCount appears twice, empty and with the highest u64, since null and a number take
    // different ways through the reader. The byte fields cover an empty list and the end values 0
    // and 255, and the token holds a quote that has to be escaped.
    const DataPortableService services[] = {
        portable::Ping{},
        portable::Pong{},
        portable::AuthToken{"t\"ok"},
        portable::AuthResult{true},
        portable::ConnCount{std::nullopt},
        portable::ConnCount{18446744073709551615u},
        portable::Mouse{{Bytes{1, 2}, -1, "m", 4294967295u, true, false}},
        portable::Pointer{{Bytes{}, 2147483647}},
        portable::Key{Bytes{0, 255}},
        portable::RequestStart{},
        portable::WillClose{},
        portable::CmShowElevation{false},
    };
    for (const auto& v : services) test::expect_round_trip(v);
    // Each element is wrapped in PrivacyModeState because a braced list in a range-for needs one
    // common type.
    for (auto state : {PrivacyModeState{privacy_state::OffSucceeded{}}, PrivacyModeState{privacy_state::OffByPeer{}},
                       PrivacyModeState{privacy_state::OffUnknown{}}})
        test::expect_round_trip(PrivacyModeStatePayload{-7, state, "why"});
    // The coordinates have to be finite, as null would not be read back. These two are written in
    // exponent form, 1.5e-7 and 3.4028235e38, the latter being the largest float.
    test::expect_round_trip(WhiteboardPayload{"a", CustomEvent{custom_event::CursorEvent{Cursor{1.5e-7f, 3.4028235e38f, 1, -1, "c"}}}});
    test::expect_round_trip(WhiteboardPayload{"b", CustomEvent{custom_event::Clear{}}});
    test::expect_round_trip(WhiteboardPayload{"c", CustomEvent{custom_event::Exit{}}});
}

}  // namespace
}  // namespace tarnwick::ipc
