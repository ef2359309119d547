// Privacy-mode owner rules over the privacy unit, and the choice and switch of implementation.
#include "privacy_mode/privacy_mode.hpp"

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/options.hpp"
#include "config/paths.hpp"
#include "standin/fake/core_graphics.hpp"
#include "privacy_unit/privacy_unit.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_home.hpp"

namespace {

namespace pm = tarnwick::privacy_mode;
namespace cg = standin::cg;
using ::qel::test::IsErrorWith;

class PrivacyModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home_.path().c_str(), 1);
        qel::config::set_app_name(qel::test::unique_name("privacy"));
        (void)privacy_unit::MacSetPrivacyMode(false);
        standin::fake::RecordingCoreGraphics::Display d;
        d.id = 1;
        d.uuid = "UUID-A";
        d.capacity = 4;
        g().add_display(d);
    }
    void TearDown() override { (void)privacy_unit::MacSetPrivacyMode(false); }
    standin::fake::RecordingCoreGraphics& g() { return *fake_; }

    qel::test::TempDir home_;
    standin::fake::ScopedCoreGraphics fake_;
};

TEST_F(PrivacyModeTest, OneOwnerAtATime) {
    pm::MacosPrivacyMode mode(std::string(pm::kMacosImplKey));
    auto first = mode.turn_on(5);
    ASSERT_OK(first);
    EXPECT_TRUE(*first);
    EXPECT_EQ(mode.owner_conn_id(), 5);
    EXPECT_TRUE(privacy_unit::privacy_active());

    const int loads = g().set_transfer_calls();
    auto again = mode.turn_on(5);
    ASSERT_OK(again);
    EXPECT_TRUE(*again);
    EXPECT_EQ(g().set_transfer_calls(), loads);

    EXPECT_THAT(mode.turn_on(7), IsErrorWith("Privacy occupied by another one."));
    EXPECT_THAT(mode.check_turn_on(7), IsErrorWith("Privacy occupied by another one."));
    EXPECT_THAT(mode.turn_off(7, 1), IsErrorWith("Failed to turn off privacy mode that belongs to someone else."));
    EXPECT_THAT(mode.check_turn_off(7), IsErrorWith("Failed to turn off privacy mode that belongs to someone else."));
    EXPECT_EQ(mode.owner_conn_id(), 5);
    EXPECT_TRUE(privacy_unit::privacy_active());

    auto owner_check = mode.check_turn_on(5);
    ASSERT_OK(owner_check);
    EXPECT_TRUE(*owner_check);
    EXPECT_OK(mode.check_turn_off(5));
    EXPECT_OK(mode.check_turn_off(0));

    // Connection 0 turns it off whoever owns it.
    EXPECT_OK(mode.turn_off(0, 1));
    EXPECT_EQ(mode.owner_conn_id(), 0);
    EXPECT_FALSE(privacy_unit::privacy_active());
    auto free_check = mode.check_turn_on(5);
    ASSERT_OK(free_check);
    EXPECT_FALSE(*free_check);
}

TEST_F(PrivacyModeTest, ConnectionZeroAndNoOwnerCases) {
    pm::MacosPrivacyMode mode(std::string(pm::kMacosImplKey));
    auto zero = mode.turn_on(0);
    ASSERT_OK(zero);
    EXPECT_TRUE(*zero);
    EXPECT_FALSE(privacy_unit::privacy_active());  // nothing was turned on
    EXPECT_EQ(mode.owner_conn_id(), 0);

    // Turning off with no owner asks the unit, which reports success while off.
    EXPECT_OK(mode.turn_off(5, 0));
    EXPECT_EQ(mode.owner_conn_id(), 0);
    EXPECT_EQ(mode.reserved_first(), 0);
    EXPECT_EQ(mode.reserved_second(), 0);
}

TEST_F(PrivacyModeTest, FailedTurnOffKeepsTheOwnerOnlyWhileTheUnitStaysOn) {
    pm::MacosPrivacyMode mode(std::string(pm::kMacosImplKey));
    g().refuse_tap_creation(true);
    EXPECT_THAT(mode.turn_on(5), IsErrorWith("Failed to turn on privacy mode"));
    EXPECT_EQ(mode.owner_conn_id(), 0);

    // A turn-off asked from another thread where nothing services the main queue leaves the
    // unit on: the owner stays, and others are still refused.
    g().refuse_tap_creation(false);
    ASSERT_OK(mode.turn_on(5));
    g().set_main_queue_serviced(false);
    qel::Result<void> off = qel::ok();
    std::thread([&] { off = mode.turn_off(5, 0); }).join();
    EXPECT_THAT(off, IsErrorWith("Failed to turn off privacy mode"));
    EXPECT_TRUE(privacy_unit::privacy_active());
    EXPECT_EQ(mode.owner_conn_id(), 5);
    EXPECT_THAT(mode.turn_on(7), IsErrorWith("Privacy occupied by another one."));
    g().set_main_queue_serviced(true);

    // A restore that fails still ends privacy mode: the error is reported and nobody owns it.
    auto d = g().display(1);
    d.set_error = 3;
    g().set_display(d);
    EXPECT_THAT(mode.turn_off(5, 0), IsErrorWith("Failed to turn off privacy mode"));
    EXPECT_FALSE(privacy_unit::privacy_active());
    EXPECT_EQ(mode.owner_conn_id(), 0);
    auto check = mode.check_turn_on(5);
    ASSERT_OK(check);
    EXPECT_FALSE(*check);

    d.set_error = cg::kSuccess;
    g().set_display(d);
    auto other = mode.turn_on(7);
    ASSERT_OK(other);
    EXPECT_EQ(mode.owner_conn_id(), 7);
    EXPECT_TRUE(privacy_unit::privacy_active());
}

TEST_F(PrivacyModeTest, OwnerWhosePrivacyModeTheUnitEndedTurnsItOnAgain) {
    pm::MacosPrivacyMode mode(std::string(pm::kMacosImplKey));
    ASSERT_OK(mode.turn_on(5));

    // A display that cannot be blacked out arrives: the unit ends privacy mode by itself.
    standin::fake::RecordingCoreGraphics::Display no_uuid;
    no_uuid.id = 2;
    g().add_display(no_uuid);
    g().fire_reconfiguration(2, cg::kAddFlag);
    g().run_main_queue();
    ASSERT_FALSE(privacy_unit::privacy_active());
    EXPECT_EQ(mode.owner_conn_id(), 5);

    // The check tells the truth and changes nothing; others stay refused.
    auto check = mode.check_turn_on(5);
    ASSERT_OK(check);
    EXPECT_FALSE(*check);
    EXPECT_THAT(mode.check_turn_on(7), IsErrorWith("Privacy occupied by another one."));
    EXPECT_THAT(mode.turn_on(7), IsErrorWith("Privacy occupied by another one."));
    EXPECT_FALSE(privacy_unit::privacy_active());
    EXPECT_EQ(mode.owner_conn_id(), 5);

    // The owner's turn-on goes to the unit again: while the display is still there it fails
    // as any turn-on does, and the stale owner is gone.
    EXPECT_THAT(mode.turn_on(5), IsErrorWith("Failed to turn on privacy mode"));
    EXPECT_EQ(mode.owner_conn_id(), 0);
    EXPECT_FALSE(privacy_unit::privacy_active());

    // Ended by the unit once more, the owner's turn-on brings privacy mode back.
    g().remove_display(2);
    ASSERT_OK(mode.turn_on(5));
    g().add_display(no_uuid);
    g().fire_reconfiguration(2, cg::kAddFlag);
    g().run_main_queue();
    ASSERT_FALSE(privacy_unit::privacy_active());
    g().remove_display(2);
    auto again = mode.turn_on(5);
    ASSERT_OK(again);
    EXPECT_TRUE(*again);
    EXPECT_EQ(mode.owner_conn_id(), 5);
    EXPECT_TRUE(privacy_unit::privacy_active());
    EXPECT_EQ(g().display(1).tables.red, std::vector<float>(4, 0.0f));
    auto owner_check = mode.check_turn_on(5);
    ASSERT_OK(owner_check);
    EXPECT_TRUE(*owner_check);
}

TEST_F(PrivacyModeTest, ClearAndReleaseTurnPrivacyModeOff) {
    {
        pm::MacosPrivacyMode mode(std::string(pm::kMacosImplKey));
        ASSERT_OK(mode.turn_on(5));
        mode.clear();
        EXPECT_EQ(mode.owner_conn_id(), 0);
        EXPECT_FALSE(privacy_unit::privacy_active());
        ASSERT_OK(mode.turn_on(6));
    }
    EXPECT_FALSE(privacy_unit::privacy_active());
}

TEST_F(PrivacyModeTest, UnknownKeysSelectOrKeepTheMacosImplementation) {
    for (const char* key : {"", "privacy_mode_impl_other", "privacy_mode_impl_macos"}) {
        auto mode = pm::create_privacy_mode_impl(key);
        ASSERT_NE(mode, nullptr) << key;
        EXPECT_EQ(mode->impl_key(), pm::kMacosImplKey);
        EXPECT_EQ(mode->owner_conn_id(), 0);
    }
    EXPECT_EQ(pm::find_privacy_mode_impl_key({{"privacy-mode-impl-key", "x"}, {"a", "b"}}), "x");
    EXPECT_EQ(pm::find_privacy_mode_impl_key({{"a", "b"}}), std::nullopt);
}

TEST_F(PrivacyModeTest, CurrentImplementationIsCreatedOnFirstUseAndSwitchesOnlyToKnownKeys) {
    // An unknown value configured at start still gives the default implementation.
    {
        auto& layer = qel::config::override_settings();
        std::unique_lock lock(layer.mutex);
        layer.map["privacy-mode-impl-key"] = "privacy_mode_impl_none";
    }
    auto off = pm::turn_off_privacy(0, 1);
    ASSERT_TRUE(off.has_value());
    EXPECT_TRUE(off->ok());

    pm::PrivacyMode* before = nullptr;
    pm::with_current_privacy_mode([&](pm::PrivacyMode* m) {
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->impl_key(), pm::kMacosImplKey);
        ASSERT_OK(m->turn_on(5));
        before = m;
    });

    // Neither an unknown key nor the current one replaces the object; privacy mode stays on.
    pm::switch_privacy_mode_impl("privacy_mode_impl_none");
    pm::switch_privacy_mode_impl(std::string(pm::kMacosImplKey));
    pm::with_current_privacy_mode([&](pm::PrivacyMode* m) {
        EXPECT_EQ(m, before);
        EXPECT_EQ(m->owner_conn_id(), 5);
    });
    EXPECT_TRUE(privacy_unit::privacy_active());

    EXPECT_EQ(pm::turn_off_privacy(7, 1)->error().text, "Failed to turn off privacy mode that belongs to someone else.");
    EXPECT_TRUE(pm::turn_off_privacy(0, 1)->ok());
    EXPECT_FALSE(privacy_unit::privacy_active());
    {
        auto& layer = qel::config::override_settings();
        std::unique_lock lock(layer.mutex);
        layer.map.erase("privacy-mode-impl-key");
    }
}

// The Linux stand-in cannot block input, so turning privacy mode on reports the failure.
TEST(PrivacyModeOnLinux, TurningOnFailsAndKeepsNoOwner) {
    pm::MacosPrivacyMode mode(std::string(pm::kMacosImplKey));
    EXPECT_THAT(mode.turn_on(5), IsErrorWith("Failed to turn on privacy mode"));
    EXPECT_EQ(mode.owner_conn_id(), 0);
    EXPECT_OK(mode.turn_off(5, 1));
}

}  // namespace
