// The keys and mouse buttons that are injected on the local machine: the 82 keys of
// `InputKey` and the 9 buttons of `InputMouseButton`, with their JSON names. The injection
// library works with them, and the IPC message model carries them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "json/json.hpp"

namespace input_keys {

// The 82 keys, externally tagged: a key without payload is its name as a JSON string; Layout
// (one character of the current layout) is {"Layout":"x"}, Raw (a platform key code) {"Raw":n}.
// Index = position in the list; note F1, F10, F11, F12, F2 .. F9.
namespace key {
using Alt = qel::json::UnitVariant<"Alt">;
using Backspace = qel::json::UnitVariant<"Backspace">;
using CapsLock = qel::json::UnitVariant<"CapsLock">;
using Command = qel::json::UnitVariant<"Command">;
using Control = qel::json::UnitVariant<"Control">;
using Delete = qel::json::UnitVariant<"Delete">;
using DownArrow = qel::json::UnitVariant<"DownArrow">;
using End = qel::json::UnitVariant<"End">;
using Escape = qel::json::UnitVariant<"Escape">;
using F1 = qel::json::UnitVariant<"F1">;
using F10 = qel::json::UnitVariant<"F10">;
using F11 = qel::json::UnitVariant<"F11">;
using F12 = qel::json::UnitVariant<"F12">;
using F2 = qel::json::UnitVariant<"F2">;
using F3 = qel::json::UnitVariant<"F3">;
using F4 = qel::json::UnitVariant<"F4">;
using F5 = qel::json::UnitVariant<"F5">;
using F6 = qel::json::UnitVariant<"F6">;
using F7 = qel::json::UnitVariant<"F7">;
using F8 = qel::json::UnitVariant<"F8">;
using F9 = qel::json::UnitVariant<"F9">;
using Home = qel::json::UnitVariant<"Home">;
using LeftArrow = qel::json::UnitVariant<"LeftArrow">;
using Meta = qel::json::UnitVariant<"Meta">;
using Option = qel::json::UnitVariant<"Option">;
using PageDown = qel::json::UnitVariant<"PageDown">;
using PageUp = qel::json::UnitVariant<"PageUp">;
using Return = qel::json::UnitVariant<"Return">;
using RightArrow = qel::json::UnitVariant<"RightArrow">;
using Shift = qel::json::UnitVariant<"Shift">;
using Space = qel::json::UnitVariant<"Space">;
using Super = qel::json::UnitVariant<"Super">;
using Tab = qel::json::UnitVariant<"Tab">;
using UpArrow = qel::json::UnitVariant<"UpArrow">;
using Windows = qel::json::UnitVariant<"Windows">;
using Numpad0 = qel::json::UnitVariant<"Numpad0">;
using Numpad1 = qel::json::UnitVariant<"Numpad1">;
using Numpad2 = qel::json::UnitVariant<"Numpad2">;
using Numpad3 = qel::json::UnitVariant<"Numpad3">;
using Numpad4 = qel::json::UnitVariant<"Numpad4">;
using Numpad5 = qel::json::UnitVariant<"Numpad5">;
using Numpad6 = qel::json::UnitVariant<"Numpad6">;
using Numpad7 = qel::json::UnitVariant<"Numpad7">;
using Numpad8 = qel::json::UnitVariant<"Numpad8">;
using Numpad9 = qel::json::UnitVariant<"Numpad9">;
using Cancel = qel::json::UnitVariant<"Cancel">;
using Clear = qel::json::UnitVariant<"Clear">;
using Pause = qel::json::UnitVariant<"Pause">;
using Kana = qel::json::UnitVariant<"Kana">;
using Hangul = qel::json::UnitVariant<"Hangul">;
using Junja = qel::json::UnitVariant<"Junja">;
using Final = qel::json::UnitVariant<"Final">;
using Hanja = qel::json::UnitVariant<"Hanja">;
using Kanji = qel::json::UnitVariant<"Kanji">;
using Convert = qel::json::UnitVariant<"Convert">;
using Select = qel::json::UnitVariant<"Select">;
using Print = qel::json::UnitVariant<"Print">;
using Execute = qel::json::UnitVariant<"Execute">;
using Snapshot = qel::json::UnitVariant<"Snapshot">;
using Insert = qel::json::UnitVariant<"Insert">;
using Help = qel::json::UnitVariant<"Help">;
using Sleep = qel::json::UnitVariant<"Sleep">;
using Separator = qel::json::UnitVariant<"Separator">;
using VolumeUp = qel::json::UnitVariant<"VolumeUp">;
using VolumeDown = qel::json::UnitVariant<"VolumeDown">;
using Mute = qel::json::UnitVariant<"Mute">;
using Scroll = qel::json::UnitVariant<"Scroll">;
using NumLock = qel::json::UnitVariant<"NumLock">;
using RWin = qel::json::UnitVariant<"RWin">;
using Apps = qel::json::UnitVariant<"Apps">;
using Multiply = qel::json::UnitVariant<"Multiply">;
using Add = qel::json::UnitVariant<"Add">;
using Subtract = qel::json::UnitVariant<"Subtract">;
using Decimal = qel::json::UnitVariant<"Decimal">;
using Divide = qel::json::UnitVariant<"Divide">;
using Equals = qel::json::UnitVariant<"Equals">;
using NumpadEnter = qel::json::UnitVariant<"NumpadEnter">;
using RightShift = qel::json::UnitVariant<"RightShift">;
using RightControl = qel::json::UnitVariant<"RightControl">;
using RightAlt = qel::json::UnitVariant<"RightAlt">;
using Layout = qel::json::ValueVariant<"Layout", char32_t>;
using Raw = qel::json::ValueVariant<"Raw", std::uint16_t>;
}  // namespace key

// The order of this list decides the index: Alt is 0, F1 is 9, F10 is 10, F2 is 13, Numpad0 is 35,
// Layout is 80 and Raw is 81. A key put in the middle moves the index of those after it, and an
// alias added in `key` alone does not become part of the enum. Layout and Raw carry a payload, one
// char32_t code point and a 16-bit code. The two using lines bring in the constructors and
// assignments of the base: constructors are not inherited unasked, and the assignments declared
// implicitly here would hide the base's.
struct InputKey : qel::json::ExternalEnum<"InputKey",
    key::Alt, key::Backspace, key::CapsLock, key::Command, key::Control, key::Delete,
    key::DownArrow, key::End, key::Escape, key::F1, key::F10, key::F11, key::F12, key::F2,
    key::F3, key::F4, key::F5, key::F6, key::F7, key::F8, key::F9, key::Home, key::LeftArrow,
    key::Meta, key::Option, key::PageDown, key::PageUp, key::Return, key::RightArrow,
    key::Shift, key::Space, key::Super, key::Tab, key::UpArrow, key::Windows, key::Numpad0,
    key::Numpad1, key::Numpad2, key::Numpad3, key::Numpad4, key::Numpad5, key::Numpad6,
    key::Numpad7, key::Numpad8, key::Numpad9, key::Cancel, key::Clear, key::Pause, key::Kana,
    key::Hangul, key::Junja, key::Final, key::Hanja, key::Kanji, key::Convert, key::Select,
    key::Print, key::Execute, key::Snapshot, key::Insert, key::Help, key::Sleep, key::Separator,
    key::VolumeUp, key::VolumeDown, key::Mute, key::Scroll, key::NumLock, key::RWin, key::Apps,
    key::Multiply, key::Add, key::Subtract, key::Decimal, key::Divide, key::Equals,
    key::NumpadEnter, key::RightShift, key::RightControl, key::RightAlt, key::Layout, key::Raw> {
    using ExternalEnum::ExternalEnum;
    using ExternalEnum::operator=;
};

// Scroll steps are buttons here as well, one for each direction, so a scroll travels in the same
// type as a press. A single byte holds the value. No enumerator has an explicit number, so the
// language counts from 0: Left is 0, Right is 2, ScrollUp is 5 and ScrollRight is 8.
enum class InputMouseButton : std::uint8_t {
    // The order must stay that of the `EnumNames` table below. Swapping two entries here alone
    // still compiles, but it pairs both values with the wrong text; a new button needs its name at
    // the same position there.
    Left, Middle, Right, Back, Forward, ScrollUp, ScrollDown, ScrollLeft, ScrollRight,
};

}  // namespace input_keys

// Gives the JSON layer the texts for `InputMouseButton`. The specialisation stands after the
// closing of `input_keys` because a template can only be specialised from a namespace that
// encloses its own, here the global one. It has to be visible before the first use that would
// instantiate `EnumNames` for this type, so it stays in the header beside the enum.
template <>
struct qel::json::EnumNames<input_keys::InputMouseButton> {
    // Entry i belongs to the enumerator with value i: ScrollUp is 5 and names[5] is "ScrollUp".
    // The size 9 is written out, so a tenth text without a larger size does not compile, while a
    // larger size without a further text compiles and leaves an empty name at the end. Change the
    // size, the texts and the enum together.
    static constexpr std::array<std::string_view, 9> names{
        "Left", "Middle", "Right", "Back", "Forward", "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight"};
};

