// Stuck-key release: hold limit, exit guard, key-ups through the injector and through event
// simulation, and the simulated events' conversion.
#include "server/input_service/input_service.hpp"

#include <gtest/gtest.h>

#include "standin/fake/core_graphics.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "privacy_unit/privacy_unit.hpp"
#include "standin/fake/text_input_sources.hpp"
#include "support/process_state.hpp"

namespace {

using namespace tarnwick::server::input_service;
namespace cg = standin::cg;
using std::chrono::milliseconds;

// Modifier flags: shift, command, numeric pad, function key, plus a device bit.
constexpr std::uint64_t kShift = 0x20000;
constexpr std::uint64_t kCommand = 0x100000;
constexpr std::uint64_t kNumericPad = 0x200000;
constexpr std::uint64_t kFn = 0x800000;
// Unlike bit 0x1, which the mask test adds to its flags, this one lies inside the three key-up
// masks 0x5F0100, 0x3F0100 and 0x7F0100, so a masked key-up keeps it.
constexpr std::uint64_t kDeviceBit = 0x100;

std::int64_t keycode_of(const cg::Event& e) { return cg::event_get_integer_value_field(e, cg::kFieldKeyboardKeycode); }

// The service's key table and simulation target outlive a single test, so the fixture resets them
// on both sides of a test. The recording fake is declared first and therefore destroyed last,
// after the input sources.
class InputServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        qel::test::reset_process_state();
        set_simulation_target(std::nullopt, nullptr);
    }
    // Draining comes first: a test such as ExitFixRunsOnce ends with a key-up task still queued,
    // and that task has to run while the fake exists and before the state it works on is reset.
    void TearDown() override {
        drain_main_queue();
        SetUp();
    }

    standin::fake::RecordingCoreGraphics& g() { return *fake_; }
    // Runs what is queued on the main queue now; returns how many tasks were waiting.
    std::size_t drain_main_queue() {
        // Counted before the run, because running empties the queue. A task queued by another task
        // during the run is not part of the result.
        const std::size_t pending = g().pending_main_tasks();
        g().run_main_queue();
        return pending;
    }
    // The result holds the events posted since the last clear_posted_events, not just those of
    // this drain. A test that releases keys more than once clears in between if it wants to look
    // at index 0.
    std::vector<standin::fake::RecordingCoreGraphics::PostedEvent> run_queue() {
        drain_main_queue();
        return g().posted_events();
    }

    standin::fake::ScopedCoreGraphics fake_;
    standin::fake::ScopedTextInputSources sources_;
};

// The limit is 360000 ms and inclusive: 359999 ms keeps the key, 360000 releases it. A press time
// 500000 ms ahead gives a negative age, which must count as not expired instead of wrapping to a
// huge one. At exit the age plays no part, so even that key is released. Passing the same `now` to
// both calls keeps the boundary exact.
TEST_F(InputServiceTest, HoldLimitDecidesUnlessAtExit) {
    const auto now = Clock::now();
    const struct {
        const char* what;
        Clock::time_point since;
        bool at_exit;
        bool released;
    } cases[] = {
        {"just under the limit", now - milliseconds(359999), false, false},
        {"at the limit", now - milliseconds(360000), false, true},
        {"long held", now - milliseconds(3600000), false, true},
        {"down in the future", now + milliseconds(500000), false, false},
        {"just pressed, at exit", now, true, true},
        {"future, at exit", now + milliseconds(500000), true, true},
    };
    for (const auto& c : cases) {
        // The cases that expect no release leave their key in the table, and it would be counted
        // in the next case without this reset.
        detail::reset_key_state_for_testing();
        record_key_state_at(ValueKey{3}, true, c.since);
        release_stuck_keys_at(c.at_exit, now);
        // The entry leaves the table during the release call itself, while the key-up waits on the
        // main queue. The two checks therefore look at separate effects: table count first, then
        // one queued task for a released key.
        EXPECT_EQ(detail::keys_down_count_for_testing(), c.released ? 0u : 1u) << c.what;
        EXPECT_EQ(drain_main_queue(), c.released ? 1u : 0u) << c.what;
    }
}

TEST_F(InputServiceTest, RecordReplacesAndRemoves) {
    const auto now = Clock::now();
    record_key_state_at(ValueKey{5}, true, now - milliseconds(400000));
    record_key_state_at(ValueKey{5}, true, now);  // pressed again: the new time counts
    // Same number 5 but a different kind of key, so it is an entry of its own beside the value key
    // and the count becomes 2.
    record_key_state_at(PlatformKey{4, 5}, true, now - milliseconds(400000));
    EXPECT_EQ(detail::keys_down_count_for_testing(), 2u);
    // Only the platform key is 400000 ms old. Had the second press of the value key not replaced
    // its first time, that key would be past the limit too and the count would drop to 0.
    release_stuck_keys_at(false, now);
    EXPECT_EQ(detail::keys_down_count_for_testing(), 1u);
    record_key_state(ValueKey{5}, false);
    EXPECT_EQ(detail::keys_down_count_for_testing(), 0u);
}

TEST_F(InputServiceTest, ExitFixRunsOnce) {
    qel::log::ScopedCapture capture;
    record_key_state(ValueKey{29}, true);
    // The key was pressed a moment ago, far below the hold limit, so its release here shows that
    // the exit path ignores the age.
    fix_key_down_timeout_at_exit();
    EXPECT_EQ(detail::keys_down_count_for_testing(), 0u);
    EXPECT_EQ(g().pending_main_tasks(), 1u);
    auto records = capture.sink().records();
    // A single record is expected because the queue has not been drained: the key-up's own "Fixed
    // ..." record comes only when its task runs.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "fix_key_down_timeout_at_exit");
    EXPECT_EQ(records[0].target, qel::log::target::input_service);
    EXPECT_EQ(records[0].level, qel::log::Level::Info);

    // Cleared so that the final check covers the second call alone. That call must leave the newly
    // pressed key in the table, queue nothing (the one pending task is still the first call's) and
    // log nothing.
    capture.sink().clear();
    record_key_state(ValueKey{29}, true);
    fix_key_down_timeout_at_exit();
    EXPECT_EQ(detail::keys_down_count_for_testing(), 1u);
    EXPECT_EQ(g().pending_main_tasks(), 1u);
    EXPECT_TRUE(capture.sink().records().empty());
}

TEST_F(InputServiceTest, ValueKeysReleaseThroughInjector) {
    // Events start with these flags; the injector posts key-ups with its own (none).
    g().set_source_flags(kShift);
    // `code` is the key code expected in the posted event, or nullopt where the value names no key
    // and nothing may be posted or logged. Small values pick a control key, such as 3 for
    // CapsLock. Characters are stored as 9999 plus the code point, so 10096 is 'a' with key code
    // 0. 0xD800 is a surrogate and no character, so it turns into '\0'. Cancel and '\0' are still
    // posted, with 0xFFFF as their key code.
    const struct {
        std::uint64_t value;
        std::optional<std::uint16_t> code;
        const char* record;
    } cases[] = {
        {3, 57, "Fixed CapsLock timeout"},
        {45, 58, "Fixed Alt timeout"},
        {75, 61, "Fixed RightAlt timeout"},
        {43, 0xFFFF, "Fixed Cancel timeout"},
        {9999 + 97, 0, "Fixed Layout('a') timeout"},
        {9999 + 39, 39, "Fixed Layout('\\'') timeout"},
        {9999 + 0xD800, 0xFFFF, "Fixed Layout('\\0') timeout"},
        {0, std::nullopt, nullptr},
        {76, std::nullopt, nullptr},
        {100, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        // Posted events pile up across the cases, and the size check below expects those of this
        // case alone.
        g().clear_posted_events();
        qel::log::ScopedCapture capture;
        record_key_state_at(ValueKey{c.value}, true, Clock::now());
        release_stuck_keys(true);
        // The queue has to run before the records are read, since both the key-up and its debug
        // record come from the queued task.
        auto posted = run_queue();
        // The injector's own records (a keyboard map built) are not the release's.
        std::vector<qel::log::CaptureSink::Captured> records;
        for (auto& r : capture.sink().records()) {
            if (r.target == qel::log::target::input_service) records.push_back(r);
        }
        if (!c.code) {
            EXPECT_TRUE(posted.empty()) << c.value;
            EXPECT_TRUE(records.empty()) << c.value;
            continue;
        }
        // Fatal, unlike most checks here, because the lines below index posted[0].
        ASSERT_EQ(posted.size(), 1u) << c.value;
        const cg::Event& e = *posted[0].event;
        EXPECT_EQ(cg::event_get_type(e), cg::EventType::KeyUp);
        EXPECT_EQ(keycode_of(e), *c.code) << c.value;
        EXPECT_EQ(cg::event_get_flags(e), 0u) << c.value;
        EXPECT_EQ(cg::event_get_integer_value_field(e, cg::kFieldSourceUserData), 100);
        EXPECT_EQ(posted[0].tap, cg::TapLocation::Hid);
        ASSERT_EQ(records.size(), 1u) << c.value;
        EXPECT_EQ(records[0].message, c.record);
        EXPECT_EQ(records[0].level, qel::log::Level::Debug);
        EXPECT_EQ(records[0].target, qel::log::target::input_service);
    }
}

TEST_F(InputServiceTest, NoEventSourceMeansNoKeyUpAndNoRecord) {
    // The injector is created once per process, so this runs in a child of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test binary anew for the child, so no earlier test has
    // created the injector there and it meets the missing event sources at creation. Exit status 0
    // needs all three: no event posted, no "Fixed" record, and the key gone from the table
    // although no key-up could be made.
    EXPECT_EXIT(
        {
            g().set_event_sources_available(false);
            qel::log::ScopedCapture capture;
            record_key_state(ValueKey{3}, true);
            release_stuck_keys(true);
            bool quiet = run_queue().empty() && !capture.sink().contains("Fixed");
            std::exit(quiet && detail::keys_down_count_for_testing() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(InputServiceTest, PlatformKeysReleaseOnlyWithPostLocation) {
    record_key_state(PlatformKey{4, 56}, true);
    record_key_state(PlatformKey{3, 56}, true);
    release_stuck_keys(true);
    // No simulation target is set yet, so there is no tap location to post at and both platform
    // keys come to nothing.
    EXPECT_TRUE(run_queue().empty());

    auto source = cg::event_source_create(cg::kStatePrivate);
    set_simulation_target(cg::TapLocation::Session, source);
    record_key_state(PlatformKey{4, 56}, true);
    record_key_state(PlatformKey{3, 56}, true);
    release_stuck_keys(true);
    auto posted = run_queue();
    // Two keys were released but one event is expected: the key starting with 3 cannot be turned
    // into an event, just as RawSimKey{3, 56} fails in SimulatedEventConversion. The failure of
    // one must not stop the other.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].tap, cg::TapLocation::Session);
    EXPECT_EQ(cg::event_get_type(*posted[0].event), cg::EventType::KeyUp);
    EXPECT_EQ(keycode_of(*posted[0].event), 56);
    // Made from the simulation target's source, not the injector's (combined session).
    EXPECT_EQ(cg::event_get_integer_value_field(*posted[0].event, cg::kFieldSourceStateID), cg::kStatePrivate);
}

TEST_F(InputServiceTest, OnlyTheInjectorsTaggedKeyUpsPassThePrivacyTap) {
    ASSERT_TRUE(privacy_unit::MacSetPrivacyMode(true));  // no display: input blocking only

    // A key-up through the injector carries the tag, so the tap lets it through.
    record_key_state(ValueKey{3}, true);
    release_stuck_keys(true);
    auto posted = run_queue();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(cg::event_get_integer_value_field(*posted[0].event, cg::kFieldSourceUserData), 100);
    // The fake runs a posted event past the installed tap and notes in `delivered` whether it came
    // through.
    EXPECT_TRUE(posted[0].delivered);

    // A simulated key-up carries none: from the hardware state it is swallowed like input.
    set_simulation_target(cg::TapLocation::Hid, cg::event_source_create(cg::kStateHidSystem));
    // Drops the injector's delivered key-up, so that posted[0] below is the simulated one.
    g().clear_posted_events();
    record_key_state(PlatformKey{4, 56}, true);
    release_stuck_keys(true);
    posted = run_queue();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(cg::event_get_integer_value_field(*posted[0].event, cg::kFieldSourceUserData), 0);
    EXPECT_FALSE(posted[0].delivered);

    EXPECT_TRUE(privacy_unit::MacSetPrivacyMode(false));
}

TEST_F(InputServiceTest, KeyReleaseMasksFlagsByKeyCode) {
    // The sum is 0xB20101. Masking with 0x5F0100 leaves 0x120100, that is shift, command and the
    // device bit. Both 0x3F0100 and 0x7F0100 leave 0x320100, as bit 0x400000 is not set here;
    // KeyUpMaskByKeyCode tells those two apart.
    constexpr std::uint64_t kAll = kShift | kCommand | kNumericPad | kFn | kDeviceBit | 0x1;
    g().set_source_flags(kAll);
    auto source = cg::event_source_create(cg::kStatePrivate);
    // The pair of rows for 123 shows that only releases are masked: the press keeps all flags.
    // Code 56 stands for the codes without a mask, whose releases stay unchanged too.
    const struct {
        std::uint16_t code;
        bool release;
        std::uint64_t flags;
    } cases[] = {
        {123, true, kAll & 0x5F0100},  // arrows drop the numeric-pad and fn flags
        {123, false, kAll},
        {114, true, kAll & 0x3F0100},
        {122, true, kAll & 0x7F0100},
        {145, true, kAll & 0x7F0100},
        {56, true, kAll},
    };
    for (const auto& c : cases) {
        SimulatedEvent event = c.release ? SimulatedEvent(sim::KeyRelease{RawSimKey{4, c.code}})
                                         : SimulatedEvent(sim::KeyPress{RawSimKey{4, c.code}});
        auto converted = simulated_event_to_cgevent(event, source);
        ASSERT_TRUE(converted) << c.code;
        EXPECT_EQ(cg::event_get_flags(**converted), c.flags) << c.code << " " << c.release;
        EXPECT_EQ(cg::event_get_type(**converted), c.release ? cg::EventType::KeyUp : cg::EventType::KeyDown);
    }
}

TEST_F(InputServiceTest, SimulatedEventConversion) {
    auto source = cg::event_source_create(cg::kStatePrivate);
    g().set_pointer_location({12.5, 40});
    // These must give an error, not a clamped or substituted event. The wheel rows are one step
    // outside the 32-bit range, 2147483648 and -2147483649, and are computed in 64 bits so that
    // the test's own sum does not overflow.
    const SimulatedEvent failing[] = {
        sim::KeyPress{RawSimKey{3, 56}},
        sim::KeyRelease{IndexedSimKey{22, 0}},
        sim::ButtonPress{SimButton::Middle},
        sim::ButtonRelease{SimButton::Back},
        sim::Wheel{std::int64_t{INT32_MAX} + 1, 0},
        sim::Wheel{0, std::int64_t{INT32_MIN} - 1},
    };
    for (const auto& event : failing) {
        auto converted = simulated_event_to_cgevent(event, source);
        ASSERT_FALSE(converted) << event.index();
        EXPECT_EQ(converted.error().text, "Could not simulate event");
    }

    // INT32_MAX is the largest delta accepted, the counterpart of the failing row above. The two
    // values change places on the way: the second one ends up on axis 1 and the first one, -3, on
    // axis 2.
    auto wheel = simulated_event_to_cgevent(sim::Wheel{-3, INT32_MAX}, source);
    ASSERT_TRUE(wheel);
    EXPECT_EQ(cg::event_get_type(**wheel), cg::EventType::ScrollWheel);
    // In pixels (continuous), and with two wheels: the second axis holds the second delta.
    EXPECT_EQ(cg::event_get_integer_value_field(**wheel, cg::kFieldScrollWheelIsContinuous), 1);
    EXPECT_EQ(cg::event_get_integer_value_field(**wheel, cg::kFieldScrollWheelDeltaAxis1), INT32_MAX);
    EXPECT_EQ(cg::event_get_integer_value_field(**wheel, cg::kFieldScrollWheelDeltaAxis2), -3);

    // A button event has no position of its own, so it takes the pointer location set at the top
    // of the test. The mouse move further down carries its own coordinates, which may be negative.
    auto press = simulated_event_to_cgevent(sim::ButtonPress{SimButton::Right}, source);
    ASSERT_TRUE(press);
    EXPECT_EQ(cg::event_get_type(**press), cg::EventType::RightMouseDown);
    EXPECT_EQ(cg::event_get_location(**press), (cg::Point{12.5, 40}));
    auto release = simulated_event_to_cgevent(sim::ButtonRelease{SimButton::Left}, source);
    ASSERT_TRUE(release);
    EXPECT_EQ(cg::event_get_type(**release), cg::EventType::LeftMouseUp);

    auto move = simulated_event_to_cgevent(sim::MouseMove{1.5, -2}, source);
    ASSERT_TRUE(move);
    EXPECT_EQ(cg::event_get_type(**move), cg::EventType::MouseMoved);
    EXPECT_EQ(cg::event_get_location(**move), (cg::Point{1.5, -2}));

    // In the first three rows the key code follows from the index alone, for example index 10
    // gives 0x7A (122). The last row passes 0x77 as the second number and expects that same number
    // back as the key code.
    const std::pair<IndexedSimKey, std::uint16_t> indexed[] = {
        {{0, 0}, 0x3A}, {{10, 0}, 0x7A}, {{81, 0}, 0x04}, {{145, 0x77}, 0x77},
    };
    for (const auto& [k, code] : indexed) {
        auto key = simulated_event_to_cgevent(sim::KeyPress{k}, source);
        ASSERT_TRUE(key) << int(k.index);
        EXPECT_EQ(keycode_of(**key), code);
    }
}

TEST_F(InputServiceTest, FailedSimulationPostsNothing) {
    set_simulation_target(cg::TapLocation::Hid, nullptr);
    simulate_event(sim::ButtonPress{SimButton::Middle});
    EXPECT_TRUE(g().posted_events().empty());
    // simulate_event posts directly and not through the main queue, so the event is there without
    // a drain. A null source is enough for this; the middle button above fails in conversion,
    // before anything is posted.
    simulate_event(sim::ButtonPress{SimButton::Left});
    EXPECT_EQ(g().posted_events().size(), 1u);
}

TEST_F(InputServiceTest, ControlKeyTableHasItsSeventyFiveRows) {
    const char* const rows[] = {
        nullptr,      "Alt",       "Backspace", "CapsLock",  "Control",     "Delete",      "DownArrow",
        "End",        "Escape",    "F1",        "F10",       "F11",         "F12",         "F2",
        "F3",         "F4",        "F5",        "F6",        "F7",          "F8",          "F9",
        "Home",       "LeftArrow", "Meta",      "Option",    "PageDown",    "PageUp",      "Return",
        "RightArrow", "Shift",     "Space",     "Tab",       "UpArrow",     "Numpad0",     "Numpad1",
        "Numpad2",    "Numpad3",   "Numpad4",   "Numpad5",   "Numpad6",     "Numpad7",     "Numpad8",
        "Numpad9",    "Cancel",    "Clear",     "Alt",       "Pause",       "Kana",        "Hangul",
        "Junja",      "Final",     "Hanja",     "Kanji",     "Convert",     "Select",      "Print",
        "Execute",    "Snapshot",  "Insert",    "Help",      "Sleep",       "Separator",   "Scroll",
        "NumLock",    "RWin",      "Apps",      "Multiply",  "Add",         "Subtract",    "Decimal",
        "Divide",     "Equals",    "NumpadEnter", "RightShift", "RightControl", "RightAlt",
    };
    // 75 names plus the empty row for code 0, which keeps the array index equal to the code. "Alt"
    // stands at both 1 and 45, so a name does not lead back to a single code.
    ASSERT_EQ(std::size(rows), 76u);
    for (std::uint64_t code = 0; code < std::size(rows); ++code) {
        auto key = control_key(code);
        if (rows[code] == nullptr) {
            EXPECT_FALSE(key) << code;
            continue;
        }
        ASSERT_TRUE(key) << code;
        EXPECT_EQ(input_key_name(*key), rows[code]) << code;
    }
    // 76 is the first value past the table and 9998 the last one below the character range, so the
    // gap between them must name no key.
    for (std::uint64_t code : {76u, 77u, 1000u, 9998u}) EXPECT_FALSE(control_key(code)) << code;
    EXPECT_FALSE(value_key_to_input_key(9998));
    EXPECT_EQ(input_key_name(*value_key_to_input_key(9999 + 0x20AC)), "Layout('\u20ac')");
    // Characters that would reorder or break the record are written as escapes.
    EXPECT_EQ(input_key_name(*value_key_to_input_key(9999 + 0x202E)), R"(Layout('\u{202e}'))");
    EXPECT_EQ(input_key_name(*value_key_to_input_key(9999 + 0x85)), R"(Layout('\u{85}'))");
}

TEST_F(InputServiceTest, KeyUpMaskByKeyCode) {
    std::map<std::uint16_t, std::uint64_t> masks;
    for (std::uint16_t code : {64, 71, 79, 80, 96, 97, 98, 99, 100, 101, 103, 105, 106, 107, 109, 111, 113, 115, 116,
                               117, 118, 119, 120, 121, 122, 129, 130, 131, 144, 145})
        masks[code] = 0x7F0100;
    // Compared with 0x7F0100, this mask also clears 0x400000, and the arrows' mask below clears
    // 0x200000, the numeric-pad flag.
    masks[114] = 0x3F0100;
    for (std::uint16_t code : {123, 124, 125, 126}) masks[code] = 0x5F0100;

    // With every bit set beforehand, the flags left after masking are the mask itself, so a single
    // wrong bit in it shows up.
    constexpr std::uint64_t kAll = ~std::uint64_t{0};
    g().set_source_flags(kAll);
    auto source = cg::event_source_create(cg::kStatePrivate);
    // Going past 0xFF catches a lookup that cuts the code to a byte: 379 (0x17B) has the low byte
    // 123, an arrow, yet must keep all its flags.
    for (std::uint16_t code = 0; code < 0x200; ++code) {
        // mask_flags_for_keycode changes the event in place, so a fresh one is made for each code.
        cg::EventPtr event = cg::event_create_keyboard(source, code, false);
        mask_flags_for_keycode(*event, code);
        auto it = masks.find(code);
        EXPECT_EQ(cg::event_get_flags(*event), it == masks.end() ? kAll : it->second) << code;
    }
}

}  // namespace
