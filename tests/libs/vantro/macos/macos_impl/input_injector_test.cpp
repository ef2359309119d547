// Key codes, layout lookups with their cache and fallbacks, event posting and the injector's
// construction, against the recording stand-ins.
#include "macos/macos_impl/input_injector.hpp"

#include <gtest/gtest.h>

#include "standin/appkit_event.hpp"
#include "lib/log.hpp"

namespace {

using namespace vantro::macos;
using tarnwick::ipc::InputKey;
namespace key = tarnwick::ipc::key;
namespace cg = standin::cg;
namespace tis = standin::tis;

tis::InputSourcePtr source_with(std::optional<std::string> id, std::shared_ptr<const tis::KeyLayoutData> data) {
    return std::make_shared<const tis::InputSource>(tis::InputSource{std::move(id), std::move(data)});
}

// The U.S. layout with some keys typing something else.
std::shared_ptr<const tis::KeyLayoutData> us_with(std::initializer_list<std::pair<KeyCode, std::u16string>> keys) {
    auto data = std::make_shared<tis::KeyLayoutData>(*tis::us_layout());
    for (const auto& [code, text] : keys) data->keys[code] = text;
    return data;
}

class InjectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        tis::testing::reset_current_sources();
        cg::testing::clear_posted_events();
        cg::testing::set_event_sources_available(true);
        cg::testing::set_source_flags(0);
        standin::appkit::testing::set_double_click_answer({});
    }
    void TearDown() override { SetUp(); }

    InputInjector injector;
};

TEST_F(InjectorTest, NamedKeysMapToFixedCodes) {
    const std::pair<InputKey, KeyCode> cases[] = {
        {key::Alt{}, 58},        {key::Option{}, 58},      {key::Command{}, 55},   {key::Windows{}, 55},
        {key::F1{}, 122},        {key::F2{}, 120},         {key::F10{}, 109},      {key::F11{}, 103},
        {key::F12{}, 111},       {key::Numpad7{}, 89},     {key::Numpad8{}, 91},   {key::Numpad9{}, 92},
        {key::Clear{}, 71},      {key::NumLock{}, 71},     {key::RWin{}, 54},      {key::Equals{}, 81},
        {key::NumpadEnter{}, 76}, {key::RightAlt{}, 61},   {key::Cancel{}, kNoKeyCode},
        {key::Insert{}, kNoKeyCode}, {key::Apps{}, kNoKeyCode}, {key::Raw{56}, 56}, {key::Raw{0xFFFF}, kNoKeyCode},
    };
    for (const auto& [k, code] : cases) {
        EXPECT_EQ(key_to_keycode(injector, k), code) << InputKey::json_names[k.index()];
    }
}

TEST_F(InjectorTest, SeventeenUnitKeysHaveNoCode) {
    int without = 0;
    for (std::size_t i = 0; i + 2 < InputKey::json_names.size(); ++i) {
        InputKey k;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((I == i ? (k.as_variant().template emplace<I>(), 0) : 0), ...);
        }(std::make_index_sequence<InputKey::json_names.size() - 2>{});
        if (key_to_keycode(injector, k) == kNoKeyCode) ++without;
    }
    EXPECT_EQ(without, 17);
}

TEST_F(InjectorTest, CharactersOnTheUsLayout) {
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

TEST_F(InjectorTest, LayoutDecidesWhichKeyTypesACharacter) {
    // Keys 0 and 12 swapped, and the "1" key types "&".
    auto layout = us_with({{0, u"q"}, {12, u"a"}, {18, u"&"}});
    auto src = source_with("test.swapped", layout);
    tis::testing::set_current_sources(src, src, src);
    EXPECT_EQ(char_to_keycode(injector, U'a'), 12);
    EXPECT_EQ(char_to_keycode(injector, U'q'), 0);
    EXPECT_EQ(char_to_keycode(injector, U'&'), 18);
    EXPECT_EQ(char_to_keycode(injector, U'1'), 18);
}

TEST_F(InjectorTest, KeyboardMapKeepsHighestCodeAndSkipsBadUtf16) {
    auto layout = us_with({{5, u"a"}, {6, std::u16string(1, char16_t(0xD800))}, {7, u"\U0001F600"}, {8, u"xy"}});
    KeyboardMap map = create_keyboard_map("test.map", *layout);
    EXPECT_EQ(map.at(U'a'), 5);
    EXPECT_EQ(map.count(U'z'), 0u);
    EXPECT_EQ(map.at(U'\U0001F600'), 7);
    EXPECT_EQ(map.at(U'x'), 8);
    EXPECT_EQ(map.at(U'.'), 65);
    EXPECT_EQ(map.at(U'3'), 85);
}

TEST_F(InjectorTest, EachLayoutIsTranslatedOnce) {
    qel::log::ScopedCapture capture;
    std::size_t before = tis::testing::key_translations();
    EXPECT_EQ(char_to_keycode(injector, U'b'), 11);
    EXPECT_EQ(char_to_keycode(injector, U'c'), 8);
    EXPECT_EQ(tis::testing::key_translations() - before, tis::kLayoutKeys);
    ASSERT_EQ(injector.layout_cache.count(tis::kUsLayoutId), 1u);

    auto other = source_with("test.other", us_with({{0, u"q"}, {12, u"a"}}));
    tis::testing::set_current_sources(other, other, other);
    EXPECT_EQ(char_to_keycode(injector, U'a'), 12);
    EXPECT_EQ(char_to_keycode(injector, U'a'), 12);
    EXPECT_EQ(tis::testing::key_translations() - before, 2 * tis::kLayoutKeys);
    EXPECT_EQ(injector.layout_cache.size(), 2u);
    EXPECT_EQ(capture.sink().messages(),
              (std::vector<std::string>{"Create keyboard map for com.apple.keylayout.US",
                                        "Create keyboard map for test.other"}));
}

TEST_F(InjectorTest, UnusableSourcesFallBackToUsTableWithoutCaching) {
    auto layout = us_with({{0, u"q"}, {12, u"a"}});
    const struct {
        const char* what;
        tis::InputSourcePtr keyboard, keyboard_layout, ascii;
    } cases[] = {
        {"no sources", nullptr, nullptr, nullptr},
        {"no layout data", source_with("x", nullptr), source_with("y", nullptr), source_with("z", nullptr)},
        {"no id", source_with(std::nullopt, layout), nullptr, nullptr},
        {"id not UTF-8", source_with(std::string("bad\xff"), layout), nullptr, nullptr},
        {"id too long", source_with(std::string(255, 'i'), layout), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        InputInjector fresh;
        tis::testing::set_current_sources(c.keyboard, c.keyboard_layout, c.ascii);
        EXPECT_EQ(char_to_keycode(fresh, U'a'), 0) << c.what;
        EXPECT_EQ(char_to_keycode(fresh, U'A'), kNoKeyCode) << c.what;
        EXPECT_TRUE(fresh.layout_cache.empty()) << c.what;
    }
}

TEST_F(InjectorTest, LaterSourceServesWhenEarlierHasNoLayoutData) {
    auto layout = us_with({{0, u"q"}, {12, u"a"}});
    tis::testing::set_current_sources(source_with("input.method", nullptr), nullptr, source_with("test.ascii", layout));
    EXPECT_EQ(char_to_keycode(injector, U'a'), 12);
    EXPECT_EQ(injector.layout_cache.count("test.ascii"), 1u);
}

TEST_F(InjectorTest, PostingSetsFlagsExceptForF11WithoutFlags) {
    constexpr std::uint64_t kOwnFlags = 0x20000;
    cg::testing::set_source_flags(kOwnFlags);
    auto source = cg::event_source_create(cg::kStateCombinedSession);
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
        cg::testing::clear_posted_events();
        post_keyboard_event(c.flags, c.keep, cg::event_create_keyboard(source, c.code, false), c.code);
        auto posted = cg::testing::posted_events();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].tap, cg::TapLocation::Hid);
        EXPECT_EQ(posted[0].event.flags, c.expected) << c.code << " " << c.flags << " " << c.keep;
        EXPECT_EQ(cg::event_get_integer_value_field(posted[0].event, cg::kFieldSourceUserData), kInjectedEventMark);
        EXPECT_EQ(posted[0].event.keycode, c.code);
    }
}

TEST_F(InjectorTest, CreateTakesDoubleClickIntervalAndEventSource) {
    using Kind = standin::appkit::DoubleClickAnswer::Kind;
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
        standin::appkit::testing::set_double_click_answer(c.answer);
        InputInjector made = InputInjector::create();
        EXPECT_EQ(made.double_click_interval_ms, c.ms);
        EXPECT_EQ(capture.sink().contains(fmt::format("double click interval: {}ms", c.ms)), c.logged);
        ASSERT_TRUE(made.event_source);
        EXPECT_EQ(made.event_source->state_id, cg::kStateCombinedSession);
        EXPECT_EQ(made.counter, 1u);
        EXPECT_EQ(made.modifier_flags, 0u);
        EXPECT_FALSE(made.keep_flags);
        EXPECT_FALSE(made.pending_time);
    }
    cg::testing::set_event_sources_available(false);
    EXPECT_FALSE(InputInjector::create().event_source);
}

TEST_F(InjectorTest, ExceptionFromDoubleClickQueryEndsProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    standin::appkit::testing::set_double_click_answer(
        {standin::appkit::DoubleClickAnswer::Kind::Exception, 0, "NSInternalInconsistencyException"});
    EXPECT_DEATH(InputInjector::create(), "Uncaught exception NSInternalInconsistencyException");
}

}  // namespace
