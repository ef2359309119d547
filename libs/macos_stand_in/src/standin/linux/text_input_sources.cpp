// The Linux Text Input Sources stand-in: no keyboard layout is current, so callers fall back to
// their U.S. table.
#include "standin/text_input_sources.hpp"

namespace standin::tis {
namespace {

// The ANSI keyboard type.
constexpr std::uint8_t kAnsiKeyboardType = 40;

class LinuxTextInputSources final : public TextInputSources {
public:
    InputSourcePtr copy_current_keyboard_input_source() override { return nullptr; }
    InputSourcePtr copy_current_keyboard_layout_input_source() override { return nullptr; }
    InputSourcePtr copy_current_ascii_capable_keyboard_layout_input_source() override { return nullptr; }
    std::uint8_t keyboard_type() override { return kAnsiKeyboardType; }
};

}  // namespace

TextInputSources& platform_text_input_sources() {
    // Never destroyed: a key-up may still be looked up while the process exits.
    static TextInputSources* const backend = new LinuxTextInputSources();
    return *backend;
}

}  // namespace standin::tis
