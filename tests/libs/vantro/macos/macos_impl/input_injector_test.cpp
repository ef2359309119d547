// Key codes, layout lookups with their cache and fallbacks, event posting and the injector's
// construction, against the recording fakes and the Linux stand-in.
#include "macos/macos_impl/input_injector.hpp"

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "standin/fake/appkit_event.hpp"
#include "standin/fake/core_graphics.hpp"
#include "standin/fake/text_input_sources.hpp"

namespace {

using namespace vantro::macos;
using input_keys::InputKey;
namespace key = input_keys::key;
namespace cg = standin::cg;
namespace tis = standin::tis;
using standin::fake::make_source;
using standin::fake::ScriptedLayout;

// The U.S. layout with some keys typing something else.
std::shared_ptr<ScriptedLayout> us_with(std::initializer_list<std::pair<KeyCode, std::u16string>> keys) {
    // Each pair replaces the text of one key and leaves the other keys as the U.S. layout has
    // them. An empty list therefore gives the plain U.S. layout, which the dead key test builds
    // on.
    auto data = ScriptedLayout::us();
    for (const auto& [code, text] : keys) data->keys[code] = text;
    return data;
}

// The key without payload of the given name.
InputKey unit_key(std::string_view name) {
    // A name that matches nothing leaves this default key in place. The expectation at the end
    // then reports the name, but the test carries on with the default key.
    InputKey k;
    bool found = false;
    // Walks the names by index and emplaces the variant alternative with the same index, so
    // json_names and the alternatives must keep the same order. The last two entries are left out
    // because those keys carry a payload and can't be built from a name alone.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((InputKey::json_names[I] == name ? (k.as_variant().template emplace<I>(), found = true) : false), ...);
    }(std::make_index_sequence<InputKey::json_names.size() - 2>{});
    EXPECT_TRUE(found) << name;
    return k;
}

// Members are constructed in order and destroyed in reverse, so the fakes must stay declared above
// the injector: they are then in place before it is built and outlive it. GoogleTest makes a new
// fixture for each test, so every test starts with its own layout cache.
class InjectorTest : public ::testing::Test {
protected:
    standin::fake::ScopedCoreGraphics cg_;
    standin::fake::ScopedTextInputSources sources_;
    standin::fake::ScopedAppKit appkit_;
    InputInjector injector;
};

TEST_F(InjectorTest, EveryKeyMapsToItsCode) {
    // Several names may share one code, such as Alt and Option on 58 or Clear and NumLock on 71.
    // Rows with kNoKeyCode are keys that must be reported as having no code here, rather than
    // being mapped to a neighbour.
    const std::pair<std::string_view, KeyCode> table[] = {
        {"Alt", 58},        {"Option", 58},       {"Backspace", 51},  {"CapsLock", 57},     {"Command", 55},
        {"Meta", 55},       {"Super", 55},        {"Windows", 55},    {"Control", 59},      {"Delete", 117},
        {"DownArrow", 125}, {"UpArrow", 126},     {"LeftArrow", 123}, {"RightArrow", 124},  {"End", 119},
        {"Home", 115},      {"PageDown", 121},    {"PageUp", 116},    {"Escape", 53},       {"F1", 122},
        {"F2", 120},        {"F3", 99},           {"F4", 118},        {"F5", 96},           {"F6", 97},
        {"F7", 98},         {"F8", 100},          {"F9", 101},        {"F10", 109},         {"F11", 103},
        {"F12", 111},       {"Return", 36},       {"Shift", 56},      {"Space", 49},        {"Tab", 48},
        {"Numpad0", 82},    {"Numpad1", 83},      {"Numpad2", 84},    {"Numpad3", 85},      {"Numpad4", 86},
        {"Numpad5", 87},    {"Numpad6", 88},      {"Numpad7", 89},    {"Numpad8", 91},      {"Numpad9", 92},
        {"Clear", 71},      {"NumLock", 71},      {"Snapshot", 105},  {"Help", 114},        {"VolumeUp", 72},
        {"VolumeDown", 73}, {"Mute", 74},         {"RWin", 54},       {"Multiply", 67},     {"Add", 69},
        {"Subtract", 78},   {"Decimal", 65},      {"Divide", 75},     {"Equals", 81},       {"NumpadEnter", 76},
        {"RightShift", 60}, {"RightControl", 62}, {"RightAlt", 61},
        {"Cancel", kNoKeyCode},  {"Pause", kNoKeyCode},   {"Kana", kNoKeyCode},      {"Hangul", kNoKeyCode},
        {"Junja", kNoKeyCode},   {"Final", kNoKeyCode},   {"Hanja", kNoKeyCode},     {"Kanji", kNoKeyCode},
        {"Convert", kNoKeyCode}, {"Select", kNoKeyCode},  {"Print", kNoKeyCode},     {"Execute", kNoKeyCode},
        {"Insert", kNoKeyCode},  {"Sleep", kNoKeyCode},   {"Separator", kNoKeyCode}, {"Scroll", kNoKeyCode},
        {"Apps", kNoKeyCode},
    };
    // The table names every key without payload once.
    ASSERT_EQ(std::size(table), InputKey::json_names.size() - 2);
    for (const auto& [name, code] : table) EXPECT_EQ(key_to_keycode(injector, unit_key(name)), code) << name;

    // A character key goes through the layout, a raw key keeps its code.
    EXPECT_EQ(key_to_keycode(injector, key::Layout{U'b'}), 11);
    // Raw codes get no range check or translation. 0 is a real key (the one for "a"), so it must
    // not be taken for "no key", and values above 0x7F, the last code a layout is asked about,
    // pass through as well.
    for (std::uint16_t raw : {0, 56, 0x7F, 0xFFFE, 0xFFFF}) EXPECT_EQ(key_to_keycode(injector, key::Raw{raw}), raw);
}

TEST_F(InjectorTest, WithoutAKeyboardLayoutTheUsTableAnswersEveryCharacter) {
    // The Linux stand-in has no current layout: every character goes through the fallback.
    tis::install_text_input_sources(nullptr);
    const std::pair<char32_t, KeyCode> us[] = {
        {U'\'', 39}, {U',', 43}, {U'-', 27}, {U'.', 47}, {U'/', 44}, {U'0', 29}, {U'1', 18}, {U'2', 19},
        {U'3', 20},  {U'4', 21}, {U'5', 23}, {U'6', 22}, {U'7', 26}, {U'8', 28}, {U'9', 25}, {U';', 41},
        {U'=', 24},  {U'[', 33}, {U'\\', 42}, {U']', 30}, {U'`', 50}, {U'a', 0},  {U'b', 11}, {U'c', 8},
        {U'd', 2},   {U'e', 14}, {U'f', 3},  {U'g', 5},  {U'h', 4},  {U'i', 34}, {U'j', 38}, {U'k', 40},
        {U'l', 37},  {U'm', 46}, {U'n', 45}, {U'o', 31}, {U'p', 35}, {U'q', 12}, {U'r', 15}, {U's', 1},
        {U't', 17},  {U'u', 32}, {U'v', 9},  {U'w', 13}, {U'x', 7},  {U'y', 16}, {U'z', 6},
    };
    // As a map, the table also answers for characters it lacks: a miss in the loop below means
    // kNoKeyCode is expected.
    std::map<char32_t, KeyCode> expected(std::begin(us), std::end(us));
    // Every other character, inside the range (capitals, "(", "@", "^", "_" ...) or outside it.
    for (char32_t c = 0; c < 0x180; ++c) {
        auto it = expected.find(c);
        // For example "a" (97) must give 0 while "A" (65) must give kNoKeyCode. The cast prints
        // the code point as a number, since many of these characters are not printable.
        EXPECT_EQ(char_to_keycode(injector, c), it == expected.end() ? kNoKeyCode : it->second)
            << static_cast<std::uint32_t>(c);
    }
    // The highest Unicode code point, far beyond the table, must be a plain miss too.
    EXPECT_EQ(char_to_keycode(injector, U'\U0010FFFF'), kNoKeyCode);
    // Answers from the fallback leave no entry behind, so the cache holds only maps built from a
    // real layout.
    EXPECT_TRUE(injector.layout_cache.empty());
}

TEST_F(InjectorTest, CharactersOnTheUsLayout) {
    // The fixture's default sources supply the U.S. layout here. The last row holds characters
    // that no key types without a modifier, so neither the layout nor the table has them.
    const std::pair<char32_t, KeyCode> cases[] = {
        {U'a', 0},   {U'z', 6},   {U'1', 18},  {U'0', 29}, {U'\'', 39}, {U'`', 50},
        // Only the numeric keypad types these.
        {U'*', 67},  {U'+', 69},
        // Looked up in the U.S. table, not the layout (whose keypad key would be higher).
        {U'.', 47},  {U'-', 27},  {U'/', 44},  {U'=', 24},
        {U'A', kNoKeyCode}, {U'@', kNoKeyCode}, {U'_', kNoKeyCode}, {U'\u00e9', kNoKeyCode},
    };
    for (const auto& [c, code] : cases) {
        EXPECT_EQ(key_to_keycode(injector, key::Layout{c}), code) << static_cast<std::uint32_t>(c);
    }
}

TEST_F(InjectorTest, DeadKeyStateCarriesToTheNextKeyCode) {
    // Key 0 is a dead accent: it types nothing, and the key after it (1) then types "á"
    // instead of "s"; the state is spent on that key, so key 2 types "d" again.
    auto layout = us_with({});
    // The 7 is an arbitrary state number. It only has to match the first half of the key in the
    // composed entry, whose second half is the key code pressed next.
    layout->dead_keys[0] = 7;
    layout->composed[{7, 1}] = u"\u00e1";
    KeyboardMap map = create_keyboard_map("test.dead", *layout);
    // Key 0 now types nothing and key 1 types the composed character, so both "a" and "s" vanish
    // from the map instead of keeping their U.S. codes.
    EXPECT_EQ(map.count(U'a'), 0u);
    EXPECT_EQ(map.count(U's'), 0u);
    EXPECT_EQ(map.at(U'\u00e1'), 1);
    EXPECT_EQ(map.at(U'd'), 2);  // the state was spent on key 1

    // The same layout through the injector: "á" is not in the U.S. table, so the answer 1 can only
    // come from the translated map.
    auto src = make_source("test.dead", layout);
    sources_->set_current_sources(src, src, src);
    EXPECT_EQ(char_to_keycode(injector, U'\u00e1'), 1);
}

TEST_F(InjectorTest, LayoutDecidesWhichKeyTypesACharacter) {
    // Keys 0 and 12 swapped, and the "1" key types "&".
    auto layout = us_with({{0, u"q"}, {12, u"a"}, {18, u"&"}});
    auto src = make_source("test.swapped", layout);
    sources_->set_current_sources(src, src, src);
    EXPECT_EQ(char_to_keycode(injector, U'a'), 12);
    EXPECT_EQ(char_to_keycode(injector, U'q'), 0);
    EXPECT_EQ(char_to_keycode(injector, U'&'), 18);
    // No main key types "1" any more, yet the answer is 18 from the U.S. table and not 83, the
    // keypad key. Digits thus don't follow the layout, while letters do.
    EXPECT_EQ(char_to_keycode(injector, U'1'), 18);
}

TEST_F(InjectorTest, KeyboardMapKeepsHighestCodeAndSkipsBadUtf16) {
    // Key 5 competes with key 0 for "a", key 6 types a lone surrogate, key 7 a surrogate pair that
    // forms one character, and key 8 two characters.
    auto layout = us_with({{5, u"a"}, {6, std::u16string(1, char16_t(0xD800))}, {7, u"\U0001F600"}, {8, u"xy"}});
    KeyboardMap map = create_keyboard_map("test.map", *layout);
    // Codes are visited upwards and a later key overwrites an earlier one, so 5 wins over 0 here.
    // In the same way the keypad wins below: 65 over 47 for "." and 85 over 20 for "3".
    EXPECT_EQ(map.at(U'a'), 5);
    // Key 6 was the one typing "z". Its lone surrogate is dropped without an entry, and the keys
    // after it are still mapped.
    EXPECT_EQ(map.count(U'z'), 0u);
    EXPECT_EQ(map.at(U'\U0001F600'), 7);
    // Only the first character of a longer text counts, so "xy" maps "x" to 8, above its usual
    // code 7.
    EXPECT_EQ(map.at(U'x'), 8);
    EXPECT_EQ(map.at(U'.'), 65);
    EXPECT_EQ(map.at(U'3'), 85);
}

TEST_F(InjectorTest, EachLayoutIsTranslatedOnce) {
    // Must be in place before the first lookup, because the message is logged when a map is built.
    qel::log::ScopedCapture capture;
    EXPECT_EQ(char_to_keycode(injector, U'b'), 11);
    EXPECT_EQ(char_to_keycode(injector, U'c'), 8);
    // Two lookups cost one pass over codes 0 to 127; a second translation would make this 256.
    EXPECT_EQ(sources_->us_layout().translations(), 128u);
    ASSERT_EQ(injector.layout_cache.count(standin::fake::kUsLayoutId), 1u);

    auto other_layout = us_with({{0, u"q"}, {12, u"a"}});
    auto other = make_source("test.other", other_layout);
    sources_->set_current_sources(other, other, other);
    EXPECT_EQ(char_to_keycode(injector, U'a'), 12);
    EXPECT_EQ(char_to_keycode(injector, U'a'), 12);
    EXPECT_EQ(other_layout->translations(), 128u);
    // The cache is keyed by source id, so switching layouts adds an entry and keeps the earlier
    // one.
    EXPECT_EQ(injector.layout_cache.size(), 2u);
    EXPECT_EQ(capture.sink().messages(),
              (std::vector<std::string>{"Create keyboard map for com.apple.keylayout.US",
                                        "Create keyboard map for test.other"}));
}

TEST_F(InjectorTest, UnusableSourcesFallBackToUsTableWithoutCaching) {
    // This layout puts "a" on key 12, so an answer of 0 below proves that the source was rejected
    // and the U.S. table was used.
    auto layout = us_with({{0, u"q"}, {12, u"a"}});
    const struct {
        const char* what;
        tis::InputSourcePtr keyboard, keyboard_layout, ascii;
    } cases[] = {
        {"no sources", nullptr, nullptr, nullptr},
        {"no layout data", make_source("x", nullptr), make_source("y", nullptr), make_source("z", nullptr)},
        {"no id", make_source(std::nullopt, layout), nullptr, nullptr},
        {"id not UTF-8", make_source(std::string("bad\xff"), layout), nullptr, nullptr},
        {"id too long", make_source(std::string(255, 'i'), layout), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // A new injector for each case keeps the cache check independent of the cases before it.
        InputInjector fresh;
        sources_->set_current_sources(c.keyboard, c.keyboard_layout, c.ascii);
        EXPECT_EQ(char_to_keycode(fresh, U'a'), 0) << c.what;
        EXPECT_EQ(char_to_keycode(fresh, U'A'), kNoKeyCode) << c.what;
        EXPECT_TRUE(fresh.layout_cache.empty()) << c.what;
    }
}

TEST_F(InjectorTest, LaterSourceServesWhenEarlierHasNoLayoutData) {
    auto layout = us_with({{0, u"q"}, {12, u"a"}});
    // The sources are tried in order: the first has no layout data, the second is null, the third
    // serves. The map is cached under the id of the source that served, not under that of the
    // first.
    sources_->set_current_sources(make_source("input.method", nullptr), nullptr, make_source("test.ascii", layout));
    EXPECT_EQ(char_to_keycode(injector, U'a'), 12);
    EXPECT_EQ(injector.layout_cache.count("test.ascii"), 1u);
}

TEST_F(InjectorTest, PostingSetsFlagsExceptForF11WithoutFlags) {
    constexpr std::uint64_t kOwnFlags = 0x20000;
    // Set before the events are created, so they start out with these flags. The value differs
    // from the 0x100000 passed in, which lets the result show which of the two survived.
    cg_->set_source_flags(kOwnFlags);
    auto source = cg::event_source_create(cg::kStateCombinedSession);
    // With keep set, the event's own flags stay. Otherwise they are overwritten, even by 0, as for
    // code 56. Code 103 (F11) is the exception: with 0 it keeps its own flags, with 0x100000 it
    // takes them.
    const struct {
        KeyCode code;
        std::uint64_t flags;
        bool keep;
        std::uint64_t expected;
    } cases[] = {
        {103, 0, false, kOwnFlags}, {103, 0x100000, false, 0x100000}, {103, 0x100000, true, kOwnFlags},
        {56, 0, false, 0},          {56, 0x100000, false, 0x100000},  {56, 0, true, kOwnFlags},
    };
    for (const auto& c : cases) {
        // Drops the event of the previous case, so the count below covers just this one.
        cg_->clear_posted_events();
        post_keyboard_event(c.flags, c.keep, cg::event_create_keyboard(source, c.code, false), c.code);
        auto posted = cg_->posted_events();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].tap, cg::TapLocation::Hid);
        EXPECT_EQ(cg::event_get_flags(*posted[0].event), c.expected) << c.code << " " << c.flags << " " << c.keep;
        EXPECT_EQ(cg::event_get_integer_value_field(*posted[0].event, cg::kFieldSourceUserData), kInjectedEventMark);
        EXPECT_EQ(cg::event_get_integer_value_field(*posted[0].event, cg::kFieldKeyboardKeycode), c.code);
    }
}

TEST_F(InjectorTest, CreateTakesDoubleClickIntervalAndEventSource) {
    using Kind = standin::appkit::DoubleClickAnswer::Kind;
    // Seconds become milliseconds: 0.25 gives 250. Zero, negative and missing answers keep the
    // default of 500 and log nothing. 1e10 s would be 1e13 ms, which is clamped to the largest
    // 32-bit value.
    const struct {
        standin::appkit::DoubleClickAnswer answer;
        std::uint32_t ms;
        bool logged;
    } cases[] = {
        {{Kind::NoClass, 0, {}}, 500, false},
        {{Kind::Seconds, 0.25, {}}, 250, true},
        {{Kind::Seconds, 0, {}}, 500, false},
        {{Kind::Seconds, -1, {}}, 500, false},
        {{Kind::Seconds, 1e10, {}}, 4294967295u, true},
    };
    for (const auto& c : cases) {
        qel::log::ScopedCapture capture;
        appkit_->set_double_click_answer(c.answer);
        InputInjector made = InputInjector::create();
        EXPECT_EQ(made.double_click_interval_ms, c.ms);
        EXPECT_EQ(capture.sink().contains(fmt::format("double click interval: {}ms", c.ms)), c.logged);
        ASSERT_TRUE(made.event_source);
        EXPECT_EQ(cg::event_source_state_id(*made.event_source), cg::kStateCombinedSession);
        EXPECT_EQ(made.counter, 1u);
        EXPECT_EQ(made.modifier_flags, 0u);
        EXPECT_FALSE(made.keep_flags);
        EXPECT_FALSE(made.pending_time);
    }
    // Done after the loop, whose cases need a source. Creation still returns an injector, only
    // with a null event source, so users of that member must check it.
    cg_->set_event_sources_available(false);
    EXPECT_FALSE(InputInjector::create().event_source);
}

TEST_F(InjectorTest, ExceptionFromDoubleClickQueryKeepsTheDefaultAndIsLogged) {
    qel::log::ScopedCapture capture;
    // The line break in the exception text must come out escaped in the log, so that the text
    // can't start a line of its own.
    appkit_->set_double_click_answer(
        {standin::appkit::DoubleClickAnswer::Kind::Exception, 0, "NSInternalInconsistencyException\nforged"});
    InputInjector made = InputInjector::create();
    EXPECT_EQ(made.double_click_interval_ms, 500u);
    EXPECT_TRUE(made.event_source);
    auto records = capture.sink().records();
    // Exactly one record: the error replaces the usual interval message and does not come on top
    // of it.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, qel::log::Level::Error);
    EXPECT_EQ(records[0].target, "vantro::macos::macos_impl");
    EXPECT_EQ(records[0].message,
              "Uncaught exception \"NSInternalInconsistencyException\\nforged\" from the double click interval "
              "query, keeping 500ms");
}

}  // namespace
