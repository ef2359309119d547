// Scripted keyboard layouts for tests: layouts as tables of what each key types, with dead
// keys whose state carries to the next translation, and settable current input sources.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "standin/text_input_sources.hpp"
#include "standin/fake/scoped_install.hpp"

namespace standin::fake {

namespace tis = standin::tis;

// The id of the U.S. layout.
inline constexpr const char* kUsLayoutId = "com.apple.keylayout.US";
// Number of virtual key codes a scripted layout describes.
inline constexpr std::size_t kLayoutKeys = 128;

class ScriptedLayout final : public tis::KeyLayoutData {
public:
    // What each key types with no modifier held, as UTF-16 units (empty: nothing).
    std::array<std::u16string, kLayoutKeys> keys;
    // Dead keys: the state a key enters (non-zero); it types nothing by itself.
    std::map<std::uint16_t, std::uint32_t> dead_keys;
    // What a key types right after a dead key left `state`; a key without an entry types its
    // own text. Either way the state goes back to 0.
    std::map<std::pair<std::uint32_t, std::uint16_t>, std::u16string> composed;

    // The U.S. layout of an ANSI keyboard, main block and numeric keypad.
    static std::shared_ptr<ScriptedLayout> us();

    // Key translations made with this layout so far.
    std::size_t translations() const { return translations_.load(); }

    std::int32_t translate(std::uint16_t keycode, std::uint16_t key_action, std::uint32_t modifier_state,
                           std::uint32_t keyboard_type, std::uint32_t options, std::uint32_t& dead_key_state,
                           std::size_t max_length, std::size_t& actual_length, char16_t* out) const override;

private:
    mutable std::atomic<std::size_t> translations_{0};
};

class ScriptedInputSource final : public tis::InputSource {
public:
    ScriptedInputSource(std::optional<std::string> id, std::shared_ptr<const tis::KeyLayoutData> layout)
        : id_(std::move(id)), layout_(std::move(layout)) {}
    const tis::KeyLayoutData* unicode_key_layout_data() const override { return layout_.get(); }
    std::optional<std::string> input_source_id() const override { return id_; }

private:
    std::optional<std::string> id_;
    std::shared_ptr<const tis::KeyLayoutData> layout_;
};

inline tis::InputSourcePtr make_source(std::optional<std::string> id, std::shared_ptr<const tis::KeyLayoutData> layout) {
    return std::make_shared<const ScriptedInputSource>(std::move(id), std::move(layout));
}

// Current sources that tests set; the U.S. layout as all three at first.
class ScriptedTextInputSources final : public tis::TextInputSources {
public:
    ScriptedTextInputSources();
    // Replaces the three current input sources (null: none of that kind).
    void set_current_sources(tis::InputSourcePtr keyboard, tis::InputSourcePtr keyboard_layout,
                             tis::InputSourcePtr ascii_capable);
    // The U.S. layout that the sources start with.
    const ScriptedLayout& us_layout() const { return *us_; }

    tis::InputSourcePtr copy_current_keyboard_input_source() override;
    tis::InputSourcePtr copy_current_keyboard_layout_input_source() override;
    tis::InputSourcePtr copy_current_ascii_capable_keyboard_layout_input_source() override;
    std::uint8_t keyboard_type() override { return 40; }

private:
    std::shared_ptr<ScriptedLayout> us_;
    std::mutex mutex_;
    tis::InputSourcePtr keyboard_, keyboard_layout_, ascii_capable_;
};

// Installs fresh scripted sources for the life of the guard, then the earlier backend again.
using ScopedTextInputSources = ScopedInstall<ScriptedTextInputSources, &tis::install_text_input_sources>;

}  // namespace standin::fake
