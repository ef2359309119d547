// Text Input Sources stand-in: the current sources are process-wide slots, U.S. by default.
#include "standin/text_input_sources.hpp"

#include <atomic>
#include <cstring>
#include <mutex>

namespace standin::tis {
namespace {

// kUCKeyTranslate's "parameter error" status.
constexpr std::int32_t kParamErr = -50;
// The ANSI keyboard type.
constexpr std::uint8_t kAnsiKeyboardType = 40;

std::shared_ptr<const KeyLayoutData> build_us_layout() {
    auto data = std::make_shared<KeyLayoutData>();
    auto set = [&](std::uint16_t code, char16_t c) { data->keys[code] = std::u16string(1, c); };
    // The main block: each unshifted character with its ANSI key code.
    struct Row {
        char16_t c;
        std::uint16_t code;
    };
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
    const std::uint16_t keypad_digits[] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
    for (int d = 0; d < 10; ++d) set(keypad_digits[d], static_cast<char16_t>(u'0' + d));
    // Keys that type control characters.
    set(36, u'\r');
    set(48, u'\t');
    set(49, u' ');
    set(51, u'\x08');
    set(53, u'\x1b');
    set(71, u'\x1b');
    set(76, u'\x03');
    set(117, u'\x7f');
    set(115, u'\x01');
    set(119, u'\x04');
    set(116, u'\x0b');
    set(121, u'\x0c');
    set(123, u'\x1c');
    set(124, u'\x1d');
    set(125, u'\x1f');
    set(126, u'\x1e');
    return data;
}

InputSourcePtr us_source() {
    static const InputSourcePtr source = std::make_shared<const InputSource>(InputSource{kUsLayoutId, us_layout()});
    return source;
}

struct Current {
    std::mutex mutex;
    InputSourcePtr keyboard = us_source();
    InputSourcePtr keyboard_layout = us_source();
    InputSourcePtr ascii_capable = us_source();
};

Current& current() {
    static Current c;
    return c;
}

std::atomic<std::size_t> translations{0};

}  // namespace

std::shared_ptr<const KeyLayoutData> us_layout() {
    static const std::shared_ptr<const KeyLayoutData> layout = build_us_layout();
    return layout;
}

InputSourcePtr copy_current_keyboard_input_source() {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    return c.keyboard;
}

InputSourcePtr copy_current_keyboard_layout_input_source() {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    return c.keyboard_layout;
}

InputSourcePtr copy_current_ascii_capable_keyboard_layout_input_source() {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    return c.ascii_capable;
}

const KeyLayoutData* unicode_key_layout_data(const InputSource& source) { return source.layout_data.get(); }

bool input_source_id(const InputSource& source, char* buffer, std::size_t size) {
    if (!source.id || size == 0 || source.id->size() >= size) return false;
    std::memcpy(buffer, source.id->data(), source.id->size());
    buffer[source.id->size()] = '\0';
    return true;
}

std::uint8_t keyboard_type() { return kAnsiKeyboardType; }

std::int32_t key_translate(const KeyLayoutData& layout, std::uint16_t keycode, std::uint16_t key_action,
                           std::uint32_t modifier_state, std::uint32_t /*keyboard_type*/, std::uint32_t /*options*/,
                           std::uint32_t& dead_key_state, std::size_t max_length, std::size_t& actual_length,
                           char16_t* out) {
    translations.fetch_add(1, std::memory_order_relaxed);
    actual_length = 0;
    if (out == nullptr || keycode >= kLayoutKeys) return kParamErr;
    // The table holds only what keys type without modifiers; other states type nothing here.
    if (key_action != kKeyActionDisplay || modifier_state != 0) return 0;
    dead_key_state = 0;
    const std::u16string& text = layout.keys[keycode];
    if (text.size() > max_length) return kParamErr;
    std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
    actual_length = text.size();
    return 0;
}

namespace testing {

void set_current_sources(InputSourcePtr keyboard, InputSourcePtr keyboard_layout, InputSourcePtr ascii_capable) {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    c.keyboard = std::move(keyboard);
    c.keyboard_layout = std::move(keyboard_layout);
    c.ascii_capable = std::move(ascii_capable);
}

void reset_current_sources() { set_current_sources(us_source(), us_source(), us_source()); }

std::size_t key_translations() { return translations.load(std::memory_order_relaxed); }

}  // namespace testing

}  // namespace standin::tis
