// Text Input Sources and key translation (the current keyboard layout and what its keys type),
// as a small interface a real backend could fill; the Linux build serves a fixed U.S. layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace standin::tis {

// Number of virtual key codes a key layout describes here.
inline constexpr std::size_t kLayoutKeys = 128;

// Unicode key-layout data: what each virtual key types with no modifier held, as UTF-16 units
// (empty: the key types nothing).
struct KeyLayoutData {
    std::array<std::u16string, kLayoutKeys> keys;
};

// An input source: its id (the bytes of its id string; none when it has no id) and its
// Unicode key-layout data (none when it has none, as input methods do).
struct InputSource {
    std::optional<std::string> id;
    std::shared_ptr<const KeyLayoutData> layout_data;
};
using InputSourcePtr = std::shared_ptr<const InputSource>;

inline constexpr const char* kUsLayoutId = "com.apple.keylayout.US";

// The three "current" input sources; null when there is none.
InputSourcePtr copy_current_keyboard_input_source();
InputSourcePtr copy_current_keyboard_layout_input_source();
InputSourcePtr copy_current_ascii_capable_keyboard_layout_input_source();

// kTISPropertyUnicodeKeyLayoutData with its bytes: null when the source has none.
const KeyLayoutData* unicode_key_layout_data(const InputSource& source);

// kTISPropertyInputSourceID converted into `buffer` of `size` bytes with a terminating zero:
// false when the source has no id or the id does not fit.
bool input_source_id(const InputSource& source, char* buffer, std::size_t size);

// LMGetKbdType: the physical keyboard type.
std::uint8_t keyboard_type();

// Key actions and translate options of the key translation.
inline constexpr std::uint16_t kKeyActionDisplay = 3;
inline constexpr std::uint32_t kTranslateNoDeadKeysMask = 1u << 31;

// UCKeyTranslate: the text `keycode` types under `modifier_state`, written into `out` (at most
// `max_length` units), its length into `actual_length`. 0 on success, else an error status.
std::int32_t key_translate(const KeyLayoutData& layout, std::uint16_t keycode, std::uint16_t key_action,
                           std::uint32_t modifier_state, std::uint32_t keyboard_type, std::uint32_t options,
                           std::uint32_t& dead_key_state, std::size_t max_length, std::size_t& actual_length,
                           char16_t* out);

// The fixed U.S. layout (ANSI keyboard).
std::shared_ptr<const KeyLayoutData> us_layout();

namespace testing {

// Replaces the three current input sources (null: none of that kind).
void set_current_sources(InputSourcePtr keyboard, InputSourcePtr keyboard_layout, InputSourcePtr ascii_capable);
// Puts the U.S. layout back as all three current sources.
void reset_current_sources();
// Number of key translations made so far in this process.
std::size_t key_translations();

}  // namespace testing

}  // namespace standin::tis
