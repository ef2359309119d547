// Keyboard, mouse and control payloads with their injected keys and buttons, on both roads.
#include "ipc/message/data_input.hpp"

#include <gtest/gtest.h>

#include <string>

#include "payload_roads.hpp"

namespace tarnwick::ipc {
namespace {

using test::RoadCase;

// The name list that closes the unknown-variant error for a key, quoted in backticks and joined by
// a comma and a space. The rows compare the whole message, so a key that is added, renamed or
// moved has to change here too. The order is part of the text: F10, F11 and F12 come between F1
// and F2.
constexpr const char* kAllKeys =
    "`Alt`, `Backspace`, `CapsLock`, `Command`, `Control`, `Delete`, `DownArrow`, `End`, `Escape`, `F1`, `F10`, "
    "`F11`, `F12`, `F2`, `F3`, `F4`, `F5`, `F6`, `F7`, `F8`, `F9`, `Home`, `LeftArrow`, `Meta`, `Option`, "
    "`PageDown`, `PageUp`, `Return`, `RightArrow`, `Shift`, `Space`, `Super`, `Tab`, `UpArrow`, `Windows`, "
    "`Numpad0`, `Numpad1`, `Numpad2`, `Numpad3`, `Numpad4`, `Numpad5`, `Numpad6`, `Numpad7`, `Numpad8`, "
    "`Numpad9`, `Cancel`, `Clear`, `Pause`, `Kana`, `Hangul`, `Junja`, `Final`, `Hanja`, `Kanji`, `Convert`, "
    "`Select`, `Print`, `Execute`, `Snapshot`, `Insert`, `Help`, `Sleep`, `Separator`, `VolumeUp`, "
    "`VolumeDown`, `Mute`, `Scroll`, `NumLock`, `RWin`, `Apps`, `Multiply`, `Add`, `Subtract`, `Decimal`, "
    "`Divide`, `Equals`, `NumpadEnter`, `RightShift`, `RightControl`, `RightAlt`, `Layout`, `Raw`";

// Puts the refused name in front of the shared list, so unknown_key("alt") gives "unknown variant
// `alt`, expected one of `Alt`, `Backspace`, ..." down to `Raw`.
std::string unknown_key(const char* name) {
    // The first literal has to become a std::string, since two plain character pointers can't be
    // joined with +.
    return std::string("unknown variant `") + name + "`, expected one of " + kAllKeys;
}

// A key is read from its bare name or from an object with that name as its one member. Keys
// without a value take null there and are written back as the bare name, so {"Alt":null} comes out
// as "Alt". Layout and Raw carry a value and are refused as bare names.
TEST(InputJson, InputKeyForms) {
    // The rows hold pointers from c_str(), so these four strings must live until run_cases has
    // returned; a temporary built inside a row would already be gone. This one shows that names
    // are matched with their case.
    const std::string alt_lower = unknown_key("alt");
    // One past the last function key, F12; the next string does the same one past Numpad9.
    const std::string f13 = unknown_key("F13");
    const std::string numpad10 = unknown_key("Numpad10");
    // The key is called DownArrow. This name is tried as an object member, where an unknown name
    // must give the same error as it does for a bare string.
    const std::string down = unknown_key("Down");
    const RoadCase cases[] = {
        {R"("Alt")", R"("Alt")"},
        {R"("F10")", R"("F10")"},
        {R"("RightAlt")", R"("RightAlt")"},
        {R"({"Alt":null})", R"("Alt")"},
        {R"({"Alt":{}})", "invalid type: map, expected unit", R"("Alt")"},
        {R"({"Alt":1})", "invalid type: integer `1`, expected unit"},
        {R"({"Layout":"a"})", R"({"Layout":"a"})"},
        {R"({"Layout":"\""})", R"({"Layout":"\""})"},
        {R"({"Layout":"\u00e9"})", "{\"Layout\":\"\u00e9\"}"},
        {"{\"Layout\":\"\xF0\x9F\x98\x80\"}", "{\"Layout\":\"\xF0\x9F\x98\x80\"}"},
        {R"({"Layout":"\ud83d\ude00"})", "{\"Layout\":\"\xF0\x9F\x98\x80\"}"},
        {R"({"Layout":""})", "invalid value: string \"\", expected a character"},
        {R"({"Layout":"ab"})", "invalid value: string \"ab\", expected a character"},
        {R"({"Layout":5})", "invalid type: integer `5`, expected a character"},
        {R"("Layout")", "invalid type: unit variant, expected newtype variant"},
        {R"("Raw")", "invalid type: unit variant, expected newtype variant"},
        {R"({"Raw":65535})", R"({"Raw":65535})"},
        {R"({"Raw":0})", R"({"Raw":0})"},
        {R"({"Raw":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"Raw":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"Raw":1.5})", "invalid type: floating point `1.5`, expected u16"},
        {R"("alt")", alt_lower.c_str()},
        {R"("F13")", f13.c_str()},
        {R"("Numpad10")", numpad10.c_str()},
        {R"({"Down":null})", down.c_str()},
        // Neither a string nor a one-member object.
        {R"(5)", "expected value", "invalid type: integer `5`, expected string or map"},
        {R"(null)", "expected value", "invalid type: unit value, expected string or map"},
        {R"(["Alt"])", "expected value", "invalid type: sequence, expected string or map"},
        {R"({})", "expected value", "invalid value: map, expected map with a single key"},
        {R"({"Alt":null,"Shift":null})", "expected value", "invalid value: map, expected map with a single key"},
        {R"({"Raw":1)", "EOF while parsing an object"},
    };
    test::run_cases<InputKey>(cases);
}

// The variant's name stands in `t` and its payload in `c`, or the two form an array in that order.
// Whatever order was read, `t` is written first. All five variants carry a payload, so a missing
// `c` is an error.
TEST(InputJson, KeyboardPayloads) {
    // A number as tag is an index into the variant names and works only in a captured value: 1 is
    // KeyDown, and 5 is one past the last of five. With `c` ahead of `t`, {"Alt":{}} is accepted
    // on both roads, because the content has to be captured before its variant is known; that is
    // why this row needs no third text.
    const RoadCase cases[] = {
        {R"({"t":"Sequence","c":"h\u00e9llo"})", "{\"t\":\"Sequence\",\"c\":\"h\u00e9llo\"}"},
        {R"({"t":"KeyDown","c":"Alt"})", R"({"t":"KeyDown","c":"Alt"})"},
        {R"({"c":"Alt","t":"KeyDown"})", R"({"t":"KeyDown","c":"Alt"})"},
        {R"({"c":{"Alt":{}},"t":"KeyDown"})", R"({"t":"KeyDown","c":"Alt"})"},
        {R"({"t":"KeyDown"})", "missing field `c`"},
        {R"({"t":"KeyUp","c":{"Layout":"x"}})", R"({"t":"KeyUp","c":{"Layout":"x"}})"},
        {R"({"t":{"KeyUp":null},"c":"Shift"})", R"({"t":"KeyUp","c":"Shift"})"},
        {R"({"t":{"KeyUp":{}},"c":"Shift"})", "invalid type: map, expected unit", R"({"t":"KeyUp","c":"Shift"})"},
        {R"([1,"Alt"])", "invalid type: integer `1`, expected variant identifier", R"({"t":"KeyDown","c":"Alt"})"},
        {R"([5,"Alt"])", "invalid type: integer `5`, expected variant identifier",
         "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {R"(["GetKeyState",{"Raw":7}])", R"({"t":"GetKeyState","c":{"Raw":7}})"},
        {R"({"t":"Sequence","c":5})", "invalid type: integer `5`, expected a string"},
        {R"({"t":"Down","c":"Left"})",
         "unknown variant `Down`, expected one of `Sequence`, `KeyDown`, `KeyUp`, `KeyClick`, `GetKeyState`"},
        {R"({"t":"KeyClick","c":7})", "expected value", "invalid type: integer `7`, expected string or map"},
    };
    test::run_cases<DataKeyboard>(cases);

    // With a single variant, 0 is the only valid index, and the unknown-variant error names it
    // directly without "one of". The payload must be a real boolean; 1 does not stand for true.
    const RoadCase response[] = {
        {R"({"t":"GetKeyState","c":true})", R"({"t":"GetKeyState","c":true})"},
        {R"(["GetKeyState",false])", R"({"t":"GetKeyState","c":false})"},
        {R"([0,false])", "invalid type: integer `0`, expected variant identifier", R"({"t":"GetKeyState","c":false})"},
        {R"([1,false])", "invalid type: integer `1`, expected variant identifier",
         "invalid value: integer `1`, expected variant index 0 <= i < 1"},
        {R"({"t":"GetKeyState","c":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"t":"GetKeyState"})", "missing field `c`"},
        {R"({"t":"getkeystate","c":true})", "unknown variant `getkeystate`, expected `GetKeyState`"},
        {R"("GetKeyState")", "invalid type: string \"GetKeyState\", expected adjacently tagged enum DataKeyboardResponse"},
    };
    test::run_cases<DataKeyboardResponse>(response);
}

// Refresh carries nothing: `c` may be absent or null and is left out when written. The array form
// still needs the null in second place, so ["Refresh"] fails with length 1.
TEST(InputJson, MousePayloads) {
    // MoveTo and MoveRelative take exactly two i32 values. With [1,2,3] the text road has its two
    // and trips over the rest as trailing characters, while the captured road knows the length and
    // reports 3. An empty object is a unit inside a tag, {"Refresh":{}}, on the captured road
    // only, but as the content of Refresh it is refused on both. Index 7 is Refresh and 8 is out
    // of range.
    const RoadCase cases[] = {
        {R"({"t":"Refresh"})", R"({"t":"Refresh"})"},
        {R"({"t":"Refresh","c":null})", R"({"t":"Refresh"})"},
        {R"({"c":null,"t":"Refresh"})", R"({"t":"Refresh"})"},
        {R"({"t":"Refresh","c":{}})", "invalid type: map, expected unit variant DataMouse::Refresh"},
        {R"(["Refresh"])", "invalid length 1, expected adjacently tagged enum DataMouse"},
        {R"(["Refresh",null])", R"({"t":"Refresh"})"},
        {R"({"t":{"Refresh":{}}})", "invalid type: map, expected unit", R"({"t":"Refresh"})"},
        {R"({"t":"MoveTo","c":[-2147483648,2147483647]})", R"({"t":"MoveTo","c":[-2147483648,2147483647]})"},
        {R"({"t":"MoveTo","c":[2147483648,0]})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"t":"MoveTo","c":[1,2,3]})", "trailing characters", "invalid length 3, expected 2 elements in sequence"},
        {R"({"t":"MoveTo","c":[1]})", "invalid length 1, expected tuple variant DataMouse::MoveTo with 2 elements"},
        {R"({"t":"MoveRelative","c":[]})", "invalid length 0, expected tuple variant DataMouse::MoveRelative with 2 elements"},
        {R"({"t":"MoveRelative","c":{"x":1}})", "invalid type: map, expected tuple variant DataMouse::MoveRelative"},
        {R"({"t":"MoveTo"})", "missing field `c`"},
        {R"({"t":"Down","c":"Left"})", R"({"t":"Down","c":"Left"})"},
        {R"({"c":"ScrollRight","t":"Click"})", R"({"t":"Click","c":"ScrollRight"})"},
        {R"({"t":"Up","c":{"Middle":null}})", R"({"t":"Up","c":"Middle"})"},
        {R"({"t":"Up","c":{"Middle":{}}})", "invalid type: map, expected unit", R"({"t":"Up","c":"Middle"})"},
        {R"({"t":"Up","c":"left"})",
         "unknown variant `left`, expected one of `Left`, `Middle`, `Right`, `Back`, `Forward`, `ScrollUp`, "
         "`ScrollDown`, `ScrollLeft`, `ScrollRight`"},
        {R"({"t":"Up","c":2})", "expected value", "invalid type: integer `2`, expected string or map"},
        {R"({"t":"ScrollY","c":-5})", R"({"t":"ScrollY","c":-5})"},
        {R"({"t":"ScrollX","c":1.5})", "invalid type: floating point `1.5`, expected i32"},
        {R"([7,null])", "invalid type: integer `7`, expected variant identifier", R"({"t":"Refresh"})"},
        {R"([8,null])", "invalid type: integer `8`, expected variant identifier",
         "invalid value: integer `8`, expected variant index 0 <= i < 8"},
        {R"({"t":"KeyDown","c":"Alt"})",
         "unknown variant `KeyDown`, expected one of `MoveTo`, `MoveRelative`, `Down`, `Up`, `Click`, `ScrollX`, "
         "`ScrollY`, `Refresh`"},
    };
    test::run_cases<DataMouse>(cases);
}

// The one variant holds a record that is read by member name, so order is free and an unknown
// member such as "extra" is passed over. The same four numbers as an array are refused.
TEST(InputJson, ControlPayloads) {
    // Already in the writer's form, so it serves as input and as expected output: members in the
    // order minx, maxx, miny, maxy, without spaces.
    constexpr const char* kRes = R"({"t":"Resolution","c":{"minx":-1,"maxx":1920,"miny":0,"maxy":1080}})";
    // The missing-field error names the first absent member in the written order: {} reports minx,
    // though all four are absent. A repeated minx is reported as a duplicate even though three
    // other members are still missing.
    const RoadCase cases[] = {
        {kRes, kRes},
        {R"({"c":{"maxy":1080,"miny":0,"extra":[1],"maxx":1920,"minx":-1},"t":"Resolution"})", kRes},
        {R"(["Resolution",{"minx":-1,"maxx":1920,"miny":0,"maxy":1080}])", kRes},
        {R"([0,{"minx":-1,"maxx":1920,"miny":0,"maxy":1080}])", "invalid type: integer `0`, expected variant identifier", kRes},
        {R"({"t":"Resolution","c":[-1,1920,0,1080]})", "invalid type: sequence, expected struct variant DataControl::Resolution"},
        {R"({"t":"Resolution","c":{"minx":-1,"maxx":1920,"miny":0}})", "missing field `maxy`"},
        {R"({"t":"Resolution","c":{}})", "missing field `minx`"},
        {R"({"t":"Resolution","c":{"minx":1,"minx":2}})", "duplicate field `minx`"},
        {R"({"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3,"maxy":"4"}})", "invalid type: string \"4\", expected i32"},
        {R"({"t":"resolution","c":{}})", "unknown variant `resolution`, expected `Resolution`"},
        {R"({"t":"Resolution"})", "missing field `c`"},
    };
    test::run_cases<DataControl>(cases);
}

TEST(InputJson, EveryVariantRoundTrips) {
    // One value for each of the five variants. The Sequence text mixes what the writer must escape
    // (quote, backslash, newline, control character 1) with a two-byte character, and the Layout
    // character lies beyond 16 bits, so it needs four bytes in UTF-8.
    const DataKeyboard keyboards[] = {
        keyboard::Sequence{"a\"b\\c\n\x01\u00e9"},
        keyboard::KeyDown{InputKey{key::F1{}}},
        keyboard::KeyUp{InputKey{key::Layout{U'\U0001F600'}}},
        keyboard::KeyClick{InputKey{key::Raw{65535}}},
        keyboard::GetKeyState{InputKey{key::RightAlt{}}},
    };
    for (const auto& v : keyboards) test::expect_round_trip(v);
    test::expect_round_trip(DataKeyboardResponse{qel::json::ValueVariant<"GetKeyState", bool>{true}});
    // The lowest i32 is spelled as a subtraction because 2147483648 does not fit a 32-bit int, so
    // the plain negative literal would have a wider type.
    const DataMouse mice[] = {
        mouse::MoveTo{{-2147483647 - 1, 2147483647}}, mouse::MoveRelative{{-1, 1}},
        mouse::Down{InputMouseButton::ScrollRight},   mouse::Up{InputMouseButton::Left},
        mouse::Click{InputMouseButton::Back},         mouse::ScrollX{-3},
        mouse::ScrollY{4},                            mouse::Refresh{},
    };
    for (const auto& v : mice) test::expect_round_trip(v);
    // Four different numbers, so that fields swapped on one side only would show.
    test::expect_round_trip(DataControl{Resolution{1, 2, 3, 4}});

    // Every key, by index: written and read back as itself.
    for (std::size_t i = 0; i < std::variant_size_v<InputKey::variant_type>; ++i) {
        InputKey k;
        // Turns the run-time i into the compile-time index that emplace needs. The fold visits all
        // indices, but only the one equal to i acts; for i = 9 that is emplace<9>. Both arms are
        // cast to void because emplace returns a reference and the arms must agree in type. A new
        // key has to be default constructible for this to compile.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((I == i ? void(k.template emplace<I>()) : void()), ...);
        }(std::make_index_sequence<std::variant_size_v<InputKey::variant_type>>{});
        test::expect_round_trip(k);
        // Without this check, a selection that left k at its first alternative would still pass
        // each round trip, testing the same key over and over.
        EXPECT_EQ(k.index(), i);
    }
}

}  // namespace
}  // namespace tarnwick::ipc
