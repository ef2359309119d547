// Keyboard, mouse and control payloads, and the injected key and mouse button they carry.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tarnwick::ipc {

// The 82 keys in declaration order (F1, F10, F11, F12, F2 .. F9 included); the last two carry
// a payload: Layout a character of the current layout, Raw a platform key code.
enum class InputKeyKind : std::uint8_t {
    // A key's value is its position counted from Alt at 0, so F1 is 9, F10 is 10 and F2 is 13.
    // Inserting or moving a key shifts the values of those after it.
    Alt, Backspace, CapsLock, Command, Control, Delete, DownArrow, End, Escape,
    F1, F10, F11, F12, F2, F3, F4, F5, F6, F7, F8, F9,
    Home, LeftArrow, Meta, Option, PageDown, PageUp, Return, RightArrow, Shift, Space,
    Super, Tab, UpArrow, Windows,
    Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
    Cancel, Clear, Pause, Kana, Hangul, Junja, Final, Hanja, Kanji, Convert, Select, Print,
    Execute, Snapshot, Insert, Help, Sleep, Separator, VolumeUp, VolumeDown, Mute, Scroll,
    NumLock, RWin, Apps, Multiply, Add, Subtract, Decimal, Divide, Equals, NumpadEnter,
    RightShift, RightControl, RightAlt,
    Layout, Raw,
};
// Kept in step with the enum by hand: Raw, the last key, has the value 81, so the count is 82.
inline constexpr std::size_t kInputKeyCount = 82;

// Equality compares all three fields, whatever the kind. The field a kind doesn't use must
// therefore stay 0, or two equal keys would compare as different; the factories below see to that.
struct InputKey {
    InputKeyKind kind = InputKeyKind::Alt;
    char32_t layout = 0;     // Layout only: one Unicode scalar value
    std::uint16_t raw = 0;   // Raw only
    bool operator==(const InputKey&) const = default;

    // Meant for the kinds without a payload; given Layout or Raw it would yield a key whose
    // character or code is 0.
    static constexpr InputKey named(InputKeyKind k) { return InputKey{k, 0, 0}; }
    static constexpr InputKey layout_char(char32_t c) { return InputKey{InputKeyKind::Layout, c, 0}; }
    static constexpr InputKey raw_code(std::uint16_t code) { return InputKey{InputKeyKind::Raw, 0, code}; }
};

// The four scroll directions count as buttons here, apart from ScrollX and ScrollY, which carry a
// number of steps.
enum class InputMouseButton : std::uint8_t {
    Left, Middle, Right, Back, Forward, ScrollUp, ScrollDown, ScrollLeft, ScrollRight,
};
// ScrollRight has the value 8, so the count is 9; a new button must raise it.
inline constexpr std::size_t kInputMouseButtonCount = 9;

namespace keyboard {
struct Sequence {
    std::string text;
    bool operator==(const Sequence&) const = default;
};
// KeyDown, KeyUp and KeyClick have the same content, so only the variant's active alternative
// tells the action.
struct KeyDown {
    InputKey key;
    bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
    InputKey key;
    bool operator==(const KeyUp&) const = default;
};
struct KeyClick {
    InputKey key;
    bool operator==(const KeyClick&) const = default;
};
struct GetKeyState {
    InputKey key;
    bool operator==(const GetKeyState&) const = default;
};
}  // namespace keyboard
using DataKeyboard = std::variant<keyboard::Sequence, keyboard::KeyDown, keyboard::KeyUp,
                                  keyboard::KeyClick, keyboard::GetKeyState>;

namespace keyboard_response {
// Shares its name with the request in namespace keyboard; that one carries the key, this one only
// the answer, so the key isn't repeated.
struct GetKeyState {
    bool pressed = false;
    bool operator==(const GetKeyState&) const = default;
};
}  // namespace keyboard_response
using DataKeyboardResponse = std::variant<keyboard_response::GetKeyState>;

namespace mouse {
struct MoveTo {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const MoveTo&) const = default;
};
// Has the same fields as MoveTo, but as a separate type the variant can tell an offset from a
// position.
struct MoveRelative {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const MoveRelative&) const = default;
};
struct Down {
    InputMouseButton button = InputMouseButton::Left;
    bool operator==(const Down&) const = default;
};
struct Up {
    InputMouseButton button = InputMouseButton::Left;
    bool operator==(const Up&) const = default;
};
struct Click {
    InputMouseButton button = InputMouseButton::Left;
    bool operator==(const Click&) const = default;
};
// Signed, so one field can express both directions.
struct ScrollX {
    std::int32_t steps = 0;
    bool operator==(const ScrollX&) const = default;
};
struct ScrollY {
    std::int32_t steps = 0;
    bool operator==(const ScrollY&) const = default;
};
// Without fields, two of these are equal in all cases; the alternative itself is the whole
// message.
struct Refresh {
    bool operator==(const Refresh&) const = default;
};
}  // namespace mouse
using DataMouse = std::variant<mouse::MoveTo, mouse::MoveRelative, mouse::Down, mouse::Up,
                               mouse::Click, mouse::ScrollX, mouse::ScrollY, mouse::Refresh>;

// The least and greatest x, then the least and greatest y coordinate.
struct Resolution {
    // The limits go by axis and not by corner: {0, 1920, 0, 1080} spans x from 0 to 1920 and y
    // from 0 to 1080.
    std::int32_t minx = 0;
    std::int32_t maxx = 0;
    std::int32_t miny = 0;
    std::int32_t maxy = 0;
    bool operator==(const Resolution&) const = default;
};
using DataControl = std::variant<Resolution>;

}  // namespace tarnwick::ipc
