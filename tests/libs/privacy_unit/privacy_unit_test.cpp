// Privacy unit against the in-memory display backend: blackout and restore, input blocking,
// failed turn-ons that undo themselves, display changes, the monitor and the deferred shutdown.
#include "privacy_unit/privacy_unit.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "standin/fake/core_graphics.hpp"

namespace {

namespace cg = standin::cg;
using privacy_unit::MacSetPrivacyMode;

// Runs MacSetPrivacyMode and its callbacks against a recording fake of the display and event-tap
// calls, then checks the fake's tables, tap, call list and log. Every test builds a new fake_,
// while the unit's own on/off state lives outside the fixture, so SetUp and TearDown both switch
// privacy mode off. Time and deferred work move by hand: fire_reconfiguration reports a display
// change, pending_main_tasks shows what it queued, and run_main_queue or advance_to_ms lets that
// work run. Displays start with identity tables, so own_tables stands for untouched or restored
// and black for blacked out.
class PrivacyUnit : public ::testing::Test {
protected:
    using Fake = standin::fake::RecordingCoreGraphics;

    // The member fake_ is constructed before SetUp and destroyed after TearDown, so both turn-offs
    // happen within the fake's lifetime.
    void SetUp() override { (void)MacSetPrivacyMode(false); }
    void TearDown() override {
        // Queued work goes first, because some tests end with a shutdown request still waiting;
        // the turn-off after it then clears whatever state is left.
        g().run_main_queue();
        (void)MacSetPrivacyMode(false);
    }
    Fake& g() { return *fake_; }

    // The defaults describe a healthy display with four table entries per channel. An empty uuid
    // makes the unit's UUID lookup fail, and capacity 0 makes a display that cannot be blacked
    // out.
    static Fake::Display display(cg::DisplayId id, std::string uuid, std::uint32_t capacity = 4) {
        Fake::Display d;
        d.id = id;
        d.uuid = std::move(uuid);
        d.capacity = capacity;
        return d;
    }
    bool black(cg::DisplayId id) {
        auto t = g().display(id).tables;
        auto zero = [](const std::vector<float>& v) {
            // The emptiness check matters because all_of is true for an empty range: without it a
            // display with no table entries would pass as black.
            return !v.empty() && std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
        };
        return zero(t.red) && zero(t.green) && zero(t.blue);
    }
    // Compares floats exactly, against identity tables of the display's present capacity. It
    // therefore proves a restore only for displays that started with those tables, as the ones
    // made by display() do.
    bool own_tables(cg::DisplayId id) {
        auto t = g().display(id).tables;
        auto want = Fake::identity_tables(g().display(id).capacity);
        return t.red == want.red && t.green == want.green && t.blue == want.blue;
    }
    // Matches whole lines, so a message with another display number or error code counts as 0. The
    // log builds up until the fake is reset, which is why looping tests reset it first.
    int count_log(const std::string& line) {
        auto lines = g().log_lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    // An input event from the hardware, optionally carrying a source user-data tag.
    static cg::EventPtr hardware_event(std::int64_t user_data = 0) {
        cg::EventPtr e = cg::event_create(nullptr);
        // The source state is what marks an event as coming from hardware; deliver() overwrites
        // this field to make one that does not.
        cg::event_set_integer_value_field(*e, cg::kFieldSourceStateID, cg::kStateHidSystem);
        if (user_data) cg::event_set_integer_value_field(*e, cg::kFieldSourceUserData, user_data);
        return e;
    }
    // Returns true when the event gets through and false when the tap swallows it. With no tap
    // installed a plain key press gets through too, which is how tests see that blocking has
    // ended.
    bool deliver(std::uint32_t type, std::int64_t user_data = 0, bool from_hardware = true) {
        cg::EventPtr e = hardware_event(user_data);
        if (!from_hardware) cg::event_set_integer_value_field(*e, cg::kFieldSourceStateID, cg::kStatePrivate);
        return g().deliver_input(type, *e);
    }

    standin::fake::ScopedCoreGraphics fake_;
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
    // One callback serves both displays; the registration is not made per display.
    EXPECT_EQ(g().reconfiguration_callbacks(), 1u);

    // Hardware keys and clicks are swallowed; the service's own tagged events and modifier
    // changes get through, as do events not from the hardware state.
    EXPECT_FALSE(deliver(cg::kEventKeyDown));
    EXPECT_FALSE(deliver(1));
    EXPECT_TRUE(deliver(cg::kEventKeyDown, 100));
    EXPECT_TRUE(deliver(cg::kEventFlagsChanged));
    EXPECT_TRUE(deliver(cg::kEventKeyUp, 0, false));

    // A second turn-on changes nothing.
    const int loads = g().set_transfer_calls();
    EXPECT_TRUE(MacSetPrivacyMode(true));
    // A repeated turn-on must not capture again: it would read the tables that are now black, and
    // the later turn-off would load black back as if it were the original.
    EXPECT_EQ(g().set_transfer_calls(), loads);

    EXPECT_TRUE(MacSetPrivacyMode(false));
    EXPECT_FALSE(privacy_unit::privacy_active());
    EXPECT_TRUE(own_tables(1));
    EXPECT_TRUE(own_tables(2));
    // The ColorSync restore is part of a normal turn-off as well, even though both saved tables
    // went back without an error.
    EXPECT_EQ(g().color_sync_restores(), 1);
    EXPECT_FALSE(g().tap_installed());
    EXPECT_EQ(g().reconfiguration_callbacks(), 0u);
    EXPECT_EQ(privacy_unit::saved_gamma_table_count(), 0u);
    EXPECT_TRUE(deliver(cg::kEventKeyDown));

    EXPECT_TRUE(MacSetPrivacyMode(false));  // already off
    // The count stays at 1 because turning off when already off returns true without running the
    // restore steps again.
    EXPECT_EQ(g().color_sync_restores(), 1);
}

// An empty display list is not a failure: there is nothing to save or black out, and the turn-on
// succeeds on the strength of the tap alone.
TEST_F(PrivacyUnit, NoDisplayStillBlocksInput) {
    ASSERT_TRUE(MacSetPrivacyMode(true));
    EXPECT_TRUE(g().tap_installed());
    EXPECT_EQ(privacy_unit::saved_gamma_table_count(), 0u);
}

TEST_F(PrivacyUnit, TurnOnFromAnotherThreadInstallsTheTapThroughTheMainQueue) {
    g().add_display(display(1, "UUID-A"));
    // Starts as the opposite of the expected result, so a true value can only come from the call
    // itself.
    bool on = false;
    // The test's own thread is blocked in join() while the worker waits for its change to be made
    // through the main queue. The join also makes it safe to read the captured result afterwards.
    std::thread([&on] { on = MacSetPrivacyMode(true); }).join();
    EXPECT_TRUE(on);
    EXPECT_TRUE(g().tap_installed());
    bool off = false;
    std::thread([&off] { off = MacSetPrivacyMode(false); }).join();
    EXPECT_TRUE(off);
    EXPECT_FALSE(g().tap_installed());
}

// The tap has to succeed before any display is touched. Zero table loads here means display 1 was
// never blacked out, which is stronger than finding its tables restored.
TEST_F(PrivacyUnit, RefusedTapLeavesEverythingUntouched) {
    g().add_display(display(1, "UUID-A"));
    g().refuse_tap_creation(true);
    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_EQ(g().set_transfer_calls(), 0);
    EXPECT_EQ(g().reconfiguration_callbacks(), 0u);
    EXPECT_EQ(count_log("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."), 1);
    EXPECT_FALSE(privacy_unit::privacy_active());
}

// Privacy mode is all or nothing: display 1 is healthy, but a single display that cannot be
// identified fails the whole turn-on and leaves no tap, callback or saved table behind.
TEST_F(PrivacyUnit, DisplayWithoutUuidUndoesTheOthers) {
    g().add_display(display(1, "UUID-A"));
    g().add_display(display(2, ""));
    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_TRUE(own_tables(1));
    EXPECT_FALSE(g().tap_installed());
    EXPECT_EQ(g().reconfiguration_callbacks(), 0u);
    // The ColorSync restore resets displays as a whole, so a failed turn-on uses it only when
    // putting back a saved table fails; here none did.
    EXPECT_EQ(g().color_sync_restores(), 0);
    EXPECT_EQ(privacy_unit::saved_gamma_table_count(), 0u);
    EXPECT_EQ(count_log("MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all displays"), 1);
}

TEST_F(PrivacyUnit, FailedBlackoutUndoesAndFallsBackToColorSyncOnlyWhenRestoreFails) {
    struct Case {
        int failing_loads;  // of display 2: 1 = only the blackout, -1 = the restore as well
        // Expected number of ColorSync restores; notices is the expected number of log lines
        // announcing that fallback.
        int color_sync;
        int notices;
    };
    // With 1, display 2 refuses the blackout load but accepts the next one, so the undo works and
    // no fallback is needed. With -1 it refuses every load, the undo fails too, and the ColorSync
    // restore runs once.
    for (Case c : {Case{1, 0, 0}, Case{-1, 1, 1}}) {
        SCOPED_TRACE(c.failing_loads);
        // Clears displays, log and counters, so the counts expected below hold for each case by
        // itself.
        g().reset();
        g().add_display(display(1, "UUID-A"));
        auto second = display(2, "UUID-B");
        second.set_error = 7;
        second.set_errors_left = c.failing_loads;
        g().add_display(second);

        EXPECT_FALSE(MacSetPrivacyMode(true));
        // The 1/2 is display 1, which went black, out of the two displays whose tables were saved.
        // Display 1 then has to be restored, as own_tables checks below.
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

// At turn-on a display with zero capacity is logged and passed over, so one table is saved for two
// displays and the call still succeeds. The same kind of display added while privacy mode is on
// asks for a shutdown instead.
TEST_F(PrivacyUnit, ZeroCapacityDisplayIsNeitherSavedNorCounted) {
    g().add_display(display(1, "UUID-A"));
    g().add_display(display(2, "UUID-Z", 0));

    ASSERT_TRUE(MacSetPrivacyMode(true));
    EXPECT_TRUE(black(1));
    EXPECT_EQ(privacy_unit::saved_gamma_table_count(), 1u);
    EXPECT_EQ(count_log("MacSetPrivacyMode: Display 2 (UUID: UUID-Z) has zero gamma table capacity, not supported"), 1);
}

TEST_F(PrivacyUnit, UnreadableGammaTablesFailTheTurnOnAndUndoTheOthers) {
    // Wherever the unreadable display comes in the list, nothing stays black or installed.
    for (bool unreadable_first : {false, true}) {
        SCOPED_TRACE(unreadable_first);
        g().reset();
        auto unreadable = display(3, "UUID-R");
        // Only reading fails here, so the turn-on breaks while capturing tables. Going black
        // without a capture would leave nothing to restore from.
        unreadable.get_error = 5;
        if (unreadable_first) g().add_display(unreadable);
        g().add_display(display(1, "UUID-A"));
        // The zero-capacity display is in the list to show that an entry which is merely skipped
        // does not hide the real failure of display 3.
        g().add_display(display(2, "UUID-Z", 0));
        if (!unreadable_first) g().add_display(unreadable);

        EXPECT_FALSE(MacSetPrivacyMode(true));
        EXPECT_FALSE(privacy_unit::privacy_active());
        EXPECT_EQ(count_log("MacSetPrivacyMode: Failed to get gamma table for display 3 (UUID: UUID-R)"), 1);
        EXPECT_TRUE(own_tables(1));
        // Display 3 has no saved tables to go back to, so its own tables can only be intact
        // because it was never blacked out.
        EXPECT_TRUE(own_tables(3));
        EXPECT_FALSE(g().tap_installed());
        EXPECT_EQ(g().reconfiguration_callbacks(), 0u);
        EXPECT_EQ(g().color_sync_restores(), 0);  // every saved table went back
        EXPECT_EQ(privacy_unit::saved_gamma_table_count(), 0u);
        EXPECT_TRUE(deliver(cg::kEventKeyDown));
    }
}

TEST_F(PrivacyUnit, TurnOffSkipsDisplaysThatWentOfflineAndReportsFailedRestores) {
    g().add_display(display(1, "UUID-A"));
    g().add_display(display(2, "UUID-B"));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    // No reconfiguration is fired, so the unit hears nothing of the removal and finds out only at
    // turn-off, when UUID-B is no longer online. That counts as skipped, not failed, and the
    // result stays true.
    g().remove_display(2);
    EXPECT_TRUE(MacSetPrivacyMode(false));
    EXPECT_EQ(count_log("Display with UUID UUID-B no longer online, skipping gamma restore"), 1);
    EXPECT_TRUE(own_tables(1));

    // A restore that fails is told by the result alone: privacy mode is off all the same.
    g().reset();
    g().add_display(display(1, "UUID-A"));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    auto d = g().display(1);
    // The error is set after the turn-on, so the blackout went through and only the restore fails.
    // display() hands out a copy, so the change takes effect with set_display.
    d.set_error = 9;
    g().set_display(d);
    EXPECT_FALSE(MacSetPrivacyMode(false));
    EXPECT_FALSE(privacy_unit::privacy_active());
    EXPECT_FALSE(g().tap_installed());
    EXPECT_EQ(g().color_sync_restores(), 1);
    // The saved tables are dropped even though loading them failed, so a later turn-on starts with
    // a new capture.
    EXPECT_EQ(privacy_unit::saved_gamma_table_count(), 0u);
}

TEST_F(PrivacyUnit, TapDisabledBySystemIsReEnabled) {
    ASSERT_TRUE(MacSetPrivacyMode(true));
    // The system can switch a tap off by itself and reports it through the tap callback. If the
    // callback did not switch it on again, hardware input would get through while privacy mode
    // still counted as active.
    g().disable_tap_by_system(cg::kEventTapDisabledByTimeout);
    EXPECT_TRUE(g().tap_enabled());
    EXPECT_EQ(count_log("EventTap was disabled by timeout, re-enabling"), 1);
    g().disable_tap_by_system(cg::kEventTapDisabledByUserInput);
    EXPECT_TRUE(g().tap_enabled());
    EXPECT_EQ(count_log("EventTap was disabled by user input, re-enabling"), 1);
    // The notification itself is let through.
    cg::EventPtr e = hardware_event();
    // Calls the callback directly to see its return value: the same event pointer means let
    // through, where a swallowed event would come back as null.
    EXPECT_EQ(privacy_unit::privacy_event_tap_callback(cg::kEventTapDisabledByTimeout, e.get(), nullptr), e.get());
    EXPECT_FALSE(deliver(cg::kEventKeyDown));
}

TEST_F(PrivacyUnit, DisplayThatReturnsKeepsItsFirstSavedTablesAndGoesBlackAgain) {
    g().add_display(display(1, "UUID-A"));
    ASSERT_TRUE(MacSetPrivacyMode(true));

    g().remove_display(1);
    // The saved tables of display 1 must survive its removal, because they are the only record of
    // how it looked before the blackout.
    g().fire_reconfiguration(1, cg::kRemoveFlag);
    EXPECT_EQ(count_log("Display 1 removed during privacy mode"), 1);

    auto back = display(1, "UUID-A");
    // The value 0.5 differs from both black and the identity tables, so a wrong second capture on
    // return would show up in the final own_tables check.
    back.tables.red = back.tables.green = back.tables.blue = std::vector<float>(4, 0.5f);
    g().add_display(back);
    g().fire_reconfiguration(1, cg::kBeginConfigurationFlag);
    g().fire_reconfiguration(1, cg::kAddFlag);
    EXPECT_TRUE(black(1));
    // Still 1: the display came back with the same UUID and keeps its existing entry instead of
    // gaining another.
    EXPECT_EQ(privacy_unit::saved_gamma_table_count(), 1u);

    // A display never seen before is saved and blacked out too.
    g().add_display(display(2, "UUID-B"));
    // From here the new display is handled like one present at turn-on: its tables are captured
    // before it goes black, and the turn-off below restores them.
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
    // The same failure is reported three times, but while one shutdown is pending further requests
    // are dropped, leaving one log line and one queued task.
    for (int i = 0; i < 3; ++i) g().fire_reconfiguration(2, cg::kAddFlag);
    EXPECT_EQ(count_log("Privacy mode shutdown requested: Failed to get UUID for newly added display"), 1);
    EXPECT_EQ(g().pending_main_tasks(), 1u);
    EXPECT_TRUE(privacy_unit::privacy_active());  // nothing happens until the main queue runs

    // The shutdown does the same work as an ordinary turn-off, including the ColorSync restore.
    g().run_main_queue();
    EXPECT_EQ(count_log("Executing deferred privacy mode shutdown"), 1);
    EXPECT_FALSE(privacy_unit::privacy_active());
    EXPECT_TRUE(own_tables(1));
    EXPECT_FALSE(g().tap_installed());
    EXPECT_EQ(g().color_sync_restores(), 1);

    // Shutdown requests work again afterwards.
    g().remove_display(2);
    // Display 2 had to be removed first, since its missing UUID would make this turn-on fail.
    ASSERT_TRUE(MacSetPrivacyMode(true));
    auto zero = display(3, "UUID-Z", 0);
    g().add_display(zero);
    g().fire_reconfiguration(3, cg::kAddFlag);
    // A second request is accepted only because the finished shutdown cleared the pending mark.
    // Without that, the unit could never shut itself down again.
    EXPECT_EQ(count_log("Privacy mode shutdown requested: Newly added display has zero gamma table capacity"), 1);
}

TEST_F(PrivacyUnit, BlackoutMonitorWindowFollowsTheLatestChange) {
    g().add_display(display(1, "UUID-A"));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    // Times are measured from the fake clock's current reading, so the test does not depend on
    // where that clock starts.
    const std::uint64_t t = g().clock_ms();
    const std::string ended = "Blackout monitoring period ended";

    // A mode change opens a window of 5000 ms with a check every 200 ms, the first one at t+200.
    g().fire_reconfiguration(1, cg::kSetModeFlag);
    EXPECT_TRUE(privacy_unit::blackout_monitor_running());
    EXPECT_EQ(count_log("Starting blackout monitor: after display mode change"), 1);

    // The system loads the display's own tables back: the next check blacks it out again.
    auto d = g().display(1);
    d.tables = Fake::identity_tables(4);
    g().set_display(d);
    // One millisecond before the first check the display is still lit, which shows that the check
    // does the work and not the change of tables.
    g().advance_to_ms(t + 199);
    EXPECT_FALSE(black(1));
    g().advance_to_ms(t + 200);
    EXPECT_TRUE(black(1));
    EXPECT_EQ(count_log("Gamma was restored by system, reapplying blackout"), 1);

    // A second change at t+3000 moves the end to t+8000 within one chain of checks.
    g().advance_to_ms(t + 3000);
    // The new end is 3000 + 5000 = 8000. A single pending task shows that the change prolonged the
    // running chain; a second chain would double the checks.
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

TEST_F(PrivacyUnit, FailedReBlackoutOnACheckEndsPrivacyModeButZeroCapacityNever) {
    // Displays 1 and 3 are blacked out; display 2 has no gamma tables, and after a mode change
    // display 3 has none either, so every re-blackout of them is refused. The system lights
    // display 1 again, and its re-blackout works or fails.
    for (bool reblackout_fails : {false, true}) {
        SCOPED_TRACE(reblackout_fails);
        g().reset();
        g().add_display(display(1, "UUID-A"));
        g().add_display(display(2, "UUID-Z", 0));
        g().add_display(display(3, "UUID-C"));
        ASSERT_TRUE(MacSetPrivacyMode(true));
        const std::uint64_t t = g().clock_ms();
        auto without_tables = g().display(3);
        // Display 3 loses its tables only after the turn-on, so it has a saved entry but can no
        // longer be blacked out, unlike display 2, which never had one.
        without_tables.capacity = 0;
        g().set_display(without_tables);
        g().fire_reconfiguration(3, cg::kSetModeFlag);

        auto lit = g().display(1);
        lit.tables = Fake::identity_tables(4);
        if (reblackout_fails) lit.set_error = 6;
        g().set_display(lit);
        // Runs exactly one check, the one at t+200, so each message below is expected once.
        g().advance_to_ms(t + 200);
        EXPECT_EQ(count_log("Gamma was restored by system, reapplying blackout"), 1);
        for (int zero : {2, 3})
            EXPECT_EQ(count_log(fmt::format("ApplyBlackoutToDisplay: Display {} has zero gamma table "
                                            "capacity, blackout not supported",
                                            zero)),
                      1);

        // Serves as the expected count for the lines that follow: 0 when the re-blackout works, 1
        // when it fails. The refusals of displays 2 and 3 must not add to it.
        const int requested = count_log("Privacy mode shutdown requested: Failed to reapply blackout");
        EXPECT_EQ(requested, reblackout_fails ? 1 : 0);
        EXPECT_EQ(count_log("Failed to reapply blackout to display 1 (UUID: UUID-A), exiting privacy mode"),
                  requested);
        // The shutdown queued by the failing check already runs within the same advance to t+200,
        // so privacy mode is off by the next line.
        EXPECT_EQ(count_log("Executing deferred privacy mode shutdown"), requested);
        EXPECT_EQ(privacy_unit::privacy_active(), !reblackout_fails);
        EXPECT_EQ(black(1), !reblackout_fails);
        EXPECT_EQ(g().tap_installed(), !reblackout_fails);

        // The checks go on to the window's end while on, and stop at the next one once off.
        g().advance_to_ms(t + 6000);
        EXPECT_EQ(g().pending_main_tasks(), 0u);
        EXPECT_FALSE(privacy_unit::blackout_monitor_running());
        // The end message belongs to a window that ran its full length, here to t+5000. A check
        // that finds privacy mode off stops without logging it.
        EXPECT_EQ(count_log("Blackout monitoring period ended"), reblackout_fails ? 0 : 1);
        EXPECT_EQ(privacy_unit::privacy_active(), !reblackout_fails);
        (void)MacSetPrivacyMode(false);
    }
}

TEST_F(PrivacyUnit, MonitorEndsAtTheFirstCheckFromTheWindowsEnd) {
    g().add_display(display(1, "UUID-A"));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    const std::uint64_t t = g().clock_ms();
    g().fire_reconfiguration(1, cg::kSetModeFlag);
    g().advance_to_ms(t + 4999);
    EXPECT_TRUE(privacy_unit::blackout_monitor_running());
    // The window length is a multiple of the interval: 25 checks of 200 ms land exactly on t+5000,
    // and that check already counts as the end.
    g().advance_to_ms(t + 5000);
    EXPECT_FALSE(privacy_unit::blackout_monitor_running());
    EXPECT_EQ(count_log("Blackout monitoring period ended"), 1);

    // After turn-off a pending check only stops itself.
    g().fire_reconfiguration(1, cg::kRemoveFlag);
    EXPECT_TRUE(MacSetPrivacyMode(false));
    // The removal reported at t+5000 queued a check for t+5200 in a window running to t+10000.
    // Stopping by t+6000 is therefore due to the turn-off and not to the window's end.
    g().advance_to_ms(t + 6000);
    EXPECT_EQ(g().pending_main_tasks(), 0u);
    EXPECT_FALSE(privacy_unit::blackout_monitor_running());
}

TEST_F(PrivacyUnit, ChangesWhileOffAreIgnored) {
    g().add_display(display(1, "UUID-A"));
    // Called directly because no callback is registered while privacy mode is off; this tests the
    // unit's own check of its state.
    privacy_unit::DisplayReconfigurationCallback(1, cg::kAddFlag, nullptr);
    EXPECT_EQ(g().pending_main_tasks(), 0u);
    EXPECT_TRUE(own_tables(1));
}

TEST_F(PrivacyUnit, TurnOffUndoesInOrder) {
    g().add_display(display(1, "UUID-A"));
    g().add_display(display(2, "UUID-B"));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    // Drops the calls made by the turn-on, so the list below holds the turn-off alone.
    g().clear_calls();
    ASSERT_TRUE(MacSetPrivacyMode(false));
    // The callback goes first so that no display change can black out a screen during the undo.
    // The tap is disabled and its source taken off the run loop before either is released, and the
    // ColorSync restore follows the saved tables.
    EXPECT_EQ(g().calls(), (std::vector<std::string>{
                               "remove_reconfiguration_callback",
                               "enable_tap 0",
                               "remove_source_from_main_run_loop",
                               "release_source",
                               "release_tap",
                               "set_transfer_tables 1",
                               "set_transfer_tables 2",
                               "restore_color_sync_settings",
                           }));
}

TEST_F(PrivacyUnit, OtherThreadsFailWhereNothingServicesTheMainQueue) {
    g().add_display(display(1, "UUID-A"));
    g().set_main_queue_serviced(false);
    auto on_other_thread = [](bool on) {
        bool result = !on;
        std::thread([&] { result = MacSetPrivacyMode(on); }).join();
        return result;
    };
    // Nothing to change needs no main thread.
    EXPECT_TRUE(on_other_thread(false));
    // A change does, and fails at once instead of waiting for ever; nothing is touched, not
    // even once the main queue gets to the work it gave up on.
    EXPECT_FALSE(on_other_thread(true));
    // The abandoned change must find that its caller has given up and do nothing; otherwise
    // privacy mode would come on after the caller was told it had failed.
    g().run_main_queue();
    EXPECT_FALSE(privacy_unit::privacy_active());
    EXPECT_EQ(g().set_transfer_calls(), 0);
    EXPECT_FALSE(g().tap_installed());

    ASSERT_TRUE(MacSetPrivacyMode(true));  // the main thread itself needs no queue
    EXPECT_TRUE(on_other_thread(true));
    // Asking for the state already in force succeeds from another thread, but a real turn-off
    // needs the main queue. It fails and leaves privacy mode fully on.
    EXPECT_FALSE(on_other_thread(false));
    EXPECT_TRUE(privacy_unit::privacy_active());
    EXPECT_TRUE(g().tap_installed());
}

TEST_F(PrivacyUnit, ChangeFromAnotherThreadWaitsBehindQueuedWorkWithoutTheLock) {
    // A deferred shutdown is queued; a turn-off from another thread goes to the main queue
    // behind it, and the shutdown takes the unit's lock as it runs.
    g().add_display(display(1, "UUID-A"));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    g().add_display(display(2, ""));
    g().fire_reconfiguration(2, cg::kAddFlag);
    ASSERT_EQ(g().pending_main_tasks(), 1u);

    bool off = false;
    // If the worker kept the unit's lock while waiting, the queued shutdown would wait for the
    // lock and the worker for the queue, and neither would finish. When the worker's turn comes
    // privacy mode is already off, so it gets true.
    std::thread([&] { off = MacSetPrivacyMode(false); }).join();
    EXPECT_TRUE(off);
    EXPECT_EQ(count_log("Executing deferred privacy mode shutdown"), 1);
    EXPECT_FALSE(privacy_unit::privacy_active());
    EXPECT_TRUE(own_tables(1));
    EXPECT_EQ(g().pending_main_tasks(), 0u);
}

TEST_F(PrivacyUnit, OneMonitorChainAfterTurningOffAndOnWhileATickIsQueued) {
    g().add_display(display(1, "UUID-A"));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    const std::uint64_t t = g().clock_ms();
    g().fire_reconfiguration(1, cg::kSetModeFlag);  // tick queued for t+200
    ASSERT_TRUE(MacSetPrivacyMode(false));
    // Privacy mode is on again before the old tick is due, so that tick cannot tell from the
    // on/off state alone that its chain is over.
    ASSERT_TRUE(MacSetPrivacyMode(true));
    g().advance_to_ms(t + 100);
    g().fire_reconfiguration(1, cg::kSetModeFlag);  // a new chain, tick at t+300
    // The new window runs from t+100 to t+5100. The old tick at t+200 has to drop out by itself;
    // if it carried on, two chains would run and the end message could appear twice.
    g().advance_to_ms(t + 20000);
    EXPECT_EQ(count_log("Blackout monitoring period ended"), 1);
    EXPECT_EQ(g().pending_main_tasks(), 0u);
    EXPECT_FALSE(privacy_unit::blackout_monitor_running());
}

// Without a fake: the Linux stand-in has no displays and refuses the event tap, so privacy
// mode cannot block input and does not claim to.
TEST(PrivacyUnitOnLinux, TurningOnFails) {
    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_FALSE(privacy_unit::privacy_active());
    // Turning off after a failed turn-on succeeds, since the failure left nothing to undo.
    EXPECT_TRUE(MacSetPrivacyMode(false));
    bool on = true;
    std::thread([&] { on = MacSetPrivacyMode(true); }).join();
    EXPECT_FALSE(on);
}

}  // namespace
