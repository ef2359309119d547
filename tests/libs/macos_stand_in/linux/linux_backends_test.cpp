// The Linux forms of the stateful stand-ins, as the service runs with them: no displays, no
// event taps, no main queue, no keyboard layout, no AppKit.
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

TEST(LinuxCoreGraphics, QueuedWorkIsDropped) {
    // Nothing would ever run it, so none of it is kept.
    cg::CoreGraphics& g = cg::core_graphics();
    bool ran = false;
    for (int i = 0; i < 1000; ++i) g.dispatch_async_main([&] { ran = true; });
    for (int i = 0; i < 1000; ++i) g.dispatch_after_main(0, [&] { ran = true; });
    EXPECT_FALSE(ran);
}

TEST(LinuxCoreGraphics, EventsArePostedNowhere) {
    cg::EventSourcePtr source = cg::event_source_create(cg::kStateCombinedSession);
    ASSERT_TRUE(source);
    cg::EventPtr event = cg::event_create_keyboard(source, 56, false);
    cg::event_post(cg::TapLocation::Hid, *event);  // nothing to observe, nothing kept
    // No pointer either: a null event stands at the origin.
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
