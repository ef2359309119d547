// The Linux forms of the stateful stand-ins, as the service runs with them: no displays, no
// event taps, no main queue, no keyboard layout, no AppKit.
#include <thread>

#include <gtest/gtest.h>

#include "standin/appkit_event.hpp"
#include "standin/core_graphics.hpp"
#include "standin/text_input_sources.hpp"

namespace {

namespace cg = standin::cg;

void noop_tap_user(cg::DisplayId, std::uint32_t, void*) {}

TEST(LinuxCoreGraphics, HasNothingToBlackOutAndRefusesTheTap) {
    cg::CoreGraphics& g = cg::core_graphics();
    EXPECT_TRUE(g.online_displays().empty());
    EXPECT_EQ(g.display_uuid_string(1), "");
    EXPECT_EQ(g.gamma_table_capacity(1), 0u);
    cg::TransferTables tables;
    EXPECT_NE(g.get_transfer_tables(1, 4, tables), cg::kSuccess);
    EXPECT_EQ(g.register_reconfiguration_callback(&noop_tap_user, nullptr), cg::kSuccess);
    EXPECT_EQ(g.create_event_tap(~0ull, [](std::uint32_t, cg::Event* e, void*) { return e; }, nullptr), 0u);
    EXPECT_TRUE(g.is_main_thread());
}

TEST(LinuxCoreGraphics, NoMainQueueRunsForOtherThreads) {
    cg::CoreGraphics& g = cg::core_graphics();
    bool ran = false;
    bool dispatched = true;
    std::thread([&] {
        EXPECT_FALSE(g.is_main_thread());
        dispatched = g.dispatch_sync_main([&] { ran = true; });
    }).join();
    EXPECT_FALSE(dispatched);
    EXPECT_FALSE(ran);
    // Queued work is dropped, not kept for a queue that never runs.
    for (int i = 0; i < 1000; ++i) g.dispatch_async_main([&] { ran = true; });
    EXPECT_FALSE(ran);
}

TEST(LinuxCoreGraphics, EventsArePostedNowhere) {
    cg::EventSourcePtr source = cg::event_source_create(cg::kStateCombinedSession);
    ASSERT_TRUE(source);
    EXPECT_EQ(cg::event_source_state_id(*source), cg::kStateCombinedSession);
    cg::EventPtr event = cg::event_create_keyboard(source, 56, false);
    EXPECT_EQ(cg::event_get_type(*event), cg::EventType::KeyUp);
    EXPECT_EQ(cg::event_get_integer_value_field(*event, cg::kFieldKeyboardKeycode), 56);
    cg::event_post(cg::TapLocation::Hid, *event);  // nothing to observe, nothing kept
    EXPECT_EQ(cg::event_get_location(*cg::event_create(source)), (cg::Point{0, 0}));
}

TEST(LinuxTextInputSources, NoLayoutIsCurrent) {
    EXPECT_EQ(standin::tis::copy_current_keyboard_input_source(), nullptr);
    EXPECT_EQ(standin::tis::copy_current_keyboard_layout_input_source(), nullptr);
    EXPECT_EQ(standin::tis::copy_current_ascii_capable_keyboard_layout_input_source(), nullptr);
}

TEST(LinuxAppKit, HasNoEventClass) {
    EXPECT_EQ(standin::appkit::double_click_interval().kind, standin::appkit::DoubleClickAnswer::Kind::NoClass);
}

}  // namespace
