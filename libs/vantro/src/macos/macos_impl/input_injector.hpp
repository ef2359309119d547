// Keyboard injection on macOS: the injector record, injected keys to virtual key codes (with
// the current keyboard layout for character keys) and posting of prepared keyboard events.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "input_keys/input_key.hpp"
#include "standin/core_graphics_events.hpp"
#include "standin/text_input_sources.hpp"

namespace vantro::macos {

// A virtual key code; kNoKeyCode means the key has none.
using KeyCode = std::uint16_t;
inline constexpr KeyCode kNoKeyCode = 0xFFFF;

// The F11 key, whose event keeps its own flags unless flags are given.
inline constexpr KeyCode kF11KeyCode = 103;
// Marks an event as posted by this system, in the event's source user-data field.
inline constexpr std::int64_t kInjectedEventMark = 100;
// Used when the system does not answer the double-click interval.
inline constexpr std::uint32_t kDefaultDoubleClickIntervalMs = 500;
// The key codes 0..127 that a keyboard map is built from.
inline constexpr KeyCode kLayoutKeyCodes = 128;

// Character to the key that types it without modifiers, for one keyboard layout.
using KeyboardMap = std::unordered_map<char32_t, KeyCode>;

// Lets the layout cache be searched with the id as a view, without building a text.
struct LayoutIdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};
using LayoutCache = std::unordered_map<std::string, KeyboardMap, LayoutIdHash, std::equal_to<>>;

struct TimeValue {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};

struct InputInjector {
    // None when the platform refused to create one.
    standin::cg::EventSourcePtr event_source;
    std::optional<TimeValue> pending_time;
    // Input-source id to the keyboard map of that layout; entries are only ever added.
    LayoutCache layout_cache;
    std::uint64_t counter = 1;
    std::uint64_t modifier_flags = 0;
    std::uint32_t double_click_interval_ms = kDefaultDoubleClickIntervalMs;
    bool keep_flags = false;

    // A new injector with the system's double-click interval and a combined-session event
    // source. An exception raised by the double-click query keeps the default interval and is
    // logged.
    static InputInjector create();
};

// The virtual key code of an injected key, or kNoKeyCode.
KeyCode key_to_keycode(InputInjector& injector, const input_keys::InputKey& key);

// The key that types `c` on the current layout, else on the U.S. layout, else kNoKeyCode.
KeyCode char_to_keycode(InputInjector& injector, char32_t c);

// What each of the keys 0..127 of a layout types with no modifier held; a character typed by
// several keys maps to the highest of them.
KeyboardMap create_keyboard_map(std::string_view layout_id, const standin::tis::KeyLayoutData& data);

// Sets the event's flags (F11 keeps its own when `flags` is 0), marks it as ours, posts it at
// the HID event tap and releases it.
void post_keyboard_event(std::uint64_t flags, bool keep_flags, standin::cg::EventPtr event, KeyCode code);

}  // namespace vantro::macos
