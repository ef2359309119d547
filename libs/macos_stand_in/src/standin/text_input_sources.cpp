// The Text Input Sources installer, the current sources through the backend in use, and key
// translation over a layout's data.
#include "standin/text_input_sources.hpp"

#include <cstring>

#include "standin/backend_slot.hpp"

namespace standin::tis {
namespace {

// Forwards the questions about the current keyboard to whichever backend the slot holds, asked
// again on every call, so a newly installed backend answers the next one. The functions that take
// a source or a layout go straight to that object and leave the slot alone. constinit makes the
// slot ready before any dynamic initialiser runs, so start-up code can already use it.
constinit BackendSlot<TextInputSources> slot{&platform_text_input_sources};

}  // namespace

TextInputSources& text_input_sources() { return slot.get(); }

TextInputSources* install_text_input_sources(TextInputSources* backend) { return slot.install(backend); }

InputSourcePtr copy_current_keyboard_input_source() {
    return text_input_sources().copy_current_keyboard_input_source();
}

InputSourcePtr copy_current_keyboard_layout_input_source() {
    return text_input_sources().copy_current_keyboard_layout_input_source();
}

InputSourcePtr copy_current_ascii_capable_keyboard_layout_input_source() {
    return text_input_sources().copy_current_ascii_capable_keyboard_layout_input_source();
}

std::uint8_t keyboard_type() { return text_input_sources().keyboard_type(); }

const KeyLayoutData* unicode_key_layout_data(const InputSource& source) { return source.unicode_key_layout_data(); }

bool input_source_id(const InputSource& source, char* buffer, std::size_t size) {
    const std::optional<std::string> id = source.input_source_id();
    // The id must be shorter than the buffer to leave one byte for the terminating zero: an id of
    // 10 bytes needs a size of at least 11. On false the buffer is left untouched.
    if (!id || size == 0 || id->size() >= size) return false;
    std::memcpy(buffer, id->data(), id->size());
    buffer[id->size()] = '\0';
    return true;
}

std::int32_t key_translate(const KeyLayoutData& layout, std::uint16_t keycode, std::uint16_t key_action,
                           std::uint32_t modifier_state, std::uint32_t keyboard_type, std::uint32_t options,
                           std::uint32_t& dead_key_state, std::size_t max_length, std::size_t& actual_length,
                           char16_t* out) {
    return layout.translate(keycode, key_action, modifier_state, keyboard_type, options, dead_key_state, max_length,
                            actual_length, out);
}

}  // namespace standin::tis
