// Text Input Sources and key translation: the current keyboard layout and what its keys type.
// The current sources are system state and come from the installed backend; by default that is
// this system's Linux stand-in, which knows no keyboard layout (callers then use their U.S.
// fallback). Key translation is a stateless call over a layout's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace standin::tis {

// Key actions and the translate options the key map is built with.
inline constexpr std::uint16_t kKeyActionDisplay = 3;
inline constexpr std::uint32_t kTranslateOptionsBit31 = 1u << 31;

// A layout's Unicode key-layout data (kTISPropertyUnicodeKeyLayoutData). Opaque: only key
// translation reads it; a macOS backend wraps the layout's bytes.
class KeyLayoutData {
public:
    virtual ~KeyLayoutData() = default;
    // UCKeyTranslate over this data (see key_translate).
    virtual std::int32_t translate(std::uint16_t keycode, std::uint16_t key_action, std::uint32_t modifier_state,
                                   std::uint32_t keyboard_type, std::uint32_t options,
                                   std::uint32_t& dead_key_state, std::size_t max_length,
                                   std::size_t& actual_length, char16_t* out) const = 0;
};

// An input source (a TISInputSourceRef), released with its last holder.
class InputSource {
public:
    virtual ~InputSource() = default;
    // kTISPropertyUnicodeKeyLayoutData: null when the source has none, as input methods do.
    virtual const KeyLayoutData* unicode_key_layout_data() const = 0;
    // kTISPropertyInputSourceID as bytes; none when the source has no id.
    virtual std::optional<std::string> input_source_id() const = 0;
};
using InputSourcePtr = std::shared_ptr<const InputSource>;

class TextInputSources {
public:
    virtual ~TextInputSources() = default;
    // The three "current" input sources; null when there is none.
    virtual InputSourcePtr copy_current_keyboard_input_source() = 0;
    virtual InputSourcePtr copy_current_keyboard_layout_input_source() = 0;
    virtual InputSourcePtr copy_current_ascii_capable_keyboard_layout_input_source() = 0;
    // LMGetKbdType: the physical keyboard type.
    virtual std::uint8_t keyboard_type() = 0;
};

// This platform's backend (defined in the platform folder); on Linux no layout is current.
TextInputSources& platform_text_input_sources();

// The backend in use: the installed one, else this platform's.
TextInputSources& text_input_sources();
// Installs a backend (nullptr goes back to this platform's) and gives the one it replaces; it
// must outlive its use.
TextInputSources* install_text_input_sources(TextInputSources* backend);

InputSourcePtr copy_current_keyboard_input_source();
InputSourcePtr copy_current_keyboard_layout_input_source();
InputSourcePtr copy_current_ascii_capable_keyboard_layout_input_source();
std::uint8_t keyboard_type();

// The source's layout data: null when it has none.
const KeyLayoutData* unicode_key_layout_data(const InputSource& source);

// The source's id converted into `buffer` of `size` bytes with a terminating zero: false when
// the source has no id or the id does not fit.
bool input_source_id(const InputSource& source, char* buffer, std::size_t size);

// UCKeyTranslate: the text `keycode` types under `modifier_state`, written into `out` (at most
// `max_length` units), its length into `actual_length`. A dead key types nothing and leaves
// its state in `dead_key_state` for the next call. 0 on success, else an error status.
std::int32_t key_translate(const KeyLayoutData& layout, std::uint16_t keycode, std::uint16_t key_action,
                           std::uint32_t modifier_state, std::uint32_t keyboard_type, std::uint32_t options,
                           std::uint32_t& dead_key_state, std::size_t max_length, std::size_t& actual_length,
                           char16_t* out);

}  // namespace standin::tis
