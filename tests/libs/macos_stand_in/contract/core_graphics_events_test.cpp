// Core Graphics events as any platform's form keeps them: what is set on an event reads back,
// a source gives its state id to its events, and a copy is an event of its own.
#include <cstdint>

#include <gtest/gtest.h>

#include "standin/core_graphics_events.hpp"

namespace {

namespace cg = standin::cg;

// Writes integer fields on a keyboard and a wheel event and reads each back, first at once and
// then again after all the writes, which would show one field overwriting another.
TEST(CoreGraphicsEvents, IntegerFieldsReadBackWhatWasSet) {
    const cg::EventSourcePtr source = cg::event_source_create(cg::kStateCombinedSession);
    ASSERT_TRUE(source);
    EXPECT_EQ(cg::event_source_state_id(*source), cg::kStateCombinedSession);
    const cg::EventPtr key = cg::event_create_keyboard(source, 56, false);
    const cg::EventPtr wheel = cg::event_create_scroll_wheel2(source, cg::ScrollUnit::Line, 2, 1, 1);
    ASSERT_TRUE(key);
    ASSERT_TRUE(wheel);
    // The rows hold references, so several of them write to the same event, and their order
    // matters: the user data of `key` is set to 100 first and then to a value that needs more than
    // 32 bits, which shows that the field is not cut short.
    const struct {
        cg::Event& event;
        std::uint32_t field;
        std::int64_t value;
    } cases[] = {
        {*key, cg::kFieldSourceUserData, 100},
        {*key, cg::kFieldSourceUserData, 0x1234'5678'9ABCLL},
        {*key, cg::kFieldKeyboardKeycode, 0x7A},
        {*wheel, cg::kFieldScrollWheelDeltaAxis1, -3},
        {*wheel, cg::kFieldScrollWheelDeltaAxis2, 7},
        {*wheel, cg::kFieldSourceUserData, 42},
    };
    for (const auto& c : cases) {
        cg::event_set_integer_value_field(c.event, c.field, c.value);
        // The field number is printed on failure, since the loop alone would not tell which row
        // broke.
        EXPECT_EQ(cg::event_get_integer_value_field(c.event, c.field), c.value) << c.field;
    }
    // Each field is kept on its own.
    EXPECT_EQ(cg::event_get_integer_value_field(*key, cg::kFieldSourceUserData), 0x1234'5678'9ABCLL);
    // The key code was written after the user data, and both must still be there.
    EXPECT_EQ(cg::event_get_integer_value_field(*key, cg::kFieldKeyboardKeycode), 0x7A);
    EXPECT_EQ(cg::event_get_integer_value_field(*wheel, cg::kFieldScrollWheelDeltaAxis1), -3);
    EXPECT_EQ(cg::event_get_integer_value_field(*wheel, cg::kFieldSourceUserData), 42);
}

// Checks that type, key code, position and deltas come from the creation call, while state id and
// flags come from the source.
TEST(CoreGraphicsEvents, CreatedEventsCarryWhatTheyWereMadeWith) {
    const cg::EventSourcePtr source = cg::event_source_create_with_flags(cg::kStatePrivate, 0x20000);
    ASSERT_TRUE(source);
    EXPECT_EQ(cg::event_source_state_id(*source), cg::kStatePrivate);

    const cg::EventPtr key = cg::event_create_keyboard(source, 56, true);
    EXPECT_EQ(cg::event_get_type(*key), cg::EventType::KeyDown);
    EXPECT_EQ(cg::event_get_integer_value_field(*key, cg::kFieldKeyboardKeycode), 56);
    EXPECT_EQ(cg::event_get_integer_value_field(*key, cg::kFieldSourceStateID), cg::kStatePrivate);
    // The event was given no flags itself; 0x20000 is what the source was created with.
    EXPECT_EQ(cg::event_get_flags(*key), 0x20000u);
    cg::event_set_flags(*key, 0x100000);
    // Setting flags replaces them: the result is 0x100000, not 0x120000 as it would be if they
    // were added to the source's.
    EXPECT_EQ(cg::event_get_flags(*key), 0x100000u);

    const cg::EventPtr mouse =
        cg::event_create_mouse(source, cg::EventType::RightMouseDown, {12.5, -4}, cg::MouseButton::Right);
    EXPECT_EQ(cg::event_get_type(*mouse), cg::EventType::RightMouseDown);
    EXPECT_EQ(cg::event_get_location(*mouse), (cg::Point{12.5, -4}));

    // The arguments after the axis count are axis 1, then axis 2, so -3 and 9 must come back in
    // that order. simulated_event_to_cgevent relies on it when it passes delta_y first.
    const cg::EventPtr wheel = cg::event_create_scroll_wheel2(source, cg::ScrollUnit::Pixel, 2, -3, 9);
    EXPECT_EQ(cg::event_get_type(*wheel), cg::EventType::ScrollWheel);
    EXPECT_EQ(cg::event_get_integer_value_field(*wheel, cg::kFieldScrollWheelDeltaAxis1), -3);
    EXPECT_EQ(cg::event_get_integer_value_field(*wheel, cg::kFieldScrollWheelDeltaAxis2), 9);
    // Scrolling in pixels is marked as continuous.
    EXPECT_EQ(cg::event_get_integer_value_field(*wheel, cg::kFieldScrollWheelIsContinuous), 1);
}

// Works in two steps: the copy must first match the original in type, flags and fields, and then
// changes to the copy must not reach the original.
TEST(CoreGraphicsEvents, ACopyIsAnEventOfItsOwn) {
    const cg::EventSourcePtr source = cg::event_source_create_with_flags(cg::kStateHidSystem, 0x80000);
    const cg::EventPtr key = cg::event_create_keyboard(source, 12, false);
    cg::event_set_integer_value_field(*key, cg::kFieldSourceUserData, 100);

    const cg::EventPtr copy = cg::event_create_copy(*key);
    ASSERT_TRUE(copy);
    EXPECT_EQ(cg::event_get_type(*copy), cg::EventType::KeyUp);
    EXPECT_EQ(cg::event_get_flags(*copy), 0x80000u);
    EXPECT_EQ(cg::event_get_integer_value_field(*copy, cg::kFieldKeyboardKeycode), 12);
    EXPECT_EQ(cg::event_get_integer_value_field(*copy, cg::kFieldSourceUserData), 100);
    EXPECT_EQ(cg::event_get_integer_value_field(*copy, cg::kFieldSourceStateID), cg::kStateHidSystem);

    // If the two shared storage, the original would now read 7 and 0 in place of 100 and 0x80000.
    cg::event_set_integer_value_field(*copy, cg::kFieldSourceUserData, 7);
    cg::event_set_flags(*copy, 0);
    EXPECT_EQ(cg::event_get_integer_value_field(*key, cg::kFieldSourceUserData), 100);
    EXPECT_EQ(cg::event_get_flags(*key), 0x80000u);
}

}  // namespace
