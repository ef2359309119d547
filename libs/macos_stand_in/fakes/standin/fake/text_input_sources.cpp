// Scripted keyboard layouts and current input sources.
#include "standin/fake/text_input_sources.hpp"

#include <cstring>

namespace standin::fake {

namespace {
// UCKeyTranslate's "parameter error" status.
constexpr std::int32_t kParamErr = -50;
}  // namespace

// Fills a new table on each call, indexed by virtual key code, so a test can alter its own copy
// without touching another. Codes not set here keep an empty string and type nothing.
std::shared_ptr<ScriptedLayout> ScriptedLayout::us() {
    auto data = std::make_shared<ScriptedLayout>();
    // Writes without a bounds check, so each code must stay below kLayoutKeys (128); the highest
    // used here is 126.
    auto set = [&](std::uint16_t code, char16_t c) { data->keys[code] = std::u16string(1, c); };
    struct Row {
        char16_t c;
        std::uint16_t code;
    };
    // The main block: each unshifted character with its ANSI key code.
    const Row main_block[] = {
        {u'a', 0},  {u's', 1},  {u'd', 2},  {u'f', 3},  {u'h', 4},  {u'g', 5},  {u'z', 6},  {u'x', 7},
        {u'c', 8},  {u'v', 9},  {u'b', 11}, {u'q', 12}, {u'w', 13}, {u'e', 14}, {u'r', 15}, {u'y', 16},
        {u't', 17}, {u'1', 18}, {u'2', 19}, {u'3', 20}, {u'4', 21}, {u'6', 22}, {u'5', 23}, {u'=', 24},
        {u'9', 25}, {u'7', 26}, {u'-', 27}, {u'8', 28}, {u'0', 29}, {u']', 30}, {u'o', 31}, {u'u', 32},
        {u'[', 33}, {u'i', 34}, {u'p', 35}, {u'l', 37}, {u'j', 38}, {u'\'', 39}, {u'k', 40}, {u';', 41},
        {u'\\', 42}, {u',', 43}, {u'/', 44}, {u'n', 45}, {u'm', 46}, {u'.', 47}, {u'`', 50},
    };
    for (const Row& row : main_block) set(row.code, row.c);
    // The numeric keypad.
    set(65, u'.');
    set(67, u'*');
    set(69, u'+');
    set(75, u'/');
    set(78, u'-');
    set(81, u'=');
    // The position is the digit. The codes skip 90, so 7 is on 89 but 8 is on 91.
    const std::uint16_t keypad_digits[] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
    for (int d = 0; d < 10; ++d) set(keypad_digits[d], static_cast<char16_t>(u'0' + d));
    // Keys that type control characters.
    const Row controls[] = {
        {u'\r', 36}, {u'\t', 48}, {u' ', 49}, {u'\x08', 51}, {u'\x1b', 53}, {u'\x1b', 71}, {u'\x03', 76},
        {u'\x7f', 117}, {u'\x01', 115}, {u'\x04', 119}, {u'\x0b', 116}, {u'\x0c', 121}, {u'\x1c', 123},
        {u'\x1d', 124}, {u'\x1f', 125}, {u'\x1e', 126},
    };
    for (const Row& row : controls) set(row.code, row.c);
    return data;
}

// The dead key state lives with the caller, which passes it back on the next call. With
// dead_keys[14] = 1 and composed[{1, 0}] = "x", key 14 sets the state to 1 and types nothing; key
// 0 then types "x" and the state is 0 again.
std::int32_t ScriptedLayout::translate(std::uint16_t keycode, std::uint16_t key_action, std::uint32_t modifier_state,
                                       std::uint32_t /*keyboard_type*/, std::uint32_t /*options*/,
                                       std::uint32_t& dead_key_state, std::size_t max_length,
                                       std::size_t& actual_length, char16_t* out) const {
    // Counted before the checks, so failed and empty translations count too.
    translations_.fetch_add(1);
    actual_length = 0;
    if (out == nullptr || keycode >= kLayoutKeys) return kParamErr;
    // The tables hold only what keys type without modifiers; other states type nothing here.
    if (key_action != tis::kKeyActionDisplay || modifier_state != 0) return 0;
    const std::uint32_t state = dead_key_state;
    // Dead keys are looked up only when no state is pending; a dead key pressed after another one
    // types its composed or own text instead.
    if (state == 0) {
        if (auto dead = dead_keys.find(keycode); dead != dead_keys.end()) {
            dead_key_state = dead->second;
            return 0;
        }
    }
    // Cleared before the length check, so the pending state is gone even when the text does not
    // fit.
    dead_key_state = 0;
    const std::u16string* text = &keys[keycode];
    if (state != 0) {
        if (auto c = composed.find({state, keycode}); c != composed.end()) text = &c->second;
    }
    // Both lengths count UTF-16 units, not bytes, and no terminator is written. On this failure
    // actual_length stays 0.
    if (text->size() > max_length) return kParamErr;
    std::memcpy(out, text->data(), text->size() * sizeof(char16_t));
    actual_length = text->size();
    return 0;
}

// All three sources share the layout in us_, so the translation count of us_layout() covers each
// of them until they are replaced.
ScriptedTextInputSources::ScriptedTextInputSources() : us_(ScriptedLayout::us()) {
    auto us = make_source(kUsLayoutId, us_);
    keyboard_ = keyboard_layout_ = ascii_capable_ = us;
}

void ScriptedTextInputSources::set_current_sources(tis::InputSourcePtr keyboard, tis::InputSourcePtr keyboard_layout,
                                                   tis::InputSourcePtr ascii_capable) {
    // One lock spans the three assignments, so no getter runs between them.
    std::lock_guard lock(mutex_);
    keyboard_ = std::move(keyboard);
    keyboard_layout_ = std::move(keyboard_layout);
    ascii_capable_ = std::move(ascii_capable);
}

tis::InputSourcePtr ScriptedTextInputSources::copy_current_keyboard_input_source() {
    std::lock_guard lock(mutex_);
    return keyboard_;
}

tis::InputSourcePtr ScriptedTextInputSources::copy_current_keyboard_layout_input_source() {
    std::lock_guard lock(mutex_);
    return keyboard_layout_;
}

tis::InputSourcePtr ScriptedTextInputSources::copy_current_ascii_capable_keyboard_layout_input_source() {
    std::lock_guard lock(mutex_);
    return ascii_capable_;
}

}  // namespace standin::fake
