// Keyboard injection on macOS: key code tables, layout lookups with their cache, event posting.
#include "macos/macos_impl/input_injector.hpp"

#include <array>

#include "lib/debug_text.hpp"
#include "lib/log.hpp"
#include "lib/utf8_text.hpp"
#include "standin/appkit_event.hpp"

namespace vantro::macos {
namespace {

constexpr std::string_view kLogTarget = "vantro::macos::macos_impl";

// Size of the buffer the input-source id is converted into.
constexpr std::size_t kSourceIdBufferSize = 255;
// UTF-16 units one key translation may produce.
constexpr std::size_t kTranslateBufferUnits = 4;

// Pairs a key name with its code. Both compile-time tables use it: the fixed keys below and the
// U.S. rows, where the name is a single character.
struct NamedCode {
    std::string_view name;
    KeyCode code;
};

// The keys with a fixed code; keys of InputKey missing here have none.
constexpr NamedCode kNamedCodes[] = {
    {"Alt", 58},        {"Option", 58},      {"Backspace", 51},   {"CapsLock", 57},    {"Command", 55},
    {"Meta", 55},       {"Super", 55},       {"Windows", 55},     {"Control", 59},     {"Delete", 117},
    {"DownArrow", 125}, {"UpArrow", 126},    {"LeftArrow", 123},  {"RightArrow", 124}, {"End", 119},
    {"Home", 115},      {"PageDown", 121},   {"PageUp", 116},     {"Escape", 53},      {"F1", 122},
    {"F2", 120},        {"F3", 99},          {"F4", 118},         {"F5", 96},          {"F6", 97},
    {"F7", 98},         {"F8", 100},         {"F9", 101},         {"F10", 109},        {"F11", 103},
    {"F12", 111},       {"Return", 36},      {"Shift", 56},       {"Space", 49},       {"Tab", 48},
    {"Numpad0", 82},    {"Numpad1", 83},     {"Numpad2", 84},     {"Numpad3", 85},     {"Numpad4", 86},
    {"Numpad5", 87},    {"Numpad6", 88},     {"Numpad7", 89},     {"Numpad8", 91},     {"Numpad9", 92},
    {"Clear", 71},      {"NumLock", 71},     {"Snapshot", 105},   {"Help", 114},       {"VolumeUp", 72},
    {"VolumeDown", 73}, {"Mute", 74},        {"RWin", 54},        {"Multiply", 67},    {"Add", 69},
    {"Subtract", 78},   {"Decimal", 65},     {"Divide", 75},      {"Equals", 81},      {"NumpadEnter", 76},
    {"RightShift", 60}, {"RightControl", 62}, {"RightAlt", 61},
};

constexpr std::size_t kKeyCount = input_keys::InputKey::json_names.size();

// Fixed code per InputKey index, built from the named table above.
constexpr std::array<KeyCode, kKeyCount> build_code_by_index() {
    // The array starts out as zeros, and 0 is a real code (the "a" key), so each slot has to be
    // set to kNoKeyCode before a match may replace it.
    std::array<KeyCode, kKeyCount> codes{};
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        codes[i] = kNoKeyCode;
        for (const NamedCode& named : kNamedCodes) {
            // Matching is by exact text. Several names may share one code (Alt and Option both
            // give 58); if a name stood in the table twice, the later row would win.
            if (named.name == input_keys::InputKey::json_names[i]) codes[i] = named.code;
        }
    }
    return codes;
}

// Counts the matches between the table and the InputKey names. A misspelled row finds none, so the
// total falls below the table size and the build stops; without that check the key would silently
// end up with kNoKeyCode.
constexpr std::size_t count_known_names() {
    std::size_t found = 0;
    for (const NamedCode& named : kNamedCodes) {
        for (std::string_view name : input_keys::InputKey::json_names) {
            if (named.name == name) ++found;
        }
    }
    return found;
}
static_assert(count_known_names() == std::size(kNamedCodes), "every named code names a key of InputKey");

constexpr std::array<KeyCode, kKeyCount> kCodeByIndex = build_code_by_index();

// The U.S. layout's unshifted characters from the apostrophe to "z".
constexpr char32_t kUsFirst = U'\'';
// From the apostrophe (39) to "z" (122) the table has 84 slots; "a" (97) lies in slot 58.
constexpr char32_t kUsLast = U'z';

// Builds the table indexed by character minus kUsFirst. Characters inside the range without a row,
// such as the capitals, stay at kNoKeyCode.
constexpr std::array<KeyCode, kUsLast - kUsFirst + 1> build_us_table() {
    std::array<KeyCode, kUsLast - kUsFirst + 1> table{};
    for (auto& code : table) code = kNoKeyCode;
    const NamedCode rows[] = {
        {"'", 39}, {",", 43}, {"-", 27}, {".", 47}, {"/", 44}, {"0", 29}, {"1", 18}, {"2", 19},
        {"3", 20}, {"4", 21}, {"5", 23}, {"6", 22}, {"7", 26}, {"8", 28}, {"9", 25}, {";", 41},
        {"=", 24}, {"[", 33}, {"\\", 42}, {"]", 30}, {"`", 50}, {"a", 0}, {"b", 11}, {"c", 8},
        {"d", 2}, {"e", 14}, {"f", 3}, {"g", 5}, {"h", 4}, {"i", 34}, {"j", 38}, {"k", 40},
        {"l", 37}, {"m", 46}, {"n", 45}, {"o", 31}, {"p", 35}, {"q", 12}, {"r", 15}, {"s", 1},
        {"t", 17}, {"u", 32}, {"v", 9}, {"w", 13}, {"x", 7}, {"y", 16}, {"z", 6},
    };
    // Only the first character of the name counts, so each row must name one ASCII character
    // within the range. The backslash (92) fills slot 53 with code 42.
    for (const NamedCode& row : rows) table[static_cast<unsigned char>(row.name[0]) - kUsFirst] = row.code;
    return table;
}
constexpr auto kUsTable = build_us_table();

KeyCode us_fallback(char32_t c) {
    // The range check has to come first: the subtraction is unsigned and would wrap to a huge
    // index for a character below the apostrophe. A space (32) therefore gives kNoKeyCode.
    if (c < kUsFirst || c > kUsLast) return kNoKeyCode;
    return kUsTable[c - kUsFirst];
}

// Characters looked up in the U.S. table directly: they sit on the same keys on every layout
// we serve, and skipping the layout saves its lookup.
bool skips_layout(char32_t c) {
    return (c >= U'0' && c <= U'9') || c == U'-' || c == U'.' || c == U'/' || c == U'=';
}

// The first usable current input source with its layout data.
struct CurrentLayout {
    // The layout data is obtained from this source, and the caller also reads the source's id, so
    // the two are kept together while the data is in use.
    standin::tis::InputSourcePtr source;
    const standin::tis::KeyLayoutData* data = nullptr;
};

std::optional<CurrentLayout> find_current_layout() {
    using Copy = standin::tis::InputSourcePtr (*)();
    const Copy copies[] = {
        standin::tis::copy_current_keyboard_input_source,
        standin::tis::copy_current_keyboard_layout_input_source,
        standin::tis::copy_current_ascii_capable_keyboard_layout_input_source,
    };
    // A source may exist and still have no key layout data, as input methods often do. Such a
    // source is passed over like a missing one, and the next query gets its turn.
    for (Copy copy : copies) {
        standin::tis::InputSourcePtr source = copy();
        if (!source) continue;
        const standin::tis::KeyLayoutData* data = standin::tis::unicode_key_layout_data(*source);
        if (data == nullptr) continue;
        return CurrentLayout{std::move(source), data};
    }
    return std::nullopt;
}

// The first character of well-formed UTF-16, or none.
std::optional<char32_t> first_char_of_utf16(const char16_t* units, std::size_t length) {
    std::optional<char32_t> first;
    // The loop runs on after the first character is found, because a stray surrogate anywhere
    // later makes the whole text count as malformed.
    for (std::size_t i = 0; i < length; ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= length || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            // Joins a surrogate pair: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The extra step of the index then skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            // A low surrogate met here has no high one before it, since a proper pair was consumed
            // whole above.
            return std::nullopt;
        }
        if (!first) first = c;
    }
    return first;
}

}  // namespace

InputInjector InputInjector::create() {
    InputInjector injector;
    standin::appkit::DoubleClickAnswer answer = standin::appkit::double_click_interval();
    if (answer.kind == standin::appkit::DoubleClickAnswer::Kind::Exception) {
        // The interval is read by nothing here, so losing it is no reason to end the process.
        TW_ERROR(kLogTarget, "Uncaught exception {} from the double click interval query, keeping {}ms",
                 qel::debug_quoted(answer.exception), injector.double_click_interval_ms);
    }
    // Zero, negative and NaN answers fail this test and leave the default interval in place.
    if (answer.kind == standin::appkit::DoubleClickAnswer::Kind::Seconds && answer.seconds > 0) {
        // Saturating conversion to whole milliseconds.
        double ms = answer.seconds * 1000.0;
        // The largest 32-bit value. Converting a larger double to the integer type would be
        // undefined, so the clamp comes before the cast; 0.5 seconds becomes 500.
        constexpr double kMax = 4294967295.0;
        ms = ms > kMax ? kMax : ms;
        injector.double_click_interval_ms = static_cast<std::uint32_t>(ms);
        TW_INFO(kLogTarget, "double click interval: {}ms", injector.double_click_interval_ms);
    }
    injector.event_source = standin::cg::event_source_create(standin::cg::kStateCombinedSession);
    return injector;
}

// A layout character goes through the current keyboard layout, a raw code is returned unchanged
// and unchecked, and every other key is a lookup in the fixed table, where keys without a row give
// kNoKeyCode.
KeyCode key_to_keycode(InputInjector& injector, const input_keys::InputKey& key) {
    namespace k = input_keys::key;
    if (const auto* layout = std::get_if<k::Layout>(&key.as_variant())) return char_to_keycode(injector, layout->value);
    if (const auto* raw = std::get_if<k::Raw>(&key.as_variant())) return raw->value;
    return kCodeByIndex[key.index()];
}

// Looks the character up in the current layout's map, building that map on first use of the layout
// id. Whenever a step fails or the map lacks the character, the U.S. table decides; "é" (233) lies
// beyond that table and then gives kNoKeyCode.
KeyCode char_to_keycode(InputInjector& injector, char32_t c) {
    if (skips_layout(c)) return us_fallback(c);
    std::optional<CurrentLayout> current = find_current_layout();
    if (!current) return us_fallback(c);

    std::array<char, kSourceIdBufferSize> id_buffer{};
    if (!standin::tis::input_source_id(*current->source, id_buffer.data(), id_buffer.size())) return us_fallback(c);
    // The view ends at the first zero byte; the buffer was zero-filled beforehand.
    std::string_view id(id_buffer.data());
    if (!qel::utf8::is_valid(id)) return us_fallback(c);

    std::optional<KeyCode> found;
    auto cached = injector.layout_cache.find(id);
    // A cached map that lacks the character is not rebuilt; the lookup falls through to the U.S.
    // table.
    if (cached != injector.layout_cache.end()) {
        auto hit = cached->second.find(c);
        if (hit != cached->second.end()) found = hit->second;
    } else {
        KeyboardMap map = create_keyboard_map(id, *current->data);
        // The lookup has to come before the map is moved into the cache. An empty map is cached
        // too, so a layout is translated once per injector.
        auto hit = map.find(c);
        if (hit != map.end()) found = hit->second;
        injector.layout_cache.emplace(std::string(id), std::move(map));
    }
    // An optional is needed here because code 0 is a valid result.
    return found ? *found : us_fallback(c);
}

KeyboardMap create_keyboard_map(std::string_view layout_id, const standin::tis::KeyLayoutData& data) {
    TW_INFO(kLogTarget, "Create keyboard map for {}", layout_id);
    KeyboardMap map;
    std::uint32_t dead_key_state = 0;
    const std::uint32_t keyboard_type = standin::tis::keyboard_type();
    for (KeyCode code = 0; code < kLayoutKeyCodes; ++code) {
        std::array<char16_t, kTranslateBufferUnits> units{};
        std::size_t length = 0;
        standin::tis::key_translate(data, code, standin::tis::kKeyActionDisplay, 0, keyboard_type,
                                    standin::tis::kTranslateOptionsBit31, dead_key_state, units.size(), length,
                                    units.data());
        if (length == 0) continue;
        // The reported length is capped at the four units of the buffer, so a report of 6 still
        // reads only 4.
        std::optional<char32_t> c = first_char_of_utf16(units.data(), length > units.size() ? units.size() : length);
        if (!c) continue;
        // Assignment overwrites, and codes rise through the loop, which is what makes the highest
        // key win; emplace would keep the lowest. Digits looked up through char_to_keycode never
        // depend on this, as they take the U.S. table.
        map[*c] = code;
    }
    return map;
}

// With `keep_flags` set, no event has its flags touched. Otherwise `flags` replaces them, and a
// value of 0 clears them on every key but F11. A null event is dropped without posting.
void post_keyboard_event(std::uint64_t flags, bool keep_flags, standin::cg::EventPtr event, KeyCode code) {
    if (!event) return;
    if (code == kF11KeyCode) {
        if (!keep_flags && flags != 0) standin::cg::event_set_flags(*event, flags);
    } else if (!keep_flags) {
        standin::cg::event_set_flags(*event, flags);
    }
    // The mark has to be on the event before it is posted, since whoever receives the event can
    // tell it from real input only by this field.
    standin::cg::event_set_integer_value_field(*event, standin::cg::kFieldSourceUserData, kInjectedEventMark);
    standin::cg::event_post(standin::cg::TapLocation::Hid, *event);
    // The event is released when `event` goes out of scope.
}

}  // namespace vantro::macos
