// Privacy unit against the in-memory display backend: blackout and restore, input blocking,
// failed turn-ons that undo themselves, display changes, the monitor and the deferred shutdown.
#include "privacy_unit/privacy_unit.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace cg = standin::cg;
using privacy_unit::MacSetPrivacyMode;

class PrivacyUnit : public ::testing::Test {
protected:
    void SetUp() override {
        (void)MacSetPrivacyMode(false);
        g().reset();
    }
    void TearDown() override {
        g().run_main_queue();
        (void)MacSetPrivacyMode(false);
        g().reset();
    }
    static cg::InMemoryCoreGraphics& g() { return cg::in_memory_core_graphics(); }

    static cg::InMemoryCoreGraphics::Display display(cg::DisplayId id, std::string uuid,
                                                     std::uint32_t capacity = 4) {
        cg::InMemoryCoreGraphics::Display d;
        d.id = id;
        d.uuid = std::move(uuid);
        d.capacity = capacity;
        return d;
    }
    static bool black(cg::DisplayId id) {
        auto t = g().display(id).tables;
        auto zero = [](const std::vector<float>& v) {
            return !v.empty() && std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
        };
        return zero(t.red) && zero(t.green) && zero(t.blue);
    }
    static bool own_tables(cg::DisplayId id) {
        auto t = g().display(id).tables;
        auto want = cg::InMemoryCoreGraphics::identity_tables(g().display(id).capacity);
        return t.red == want.red && t.green == want.green && t.blue == want.blue;
    }
    static int count_log(const std::string& line) {
        auto lines = g().log_lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    static cg::Event hardware_event(std::int64_t user_data = 0) {
        cg::Event e;
        e.integer_fields[cg::kFieldSourceStateID] = cg::kStateHidSystem;
        if (user_data) e.integer_fields[cg::kFieldSourceUserData] = user_data;
        return e;
    }
};

TEST_F(PrivacyUnit, TurnsOnBlacksOutBlocksInputAndRestoresOnTurnOff) {
    g().add_display(display(1, "UUID-A"));
    g().add_display(display(2, "UUID-B"));

    ASSERT_TRUE(MacSetPrivacyMode(true));
    EXPECT_TRUE(privacy_unit::privacy_active());
    EXPECT_TRUE(black(1));
    EXPECT_TRUE(black(2));
    EXPECT_EQ(privacy_unit::saved_gamma_table_count(), 2u);
    EXPECT_TRUE(g().tap_installed());
    EXPECT_EQ(g().reconfiguration_callbacks(), 1u);

    // Hardware keys and clicks are swallowed; the service's own tagged events and modifier
    // changes get through, as do events not from the hardware state.
    EXPECT_FALSE(g().post_event(cg::kEventKeyDown, hardware_event()));
    EXPECT_FALSE(g().post_event(1, hardware_event()));
    EXPECT_TRUE(g().post_event(cg::kEventKeyDown, hardware_event(privacy_unit::kOwnInjectionTag)));
    EXPECT_TRUE(g().post_event(cg::kEventFlagsChanged, hardware_event()));
    EXPECT_TRUE(g().post_event(cg::kEventKeyUp, cg::Event{}));

    // A second turn-on changes nothing.
    const int loads = g().set_transfer_calls();
    EXPECT_TRUE(MacSetPrivacyMode(true));
    EXPECT_EQ(g().set_transfer_calls(), loads);

    EXPECT_TRUE(MacSetPrivacyMode(false));
    EXPECT_FALSE(privacy_unit::privacy_active());
    EXPECT_TRUE(own_tables(1));
    EXPECT_TRUE(own_tables(2));
    EXPECT_EQ(g().color_sync_restores(), 1);
    EXPECT_FALSE(g().tap_installed());
    EXPECT_EQ(g().reconfiguration_callbacks(), 0u);
    EXPECT_EQ(privacy_unit::saved_gamma_table_count(), 0u);
    EXPECT_TRUE(g().post_event(cg::kEventKeyDown, hardware_event()));

    EXPECT_TRUE(MacSetPrivacyMode(false));  // already off
    EXPECT_EQ(g().color_sync_restores(), 1);
}

TEST_F(PrivacyUnit, NoDisplayStillBlocksInput) {
    ASSERT_TRUE(MacSetPrivacyMode(true));
    EXPECT_TRUE(g().tap_installed());
    EXPECT_EQ(privacy_unit::saved_gamma_table_count(), 0u);
}

TEST_F(PrivacyUnit, TurnOnFromAnotherThreadInstallsTheTapThroughTheMainQueue) {
    g().add_display(display(1, "UUID-A"));
    bool on = false;
    std::thread([&on] { on = MacSetPrivacyMode(true); }).join();
    EXPECT_TRUE(on);
    EXPECT_TRUE(g().tap_installed());
    bool off = false;
    std::thread([&off] { off = MacSetPrivacyMode(false); }).join();
    EXPECT_TRUE(off);
    EXPECT_FALSE(g().tap_installed());
}

TEST_F(PrivacyUnit, RefusedTapLeavesEverythingUntouched) {
    g().add_display(display(1, "UUID-A"));
    g().refuse_tap_creation(true);
    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_EQ(g().set_transfer_calls(), 0);
    EXPECT_EQ(g().reconfiguration_callbacks(), 0u);
    EXPECT_EQ(count_log("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."), 1);
    EXPECT_FALSE(privacy_unit::privacy_active());
}

TEST_F(PrivacyUnit, DisplayWithoutUuidUndoesTheOthers) {
    g().add_display(display(1, "UUID-A"));
    g().add_display(display(2, ""));
    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_TRUE(own_tables(1));
    EXPECT_FALSE(g().tap_installed());
    EXPECT_EQ(g().reconfiguration_callbacks(), 0u);
    EXPECT_EQ(g().color_sync_restores(), 0);
    EXPECT_EQ(privacy_unit::saved_gamma_table_count(), 0u);
    EXPECT_EQ(count_log("MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all displays"), 1);
}

TEST_F(PrivacyUnit, FailedBlackoutUndoesAndFallsBackToColorSyncOnlyWhenRestoreFails) {
    struct Case {
        int failing_loads;  // of display 2: 1 = only the blackout, -1 = the restore as well
        int color_sync;
        int notices;
    };
    for (Case c : {Case{1, 0, 0}, Case{-1, 1, 1}}) {
        SCOPED_TRACE(c.failing_loads);
        g().reset();
        g().add_display(display(1, "UUID-A"));
        auto second = display(2, "UUID-B");
        second.set_error = 7;
        second.set_errors_left = c.failing_loads;
        g().add_display(second);

        EXPECT_FALSE(MacSetPrivacyMode(true));
        EXPECT_EQ(count_log("MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"), 1);
        EXPECT_EQ(count_log("MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: UUID-B, error: 7)"), 1);
        EXPECT_TRUE(own_tables(1));
        EXPECT_FALSE(g().tap_installed());
        EXPECT_EQ(g().color_sync_restores(), c.color_sync);
        EXPECT_EQ(count_log("Some displays failed to restore gamma during cleanup, using "
                            "CGDisplayRestoreColorSyncSettings as fallback"),
                  c.notices);
        EXPECT_FALSE(privacy_unit::privacy_active());
        EXPECT_EQ(privacy_unit::saved_gamma_table_count(), 0u);
    }
}

TEST_F(PrivacyUnit, UnreadableOrZeroCapacityDisplaysAreNeitherSavedNorCounted) {
    g().add_display(display(1, "UUID-A"));
    g().add_display(display(2, "UUID-Z", 0));
    auto unreadable = display(3, "UUID-R");
    unreadable.get_error = 5;
    g().add_display(unreadable);

    ASSERT_TRUE(MacSetPrivacyMode(true));
    EXPECT_TRUE(black(1));
    EXPECT_TRUE(own_tables(3));
    EXPECT_EQ(privacy_unit::saved_gamma_table_count(), 1u);
    EXPECT_EQ(count_log("MacSetPrivacyMode: Display 2 (UUID: UUID-Z) has zero gamma table capacity, not supported"), 1);
    EXPECT_EQ(count_log("MacSetPrivacyMode: Failed to get gamma table for display 3 (UUID: UUID-R)"), 1);
}

TEST_F(PrivacyUnit, TurnOffSkipsDisplaysThatWentOfflineAndReportsFailedRestores) {
    g().add_display(display(1, "UUID-A"));
    g().add_display(display(2, "UUID-B"));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    g().remove_display(2);
    EXPECT_TRUE(MacSetPrivacyMode(false));
    EXPECT_EQ(count_log("Display with UUID UUID-B no longer online, skipping gamma restore"), 1);
    EXPECT_TRUE(own_tables(1));

    // A restore that fails is told by the result alone: privacy mode is off all the same.
    g().reset();
    g().add_display(display(1, "UUID-A"));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    auto d = g().display(1);
    d.set_error = 9;
    g().set_display(d);
    EXPECT_FALSE(MacSetPrivacyMode(false));
    EXPECT_FALSE(privacy_unit::privacy_active());
    EXPECT_FALSE(g().tap_installed());
    EXPECT_EQ(g().color_sync_restores(), 1);
    EXPECT_EQ(privacy_unit::saved_gamma_table_count(), 0u);
}

TEST_F(PrivacyUnit, TapDisabledBySystemIsReEnabled) {
    ASSERT_TRUE(MacSetPrivacyMode(true));
    g().disable_tap_by_system(cg::kEventTapDisabledByTimeout);
    EXPECT_TRUE(g().tap_enabled());
    EXPECT_EQ(count_log("EventTap was disabled by timeout, re-enabling"), 1);
    g().disable_tap_by_system(cg::kEventTapDisabledByUserInput);
    EXPECT_TRUE(g().tap_enabled());
    EXPECT_EQ(count_log("EventTap was disabled by user input, re-enabling"), 1);
    // The notification itself is let through.
    cg::Event e = hardware_event();
    EXPECT_EQ(privacy_unit::privacy_event_tap_callback(cg::kEventTapDisabledByTimeout, &e, nullptr), &e);
    EXPECT_FALSE(g().post_event(cg::kEventKeyDown, hardware_event()));
}

TEST_F(PrivacyUnit, DisplayThatReturnsKeepsItsFirstSavedTablesAndGoesBlackAgain) {
    g().add_display(display(1, "UUID-A"));
    ASSERT_TRUE(MacSetPrivacyMode(true));

    g().remove_display(1);
    g().fire_reconfiguration(1, cg::kRemoveFlag);
    EXPECT_EQ(count_log("Display 1 removed during privacy mode"), 1);

    auto back = display(1, "UUID-A");
    back.tables.red = back.tables.green = back.tables.blue = std::vector<float>(4, 0.5f);
    g().add_display(back);
    g().fire_reconfiguration(1, cg::kBeginConfigurationFlag);
    g().fire_reconfiguration(1, cg::kAddFlag);
    EXPECT_TRUE(black(1));
    EXPECT_EQ(privacy_unit::saved_gamma_table_count(), 1u);

    // A display never seen before is saved and blacked out too.
    g().add_display(display(2, "UUID-B"));
    g().fire_reconfiguration(2, cg::kAddFlag);
    EXPECT_TRUE(black(2));
    EXPECT_EQ(privacy_unit::saved_gamma_table_count(), 2u);

    EXPECT_TRUE(MacSetPrivacyMode(false));
    EXPECT_TRUE(own_tables(1));  // the first capture, not the 0.5 it came back with
    EXPECT_TRUE(own_tables(2));
}

TEST_F(PrivacyUnit, FailedNewDisplayRequestsOneDeferredShutdown) {
    g().add_display(display(1, "UUID-A"));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    g().add_display(display(2, ""));
    for (int i = 0; i < 3; ++i) g().fire_reconfiguration(2, cg::kAddFlag);
    EXPECT_EQ(count_log("Privacy mode shutdown requested: Failed to get UUID for newly added display"), 1);
    EXPECT_EQ(g().pending_main_tasks(), 1u);
    EXPECT_TRUE(privacy_unit::privacy_active());  // nothing happens until the main queue runs

    g().run_main_queue();
    EXPECT_EQ(count_log("Executing deferred privacy mode shutdown"), 1);
    EXPECT_FALSE(privacy_unit::privacy_active());
    EXPECT_TRUE(own_tables(1));
    EXPECT_FALSE(g().tap_installed());
    EXPECT_EQ(g().color_sync_restores(), 1);

    // Shutdown requests work again afterwards.
    g().remove_display(2);
    ASSERT_TRUE(MacSetPrivacyMode(true));
    auto zero = display(3, "UUID-Z", 0);
    g().add_display(zero);
    g().fire_reconfiguration(3, cg::kAddFlag);
    EXPECT_EQ(count_log("Privacy mode shutdown requested: Newly added display has zero gamma table capacity"), 1);
}

TEST_F(PrivacyUnit, BlackoutMonitorWindowFollowsTheLatestChange) {
    g().add_display(display(1, "UUID-A"));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    const std::uint64_t t = g().clock_ms();
    const std::string ended = "Blackout monitoring period ended";

    g().fire_reconfiguration(1, cg::kSetModeFlag);
    EXPECT_TRUE(privacy_unit::blackout_monitor_running());
    EXPECT_EQ(count_log("Starting blackout monitor: after display mode change"), 1);

    // The system loads the display's own tables back: the next check blacks it out again.
    auto d = g().display(1);
    d.tables = cg::InMemoryCoreGraphics::identity_tables(4);
    g().set_display(d);
    g().advance_to_ms(t + 199);
    EXPECT_FALSE(black(1));
    g().advance_to_ms(t + 200);
    EXPECT_TRUE(black(1));
    EXPECT_EQ(count_log("Gamma was restored by system, reapplying blackout"), 1);

    // A second change at t+3000 moves the end to t+8000 within one chain of checks.
    g().advance_to_ms(t + 3000);
    g().fire_reconfiguration(1, cg::kSetModeFlag);
    EXPECT_EQ(g().pending_main_tasks(), 1u);
    g().advance_to_ms(t + 7999);
    EXPECT_EQ(count_log(ended), 0);
    EXPECT_EQ(g().pending_main_tasks(), 1u);
    g().advance_to_ms(t + 8000);
    EXPECT_EQ(count_log(ended), 1);
    EXPECT_FALSE(privacy_unit::blackout_monitor_running());
    EXPECT_EQ(g().pending_main_tasks(), 0u);
}

TEST_F(PrivacyUnit, MonitorEndsAtTheFirstCheckFromTheWindowsEnd) {
    g().add_display(display(1, "UUID-A"));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    const std::uint64_t t = g().clock_ms();
    g().fire_reconfiguration(1, cg::kSetModeFlag);
    g().advance_to_ms(t + 4999);
    EXPECT_TRUE(privacy_unit::blackout_monitor_running());
    g().advance_to_ms(t + 5000);
    EXPECT_FALSE(privacy_unit::blackout_monitor_running());
    EXPECT_EQ(count_log("Blackout monitoring period ended"), 1);

    // After turn-off a pending check only stops itself.
    g().fire_reconfiguration(1, cg::kRemoveFlag);
    EXPECT_TRUE(MacSetPrivacyMode(false));
    g().advance_to_ms(t + 6000);
    EXPECT_EQ(g().pending_main_tasks(), 0u);
    EXPECT_FALSE(privacy_unit::blackout_monitor_running());
}

TEST_F(PrivacyUnit, ChangesWhileOffAreIgnored) {
    g().add_display(display(1, "UUID-A"));
    privacy_unit::DisplayReconfigurationCallback(1, cg::kAddFlag, nullptr);
    EXPECT_EQ(g().pending_main_tasks(), 0u);
    EXPECT_TRUE(own_tables(1));
}

}  // namespace
